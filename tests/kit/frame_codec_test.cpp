/*
 * Checks the binary frame format: a five-byte envelope of version, domain, opcode and 16-bit
 * payload length, then the payload. Expected bytes are written out by hand in hex, so a change of
 * layout shows even when encoder and decoder still agree with each other. Failure tests compare
 * the values an error carries as well as its kind, which also pins the order in which the decoder
 * makes its checks. The last tests cover the error type, version negotiation and the reader.
 */
#include <gtest/gtest.h>

#include "kit/frame.h"
#include "kit/halcyrine.h"
#include "tests/kit/wire_bytes.h"

namespace kit {
namespace {

using test::failsWith;
using test::frameBytes;
using test::hex;
using test::payloadOf;
using test::toHex;

constexpr std::uint8_t video = 3;

TEST(FrameEnvelope, DecodeFailuresComeInTheirOrder) {
    struct Case {
        const char* name;
        Bytes bytes;
        CodecError error;
    };
    // FFE4 is 65508, one above the limit, with only two payload bytes present. Both length errors
    // would apply, and the overlong one must win.
    Bytes declares65508 = hex("01 00 00 FF E4 00 00");
    Bytes declares10Has4 = hex("01 00 03 00 0A 00 00 00 01");
    // The version is judged first, so a lone 2 is unsupported rather than truncated. The domain is
    // judged last: domain 4 with a complete empty payload is unsupported, while domain 255 with
    // one of its two payload bytes is truncated.
    const std::vector<Case> cases = {
        {"empty", {}, CodecError::truncated(1, 0)},
        {"version 2", {2}, CodecError::unsupportedVersion(2)},
        {"version 0 with a whole frame", hex("00 00 03 00 04 00000001"), CodecError::unsupportedVersion(0)},
        {"version only", {1}, CodecError::truncated(1, 0)},
        {"no opcode", {1, 0}, CodecError::truncated(1, 0)},
        {"half a length", {1, 0, 3, 0}, CodecError::truncated(2, 1)},
        {"overlong wins over short", declares65508, CodecError::overlongLength(65508, 65507)},
        {"largest declaration", hex("01 00 00 FF FF"), CodecError::overlongLength(65535, 65507)},
        {"short payload", declares10Has4, CodecError::truncated(10, 4)},
        {"domain 4", hex("01 04 07 00 00"), CodecError::unsupported(4, 7)},
        {"domain 255 with a short payload", hex("01 FF 07 00 02 00"), CodecError::truncated(2, 1)},
    };
    for (const Case& c : cases) EXPECT_TRUE(failsWith(c.bytes, c.error)) << c.name;
}

TEST(FrameEnvelope, APayloadOfExactlyTheLimitDecodes) {
    Bytes payload(FrameCodec::maxPayloadSize, 0xAB);
    payload[0] = 0;  // frame id 0, ...
    const Bytes bytes = frameBytes(video, 0, payload);
    ASSERT_EQ(bytes.size(), FrameCodec::maxFrameSize);
    const Frame frame = FrameCodec().decode(bytes);
    ASSERT_TRUE(frame.is<VideoChunk>());
    // The video fields before the data take 13 bytes, which leaves 65507 - 13 = 65494 for the
    // data.
    EXPECT_EQ(frame.as<VideoChunk>()->data.size(), FrameCodec::maxPayloadSize - 13);
}

TEST(FrameEnvelope, BytesAfterThePayloadAndAfterTheLastFieldAreIgnored) {
    const FrameCodec codec;
    const Frame ping = ControlFrame::Ping{9};
    Bytes bytes = codec.encode(ping);
    bytes.insert(bytes.end(), {0xDE, 0xAD});
    EXPECT_EQ(codec.decode(bytes), ping);
    // A ping payload with two extra bytes inside the declared length.
    EXPECT_EQ(codec.decode(frameBytes(0, 3, hex("00000009 BEEF"))), ping);
}

TEST(FrameEnvelope, DomainsFollowThePayloadType) {
    EXPECT_EQ(Frame(ControlFrame::Ping{1}).domain(), FrameDomain::control);
    EXPECT_EQ(Frame(InputFrame::MouseMove{1, 2}).domain(), FrameDomain::input);
    EXPECT_EQ(Frame(ActionFrame{Uuid{}, TileAction::CloseWindow{1}}).domain(), FrameDomain::action);
    EXPECT_EQ(Frame(VideoChunk{}).domain(), FrameDomain::video);
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would not
    // end.
    for (int byte = 0; byte < 256; ++byte) {
        EXPECT_EQ(frameDomainFrom(static_cast<std::uint8_t>(byte)).has_value(), byte <= 3);
    }
}

TEST(VideoPayload, EncodesWithOpcodeZeroAndTheChunkLayout) {
    const VideoChunk chunk(0x01020304, 2, 3, true, 1600, 900, {0x00, 0x00, 0x01, 0x65});
    const Bytes bytes = FrameCodec().encode(chunk);
    // The length 0011 is 17: 13 bytes of fields and 4 of data. Numbers are big-endian, so 1600 is
    // 0640 and 900 is 0384.
    EXPECT_EQ(toHex(bytes), toHex(hex("01 03 00 0011  01020304 0002 0003 01 0640 0384 00000165")));
    EXPECT_EQ(FrameCodec().decode(bytes), Frame(chunk));
}

TEST(VideoPayload, DecodesWhateverTheOpcodeAndKeepsOnlyTheKeyFrameBit) {
    // The flags byte FF must come out as 1, and FE below as 0, so two chunks that differ only in
    // the unused bits compare equal after decoding.
    const Bytes payload = hex("00000007 0000 0001 FF 0010 0020 AA");
    const Frame frame = FrameCodec().decode(frameBytes(video, 0xC3, payload));
    const VideoChunk expected(7, 0, 1, true, 16, 32, {0xAA});
    EXPECT_EQ(frame, Frame(expected));
    EXPECT_EQ(frame.as<VideoChunk>()->flags, 1);

    const Frame notKey = FrameCodec().decode(frameBytes(video, 0, hex("00000007 0000 0001 FE 0010 0020")));
    EXPECT_EQ(notKey.as<VideoChunk>()->flags, 0);
}

TEST(VideoPayload, ThirteenBytesIsAnEmptyChunkAndTwelveIsTruncated) {
    const Frame empty = FrameCodec().decode(frameBytes(video, 0, Bytes(13, 0)));
    EXPECT_TRUE(empty.as<VideoChunk>()->data.empty());
    // Twelve bytes reach into the last 16-bit field, which needs 2 bytes and finds 1. The error
    // counts that field, not the whole payload.
    EXPECT_TRUE(failsWith(frameBytes(video, 0, Bytes(12, 0)), CodecError::truncated(2, 1)));
}

TEST(VideoPayload, AnOverlongChunkIsRefusedOnEncode) {
    // 65495 bytes of data and 13 of fields make 65508, one too many. Removing one byte below lands
    // exactly on the limit.
    VideoChunk chunk(1, 0, 1, false, 1, 1, Bytes(FrameCodec::maxPayloadSize - 13 + 1, 0));
    try {
        FrameCodec().encode(chunk);
        // Without this, an encoder that accepted the chunk would pass unnoticed.
        FAIL();
    } catch (const CodecError& error) {
        EXPECT_EQ(error, CodecError::overlongLength(65508, 65507));
    }
    chunk.data.pop_back();
    EXPECT_EQ(FrameCodec().encode(chunk).size(), FrameCodec::maxFrameSize);
}

TEST(CodecErrors, CarryTheirValuesAndADefaultText) {
    const CodecError error = CodecError::truncated(10, 4);
    EXPECT_EQ(error.kind(), CodecError::Kind::truncated);
    EXPECT_EQ(error.needed(), 10);
    EXPECT_EQ(error.available(), 4);
    EXPECT_STREQ(error.what(), "truncated(needed: 10, available: 4)");
    EXPECT_STREQ(CodecError::invalidEnum("MediaKey", 8).what(), "invalidEnum(field: \"MediaKey\", value: 8)");
    // Errors are equal only when both the kind and the values match.
    EXPECT_FALSE(CodecError::truncated(1, 0) == CodecError::truncated(1, 1));
    EXPECT_FALSE(CodecError::invalidString() == CodecError::unsupportedVersion(0));
}

TEST(WireVersion, NegotiatesOnlyWhenThePeerRangeHoldsOne) {
    // The result is 1 whenever the peer's range includes it. The reversed range 3 to 1 holds no
    // version and so gives none.
    EXPECT_EQ(Halcyrine::negotiatedWireVersion(1, 3), 1);
    EXPECT_EQ(Halcyrine::negotiatedWireVersion(1, 1), 1);
    EXPECT_EQ(Halcyrine::negotiatedWireVersion(0, 0), std::nullopt);
    EXPECT_EQ(Halcyrine::negotiatedWireVersion(2, 5), std::nullopt);
    EXPECT_EQ(Halcyrine::negotiatedWireVersion(3, 1), std::nullopt);
}

TEST(BinaryReader, AFailedReadLeavesThePositionAlone) {
    // The prefix announces 5 bytes and only 2 follow, so readString fails after it has looked at
    // the prefix. It must put the position back before the prefix; the readUInt32 below then still
    // gets all four bytes.
    BinaryReader reader(hex("0005 4142"));
    EXPECT_THROW(reader.readString(), CodecError);
    EXPECT_EQ(reader.remaining(), 4u);
    EXPECT_THROW(reader.take(5), CodecError);
    EXPECT_EQ(reader.readUInt32(), 0x00054142u);
    EXPECT_EQ(reader.remaining(), 0u);
}

}  // namespace
}  // namespace kit
