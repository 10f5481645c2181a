// The screen streamer over fake capture and encoder: display choice, encoded size, encoder
// settings, the captured display id, and access units in Annex-B form.

#include "app/host/screen_streamer.h"
#include "app/host/annex_b.h"
#include "app/host/captured_display.h"
#include "app/host/video_frame_counter.h"

#include "platform/fake/fake_screen_capturer.h"
#include "platform/fake/fake_video_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace {

using Bytes = std::vector<uint8_t>;

// The longer edge is cut to 1600 and the other scaled with it, then both go down to even numbers:
// 3024x1964 gives 1964 * 1600 / 3024 = 1039.1, so 1038. Smaller pictures are not enlarged, but
// 1023x767 still loses a pixel each way. The last two cases have the height as the long edge.
TEST(ScreenStreamer, EncodedSizeKeepsTheLongEdgeAtMost1600AndEven) {
    struct Case {
        int w, h, ew, eh;
    } cases[] = {{3840, 2160, 1600, 900}, {3024, 1964, 1600, 1038}, {1440, 900, 1440, 900},
                 {1023, 767, 1022, 766},  {900, 1600, 900, 1600},   {2160, 3840, 900, 1600}};
    for (const auto& c : cases)
        EXPECT_EQ(std::make_pair(c.ew, c.eh), host::ScreenStreamer::encodedSize(c.w, c.h))
            << c.w << "x" << c.h;
}

// More pixels bring more threads, from 1 at 640x480 to 4 at 1600x900, and the core count caps the
// result: 1600x900 on 2 cores gets 2. Zero cores, which the standard library reports when the
// count is unknown, sets no cap rather than giving zero threads.
TEST(ScreenStreamer, EncoderThreadsFollowThePictureSizeAndTheCores) {
    struct Case {
        int w, h;
        unsigned cores;
        int threads;
    } cases[] = {{1600, 900, 8, 4}, {1600, 900, 2, 2}, {1600, 900, 0, 4}, {1280, 720, 8, 3},
                 {800, 600, 8, 2},  {640, 480, 8, 1},  {900, 1600, 1, 1}, {2, 2, 8, 1}};
    for (const auto& c : cases)
        EXPECT_EQ(c.threads, host::ScreenStreamer::encoderThreads(c.w, c.h, c.cores))
            << c.w << "x" << c.h << " on " << c.cores;
}

TEST(ScreenStreamer, APictureReplacingAnUnencodedOneTakesOverItsChanges) {
    using platform::PixelRect;
    auto frame = [](uint64_t picture, uint64_t since, std::vector<PixelRect> changed) {
        platform::I420Frame f;
        f.picture = picture;
        f.changedSince = since;
        f.changed = std::move(changed);
        return f;
    };
    // Changes can be joined only when the new picture was compared with the very one that was
    // dropped. Picture 6 since 5, replacing 5 since 4, becomes 6 since 4 with both rectangles.
    // Picture 7 since 6 cannot build on a dropped 5, so its changedSince becomes 0, meaning
    // unknown.
    struct Case {
        const char* what;
        platform::I420Frame dropped, picture;
        uint64_t since;
        size_t rects;
    } cases[] = {
        {"follows the dropped one", frame(5, 4, {{0, 0, 16, 16}}), frame(6, 5, {{32, 32, 8, 8}}), 4, 2},
        {"the dropped one's changes unknown", frame(5, 0, {}), frame(6, 5, {{32, 32, 8, 8}}), 0, 1},
        {"follows another picture", frame(5, 4, {{0, 0, 16, 16}}), frame(7, 6, {{32, 32, 8, 8}}), 0, 1},
        {"its own changes unknown", frame(5, 4, {{0, 0, 16, 16}}), frame(6, 0, {}), 0, 0},
    };
    for (auto& c : cases) {
        // The picture is altered in place, which is why the loop takes its cases by non-const
        // reference.
        host::ScreenStreamer::takeOverChanges(c.picture, c.dropped);
        EXPECT_EQ(c.since, c.picture.changedSince) << c.what;
        // With changedSince at 0 the rectangles say nothing about the whole change, so their
        // number is not checked.
        if (c.since != 0) {
            EXPECT_EQ(c.rects, c.picture.changed.size()) << c.what;
        }
    }
}

TEST(ScreenStreamer, PicksTheMainDisplayElseTheFirst) {
    // The main display stands second in the list, so picking 9 shows that the flag decides and not
    // the order.
    platform::DisplayInfo a{7, 0, 0, 1920, 1080, false}, b{9, 1920, 0, 2560, 1440, true};
    EXPECT_EQ(9u, host::ScreenStreamer::pickDisplay({a, b}).id);
    b.primary = false;
    EXPECT_EQ(7u, host::ScreenStreamer::pickDisplay({a, b}).id);
    // Caught by hand rather than with EXPECT_THROW, because the code and the text are checked as
    // well as the type.
    try {
        host::ScreenStreamer::pickDisplay({});
        FAIL();
    } catch (const host::StreamError& e) {
        EXPECT_EQ(1, e.code());
        EXPECT_STREQ("No display to capture", e.what());
    }
}

TEST(AnnexB, LengthPrefixedUnitsBecomeStartCodedOnes) {
    auto sample = [](Bytes data, bool key, std::vector<Bytes> sets = {}) {
        platform::EncodedSample s;
        s.data = std::move(data);
        s.isKeyframe = key;
        s.parameterSets = std::move(sets);
        return s;
    };
    // Each unit follows a four-byte big-endian length, here 5 and then 3. A start code is four
    // bytes too, so the converted data keeps its size.
    const Bytes units{0, 0, 0, 5, 1, 2, 3, 4, 5, 0, 0, 0, 3, 6, 7, 8};
    const Bytes annexB{0, 0, 0, 1, 1, 2, 3, 4, 5, 0, 0, 0, 1, 6, 7, 8};
    // This sample has parameter sets but is no key frame, so they must not appear in the output.
    EXPECT_EQ(annexB, host::annexBAccessUnit(sample(units, false, {{0x67, 1}, {0x68, 2}})));
    // A key frame carries its parameter sets first, each behind its own start code.
    Bytes withSets{0, 0, 0, 1, 0x67, 1, 0, 0, 0, 1, 0x68, 2};
    withSets.insert(withSets.end(), annexB.begin(), annexB.end());
    EXPECT_EQ(withSets, host::annexBAccessUnit(sample(units, true, {{0x67, 1}, {0x68, 2}})));
    // Shorter than a length field: empty (or only the parameter sets).
    EXPECT_EQ(Bytes{}, host::annexBAccessUnit(sample({0, 0, 1}, false)));
    EXPECT_EQ((Bytes{0, 0, 0, 1, 0x67}), host::annexBAccessUnit(sample({0, 0, 1}, true, {{0x67}})));
    // A length running past the end stops the walk; the units before it stay.
    EXPECT_EQ((Bytes{0, 0, 0, 1, 9}), host::annexBAccessUnit(sample({0, 0, 0, 1, 9, 0, 0, 0, 9, 1}, false)));
    // The length reads as 4294967295 with one byte left. Added to an offset in 32 bits it would
    // wrap to a small number and seem to fit, so this case guards the bounds check.
    EXPECT_EQ(Bytes{}, host::annexBAccessUnit(sample({0xff, 0xff, 0xff, 0xff, 1}, false)));
}

TEST(VideoFrameCounter, CountsFromOneAndWraps) {
    host::VideoFrameCounter counter;
    EXPECT_EQ(1u, counter.next());
    EXPECT_EQ(2u, counter.next());
    EXPECT_EQ(3u, counter.next());
    // The constructor takes the number last given out, so the first next() returns one more. After
    // 4294967295 the count passes through 0, although a fresh counter starts at 1.
    host::VideoFrameCounter nearEnd(4294967294u);
    EXPECT_EQ(4294967295u, nearEnd.next());
    EXPECT_EQ(0u, nearEnd.next());
    EXPECT_EQ(1u, nearEnd.next());
}

// Collects what the streamer hands over.
struct Received {
    std::mutex mutex;
    std::condition_variable arrived;
    std::vector<std::tuple<Bytes, bool, int, int>> frames;

    host::ScreenStreamer::OnEncodedFrame callback() {
        return [this](Bytes au, bool key, int w, int h) {
            std::lock_guard lock(mutex);
            frames.emplace_back(std::move(au), key, w, h);
            arrived.notify_all();
        };
    }
    // Returns false if fewer than count frames have come within ten seconds, so a stalled stream
    // fails the test instead of hanging it.
    bool waitFor(size_t count) {
        std::unique_lock lock(mutex);
        return arrived.wait_for(lock, std::chrono::seconds(10), [&] { return frames.size() >= count; });
    }
};

TEST(ScreenStreamer, StreamsTheMainDisplayAndPublishesItsIdUntilStopped) {
    platform::FakeScreenCapturer capturer({{4, 0, 0, 1920, 1080, false}, {5, 1920, 0, 3840, 2160, true}});
    platform::FakeVideoEncoderFactory encoders;
    Received received;
    host::ScreenStreamer streamer(capturer, encoders, received.callback());
    EXPECT_EQ(0, streamer.width());
    streamer.start(30, 6'000'000);
    EXPECT_EQ(std::optional<uint32_t>(5), host::CapturedDisplay::id());
    EXPECT_EQ(5u, capturer.openedDisplay()->id);
    EXPECT_EQ(1600, capturer.openedWidth());
    EXPECT_EQ(900, capturer.openedHeight());
    auto settings = encoders.lastSettings();
    ASSERT_TRUE(settings);
    EXPECT_EQ(1600, settings->width);
    EXPECT_EQ(900, settings->height);
    EXPECT_EQ(30, settings->fps);
    // Twice the frame rate: at 30 frames a second, a key frame every two seconds.
    EXPECT_EQ(60, settings->keyframeInterval);
    EXPECT_EQ(6'000'000, settings->bitrate);

    ASSERT_TRUE(received.waitFor(3));
    // Stopped before the frames are read, so that the comparison with frameCount() at the end is
    // not made against a moving number.
    streamer.stop();
    EXPECT_EQ(std::nullopt, host::CapturedDisplay::id());
    std::lock_guard lock(received.mutex);
    const auto& [au, key, w, h] = received.frames[0];
    EXPECT_TRUE(key);
    EXPECT_EQ(1600, w);
    EXPECT_EQ(900, h);
    // Parameter sets, then the picture's unit, each behind a start code.
    ASSERT_GE(au.size(), 20u);
    // The prefix is 4 + 4 bytes for the first set, 4 + 2 for the second and 4 + 1 for the start of
    // the picture, 19 in all. The size check before it asks for 20, so the picture's unit must
    // hold more than its first byte.
    EXPECT_EQ((Bytes{0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0, 0, 0, 1, 0x68, 0xee, 0, 0, 0, 1, 0x65}),
              Bytes(au.begin(), au.begin() + 19));
    EXPECT_FALSE(std::get<1>(received.frames[1]));
    EXPECT_EQ(static_cast<int64_t>(received.frames.size()), streamer.frameCount());
}

TEST(ScreenStreamer, FailedStartsLeaveNothingRunningAndTheIdClearedOnRelease) {
    platform::FakeVideoEncoderFactory encoders;
    {
        // An explicit empty list means no displays. The default capturer further down does have
        // one, with id 1.
        platform::FakeScreenCapturer capturer(std::vector<platform::DisplayInfo>{});
        host::ScreenStreamer streamer(capturer, encoders, {});
        EXPECT_THROW(streamer.start(30, 6'000'000), host::StreamError);
    }
    {
        platform::FakeScreenCapturer capturer;
        encoders.failCreate("The H.264 encoder could not be created.");
        // Held by pointer so that the test can destroy the streamer while the capturer lives on,
        // and then look at the published id and the frame count.
        auto streamer = std::make_unique<host::ScreenStreamer>(capturer, encoders,
                                                               host::ScreenStreamer::OnEncodedFrame{});
        EXPECT_THROW(streamer->start(30, 6'000'000), platform::EncoderError);
        // Published before the failing step, as input must follow the stream from the start...
        EXPECT_EQ(std::optional<uint32_t>(1), host::CapturedDisplay::id());
        streamer.reset();
        // ...and withdrawn when the streamer goes.
        EXPECT_EQ(std::nullopt, host::CapturedDisplay::id());
        EXPECT_EQ(0, capturer.capturedFrames());
    }
}

TEST(ScreenStreamer, CaptureThatStopsByItselfIsReportedOnce) {
    platform::FakeScreenCapturer capturer;
    capturer.failCaptureAfter(3, "The connection to the X display was lost.");
    platform::FakeVideoEncoderFactory encoders;
    // These three are captured by reference in the streamer's callback, so they are declared
    // before it and outlive it.
    std::mutex mutex;
    std::condition_variable stopped;
    std::vector<std::string> reasons;
    host::ScreenStreamer streamer(capturer, encoders, {}, [&](const std::string& reason) {
        std::lock_guard lock(mutex);
        reasons.push_back(reason);
        stopped.notify_all();
    });
    streamer.start(60, 6'000'000);
    {
        // The lock ends with this block. Held through the pause below, it would keep a second
        // report from being recorded and hide the very thing the test looks for.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(stopped.wait_for(lock, std::chrono::seconds(10), [&] { return !reasons.empty(); }));
    }
    // Leaves time for a wrongly repeated report to arrive. The reasons are compared after stop(),
    // so a report made by stopping would show as well.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    streamer.stop();
    EXPECT_EQ(std::vector<std::string>{"The connection to the X display was lost."}, reasons);
    EXPECT_EQ(3, capturer.capturedFrames());
}

}  // namespace
