/*
 * Checks how an encoded picture is cut into slices that each fit one frame, and how the slices are
 * joined again. The chunking tests look at the counts, indexes, sizes and flags that
 * VideoChunk::chunk gives, and one of them sends its slices through FrameCodec into a
 * VideoReassembler. The reassembly tests feed hand-made slices and pin what accept returns after
 * each one. A reassembler keeps the unfinished frame between calls, so the order of the accept
 * calls is what is being tested, and each test starts with a fresh reassembler.
 */
#include <gtest/gtest.h>

#include <numeric>
#include <vector>

#include "kit/frame.h"
#include "kit/video_chunk.h"

namespace kit {
namespace {

constexpr std::size_t maxChunk = 60000;

Bytes accessUnit(std::size_t n) {
    Bytes bytes(n);
    // i * 7 alone repeats every 256 bytes; i / 251 shifts the pattern so that distant parts
    // differ: byte 0 is 0, but byte 256 is 1792 + 1, which is 1 in eight bits. The bytes depend
    // only on the index, so a second call gives an equal unit to compare with.
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + i / 251);
    return bytes;
}

TEST(VideoChunking, CutsIntoFullSlicesAndARest) {
    struct Case {
        std::size_t n;
        std::vector<std::size_t> sizes;
    };
    // The edges matter here: an empty unit still gives one chunk, with no data, and an exact
    // multiple such as 120000 gives two full slices and no empty third.
    for (const Case& c : std::vector<Case>{{0, {0}},
                                           {1, {1}},
                                           {60000, {60000}},
                                           {60001, {60000, 1}},
                                           {120000, {60000, 60000}},
                                           {150000, {60000, 60000, 30000}}}) {
        SCOPED_TRACE(c.n);
        const Bytes unit = accessUnit(c.n);
        const auto chunks = VideoChunk::chunk(41, unit, false, 1600, 900, maxChunk);
        ASSERT_EQ(chunks.size(), c.sizes.size());
        Bytes joined;
        for (std::size_t i = 0; i < chunks.size(); ++i) {
            EXPECT_EQ(chunks[i].frameID, 41u);
            EXPECT_EQ(chunks[i].chunkIndex, i);
            EXPECT_EQ(chunks[i].chunkCount, c.sizes.size());
            EXPECT_EQ(chunks[i].data.size(), c.sizes[i]);
            EXPECT_EQ(chunks[i].flags, 0);
            EXPECT_EQ(chunks[i].width, 1600);
            EXPECT_EQ(chunks[i].height, 900);
            joined.insert(joined.end(), chunks[i].data.begin(), chunks[i].data.end());
        }
        EXPECT_EQ(joined, unit);
    }
}

TEST(VideoChunking, MarksEveryChunkOfAKeyFrameAndKeepsTheLow16BitsOfTheSize) {
    // Five bytes in slices of two give 2, 2 and 1. The width 65536 keeps 0 in its low 16 bits, and
    // the height 66436 keeps 66436 - 65536 = 900.
    const auto chunks = VideoChunk::chunk(1, accessUnit(5), true, 65536, 65537 + 899, 2);
    ASSERT_EQ(chunks.size(), 3u);
    for (const VideoChunk& chunk : chunks) {
        EXPECT_EQ(chunk.flags, 1);
        EXPECT_TRUE(chunk.isKeyframe());
        EXPECT_EQ(chunk.width, 0);
        EXPECT_EQ(chunk.height, 900);
    }
}

TEST(VideoChunking, EveryChunkFitsOneFrameAndSurvivesTheCodec) {
    const FrameCodec codec;
    const auto chunks = VideoChunk::chunk(9, accessUnit(150000), true, 1920, 1080, maxChunk);
    VideoReassembler reassembler;
    std::optional<ReassembledFrame> frame;
    for (const VideoChunk& chunk : chunks) {
        const Bytes bytes = codec.encode(chunk);
        // The 13 bytes are the chunk's own fields: frame id 4, index 2, count 2, flags 1, width 2
        // and height 2.
        EXPECT_LE(bytes.size(), FrameCodec::headerSize + 13 + maxChunk);
        // Each accept overwrites frame, so the check after the loop sees what the last of the
        // three slices gave.
        frame = reassembler.accept(*codec.decode(bytes).as<VideoChunk>());
    }
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->annexB, accessUnit(150000));
}

TEST(VideoChunking, RefusesInputOutsideItsPreconditions) {
    EXPECT_TRUE(VideoChunk::chunk(1, accessUnit(10), false, 1, 1, 0).empty());
    // 65536 slices of one byte would not fit the 16-bit count.
    EXPECT_TRUE(VideoChunk::chunk(1, accessUnit(65536), false, 1, 1, 1).empty());
    // 65535 is the largest count 16 bits hold, so this is the last size accepted with one-byte
    // slices.
    EXPECT_EQ(VideoChunk::chunk(1, accessUnit(65535), false, 1, 1, 1).size(), 65535u);
}

VideoChunk slice(std::uint32_t frameID, std::uint16_t index, std::uint16_t count, Bytes data,
                 bool key = false, std::uint16_t width = 100, std::uint16_t height = 50) {
    return VideoChunk(frameID, index, count, key, width, height, std::move(data));
}

TEST(VideoReassembly, JoinsOutOfOrderSlicesInIndexOrder) {
    VideoReassembler r;
    EXPECT_FALSE(r.accept(slice(7, 2, 3, {3})));
    EXPECT_FALSE(r.accept(slice(7, 0, 3, {1})));
    const auto frame = r.accept(slice(7, 1, 3, {2}, true, 1600, 900));
    ASSERT_TRUE(frame);
    EXPECT_EQ(*frame, (ReassembledFrame{{1, 2, 3}, true, 1600, 900}));
}

// Two slices have arrived for a count of two after the second call, but both have index 0, so the
// frame must stay open until index 1 comes.
TEST(VideoReassembly, ARepeatedSliceDoesNotCompleteEarlyAndTheLaterCopyWins) {
    VideoReassembler r;
    EXPECT_FALSE(r.accept(slice(7, 0, 2, {0xA})));
    EXPECT_FALSE(r.accept(slice(7, 0, 2, {0xB})));
    const auto frame = r.accept(slice(7, 1, 2, {0xC}));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->annexB, (Bytes{0xB, 0xC}));
}

TEST(VideoReassembly, ANewFrameIdDropsTheUnfinishedFrame) {
    VideoReassembler r;
    EXPECT_FALSE(r.accept(slice(7, 0, 2, {1})));
    EXPECT_FALSE(r.accept(slice(8, 0, 2, {2})));  // frame 7 dropped
    EXPECT_FALSE(r.accept(slice(7, 1, 2, {3})));  // late slice of 7 drops the partial frame 8
    // Frame 8 now holds only index 1 with the byte 4; the 2 from its first start is gone, so the
    // next slice 0 completes it as 5, 4.
    EXPECT_FALSE(r.accept(slice(8, 1, 2, {4})));  // 8 restarts without its slice 0
    const auto frame = r.accept(slice(8, 0, 2, {5}));
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->annexB, (Bytes{5, 4}));
}

TEST(VideoReassembly, AMissingIndexNeverCompletes) {
    VideoReassembler r;
    EXPECT_FALSE(r.accept(slice(3, 0, 3, {1})));
    EXPECT_FALSE(r.accept(slice(3, 1, 3, {2})));
    // Three slices are now stored for a count of three, yet index 2 is missing, so the number
    // alone must not complete the frame.
    EXPECT_FALSE(r.accept(slice(3, 5, 3, {9})));
    EXPECT_FALSE(r.accept(slice(3, 2, 3, {3})));  // four slices stored, three expected
    EXPECT_FALSE(r.accept(slice(3, 0, 3, {1})));
}

// Completing a frame leaves no memory of its id: the same slice starts frame 5 afresh and finishes
// it at once.
TEST(VideoReassembly, ACompletedOneSliceFrameCompletesAgainWhenRepeated) {
    VideoReassembler r;
    const VideoChunk only = slice(5, 0, 1, {0, 0, 1, 0x65}, true);
    ASSERT_TRUE(r.accept(only));
    const auto again = r.accept(only);
    ASSERT_TRUE(again);
    EXPECT_EQ(again->annexB, only.data);
}

// The slices disagree on purpose: slice 0 says key frame and 10 by 20, the last one says no key
// frame and 30 by 40, and the last one wins.
TEST(VideoReassembly, TheCompletingSliceGivesTheFlagAndSize) {
    VideoReassembler r;
    EXPECT_FALSE(r.accept(slice(4, 0, 2, {1}, true, 10, 20)));
    const auto frame = r.accept(slice(4, 1, 2, {2}, false, 30, 40));
    ASSERT_TRUE(frame);
    EXPECT_FALSE(frame->isKeyframe);
    EXPECT_EQ(frame->width, 30);
    EXPECT_EQ(frame->height, 40);
}

}  // namespace
}  // namespace kit
