// The video side of a session over fake capture and encoder: frame ids and chunks reaching the
// session, the start and stop rules, start failures, and a capture that stops by itself.

#include "app/host/video_session_control.h"
#include "app/host/captured_display.h"
#include "app/host/video_chunk_pump.h"

#include "kit/frame.h"
#include "platform/fake/fake_screen_capturer.h"
#include "platform/fake/fake_video_encoder.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

namespace {

using namespace std::chrono_literals;

// A session that records every frame; sends finish at once unless held.
class RecordingSession : public host::VideoFrameSending {
public:
    void sendFrame(kit::Frame frame, std::function<void()> done) override {
        std::unique_lock lock(mutex_);
        frames_.push_back(std::move(frame));
        changed_.notify_all();
        if (hold_) {
            held_.push_back(std::move(done));
            return;
        }
        lock.unlock();
        done();
    }

    // Sends stay unfinished until release().
    void hold() {
        std::lock_guard lock(mutex_);
        hold_ = true;
    }
    void release() {
        std::vector<std::function<void()>> done;
        {
            std::lock_guard lock(mutex_);
            hold_ = false;
            done.swap(held_);
        }
        for (auto& d : done) d();
    }

    std::vector<kit::Frame> frames() {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    std::vector<kit::VideoChunk> chunks() {
        std::vector<kit::VideoChunk> out;
        for (const auto& f : frames())
            if (auto c = f.as<kit::VideoChunk>()) out.push_back(*c);
        return out;
    }
    std::vector<kit::ControlFrame::Error> errors() {
        std::vector<kit::ControlFrame::Error> out;
        for (const auto& f : frames())
            if (auto c = f.as<kit::ControlFrame>())
                if (auto e = std::get_if<kit::ControlFrame::Error>(&c->message)) out.push_back(*e);
        return out;
    }
    bool waitFor(std::function<bool()> ready) {
        for (int i = 0; i < 1000; ++i) {
            if (ready()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<kit::Frame> frames_;
    bool hold_ = false;
    std::vector<std::function<void()>> held_;
};

struct Video : ::testing::Test {
    RecordingSession session;
    platform::FakeScreenCapturer capturer{{{3, 0, 0, 3840, 2160, true}}};
    platform::FakeVideoEncoderFactory encoders;
    host::VideoSessionControl control{session, capturer, encoders};

    std::vector<uint32_t> frameIDs() {
        std::vector<uint32_t> ids;
        for (const auto& c : session.chunks()) ids.push_back(c.frameID);
        return ids;
    }
};

TEST_F(Video, FramesAreNumberedFromOneAndChunkedForTheSession) {
    control.startStreaming(30);
    EXPECT_TRUE(control.isStreaming());
    EXPECT_EQ(std::optional<uint32_t>(3), host::CapturedDisplay::id());
    ASSERT_TRUE(session.waitFor([&] { return session.chunks().size() >= 3; }));
    // A second startVideo changes nothing: same encoder, same frame-id sequence.
    control.startStreaming(5);
    EXPECT_EQ(30, encoders.lastSettings()->fps);
    ASSERT_TRUE(session.waitFor([&] { return session.chunks().size() >= 6; }));
    control.stopStreaming();
    EXPECT_FALSE(control.isStreaming());
    EXPECT_EQ(std::nullopt, host::CapturedDisplay::id());

    auto chunks = session.chunks();
    for (size_t i = 0; i < chunks.size(); ++i) {
        EXPECT_EQ(i + 1, chunks[i].frameID);
        EXPECT_EQ(0, chunks[i].chunkIndex);
        EXPECT_EQ(1, chunks[i].chunkCount);
        EXPECT_EQ(1600, chunks[i].width);
        EXPECT_EQ(900, chunks[i].height);
    }
    EXPECT_TRUE(chunks[0].isKeyframe());
    EXPECT_FALSE(chunks[1].isKeyframe());
    EXPECT_TRUE(session.errors().empty());

    // stopVideo then startVideo begins again at frame id 1; nothing arrives in between.
    size_t before = session.chunks().size();
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(before, session.chunks().size());
    control.startStreaming(30);
    ASSERT_TRUE(session.waitFor([&] { return session.chunks().size() > before; }));
    control.stopStreaming();
    EXPECT_EQ(1u, session.chunks()[before].frameID);
}

TEST_F(Video, StartFailuresSendExactlyOneErrorFrameAndLeaveNothingRunning) {
    struct Case {
        std::function<void()> arrange;
        std::string message;
    } cases[] = {
        {[&] { capturer.failListing("Cannot open the X display \":9\"."); },
         "screen capture failed: Cannot open the X display \":9\"."},
        {[&] { encoders.failCreate("The H.264 encoder could not be created."); },
         "screen capture failed: The H.264 encoder could not be created."},
        {[&] { capturer.failOpen("The X server refused to read the screen."); },
         "screen capture failed: The X server refused to read the screen."},
    };
    size_t errors = 0;
    for (const auto& c : cases) {
        c.arrange();
        control.startStreaming(30);
        ++errors;
        auto got = session.errors();
        ASSERT_EQ(errors, got.size());
        EXPECT_EQ(kit::ProtocolErrorCode::internalError, got.back().code);
        EXPECT_EQ(c.message, got.back().message);
        EXPECT_FALSE(control.isStreaming());
        EXPECT_EQ(std::nullopt, host::CapturedDisplay::id());
    }
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(session.chunks().empty());
    EXPECT_EQ(0, capturer.capturedFrames());
    // A later startVideo tries again.
    control.startStreaming(30);
    EXPECT_TRUE(control.isStreaming());
}

TEST(VideoNoDisplay, NoDisplayIsOneErrorFrame) {
    RecordingSession session;
    platform::FakeScreenCapturer capturer{std::vector<platform::DisplayInfo>{}};
    platform::FakeVideoEncoderFactory encoders;
    host::VideoSessionControl control(session, capturer, encoders);
    control.startStreaming(30);
    std::this_thread::sleep_for(50ms);
    ASSERT_EQ(1u, session.frames().size());
    ASSERT_EQ(1u, session.errors().size());
    EXPECT_EQ("screen capture failed: No display to capture", session.errors()[0].message);
    EXPECT_FALSE(control.isStreaming());
}

TEST_F(Video, AFrameLostOnASlowLinkIsFollowedByAKeyFrameWhileTheScreenMoves) {
    // The fake screen changes every picture and the encoder's interval puts key frames 60
    // frames apart: a key frame soon after the lost ones can only be the one asked for.
    host::VideoSessionControl slow{session, capturer, encoders, 2};
    session.hold();
    slow.startStreaming(30);
    ASSERT_TRUE(session.waitFor([&] { return capturer.capturedFrames() >= 8; }));
    session.release();
    ASSERT_TRUE(session.waitFor([&] {
        for (const auto& c : session.chunks())
            if (c.isKeyframe() && c.frameID > 1 && c.frameID < 60) return true;
        return false;
    }));
    slow.stopStreaming();
}

TEST_F(Video, ZeroFpsStreamsAtOneFrameASecond) {
    control.startStreaming(0);
    ASSERT_TRUE(control.isStreaming());
    EXPECT_EQ(1, encoders.lastSettings()->fps);
    EXPECT_EQ(2, encoders.lastSettings()->keyframeInterval);
    ASSERT_TRUE(session.waitFor([&] { return !session.chunks().empty(); }));
    control.stopStreaming();
}

TEST_F(Video, CaptureThatStopsByItselfTellsThePhoneAndANewStartWorks) {
    capturer.failCaptureAfter(2, "The connection to the X display was lost.");
    control.startStreaming(60);
    ASSERT_TRUE(session.waitFor([&] { return !session.errors().empty(); }));
    EXPECT_EQ("screen capture failed: The connection to the X display was lost.",
              session.errors()[0].message);
    EXPECT_FALSE(control.isStreaming());
    EXPECT_EQ(std::nullopt, host::CapturedDisplay::id());
    EXPECT_EQ(1u, session.errors().size());

    capturer.failCaptureAfter(1000, "never");
    size_t before = session.chunks().size();
    control.startStreaming(60);
    EXPECT_TRUE(control.isStreaming());
    ASSERT_TRUE(session.waitFor([&] { return session.chunks().size() > before; }));
    control.stopStreaming();
    EXPECT_EQ(1u, session.chunks()[before].frameID);
    EXPECT_EQ(1u, session.errors().size());
}

kit::VideoChunk chunkNumbered(uint32_t id, bool key = false) {
    return kit::VideoChunk(id, 0, 1, key, 16, 16, {});
}

TEST(VideoChunkPump, SendsInOrderOneAtATimeAndKeepsTheNewest400) {
    // Key frames only, so that no loss takes the frames after it along.
    RecordingSession session;
    session.hold();
    auto pump = host::VideoChunkPump::create(session);
    for (uint32_t id = 1; id <= 1000; ++id) EXPECT_FALSE(pump->push(chunkNumbered(id, true))) << id;
    // Chunk 1 went out at once and waits for its send; of the rest only the newest 400 wait.
    ASSERT_EQ(1u, session.frames().size());
    EXPECT_EQ(400u, pump->waiting());
    session.release();  // finishes chunk 1; the others then finish as they are sent
    auto chunks = session.chunks();
    ASSERT_EQ(401u, chunks.size());
    EXPECT_EQ(1u, chunks[0].frameID);
    EXPECT_EQ(601u, chunks[1].frameID);
    EXPECT_EQ(1000u, chunks[400].frameID);
}

TEST(VideoChunkPump, ALostFrameThePhoneNeededIsReportedAndTheFramesAfterItWaitForAKeyFrame) {
    // Two chunks wait at most; the first goes out at once and waits for its send. Losing a frame
    // older than a key frame queued costs the phone nothing; losing that key frame or a frame
    // after it leaves the phone without a picture until the next key frame, and the frames
    // between, which it could not decode, are not sent. Frame ids wrap.
    struct Push {
        uint32_t id;
        bool key;
        bool lost;  // what push() says
    };
    const std::vector<Push> pushes{
        {4294967294u, true, false},  // sent at once
        {4294967295u, false, false},
        {0, false, false},
        {1, false, true},    // loses 4294967295, after the key frame; 0 and 1 go with it
        {2, false, false},   // not queued: nothing to decode it from
        {3, true, false},    // queued
        {4, false, false},
        {5, true, false},    // loses the key frame 3, and 4 with it, but 5 follows
        {6, false, false},
        {7, false, true},    // loses the key frame 5 itself; 6 and 7 go with it
        {8, true, false},
    };
    RecordingSession session;
    session.hold();
    auto pump = host::VideoChunkPump::create(session, 2);
    for (const Push& p : pushes) EXPECT_EQ(p.lost, pump->push(chunkNumbered(p.id, p.key))) << p.id;
    session.release();
    std::vector<uint32_t> sent;
    for (const auto& c : session.chunks()) sent.push_back(c.frameID);
    EXPECT_EQ((std::vector<uint32_t>{4294967294u, 8}), sent);
}

TEST(VideoChunkPump, FramesThatWaitedTooLongGiveWayToNewerOnesButAFrameUnderWayIsFinished) {
    // The link takes the first chunk of frame 1 and holds it; frames then wait on a clock the
    // test moves. The wait is one second.
    using namespace std::chrono;
    steady_clock::time_point now{};
    RecordingSession session;
    session.hold();
    auto pump = host::VideoChunkPump::create(session, 400, 1000ms, [&] { return now; });
    auto push = [&](uint32_t id, uint16_t index, uint16_t count, bool key) {
        return pump->push(kit::VideoChunk(id, index, count, key, 16, 16, {}));
    };
    struct Step {
        milliseconds at;
        uint32_t id;
        uint16_t index, count;
        bool key;
        bool lost;
    };
    const std::vector<Step> steps{
        {0ms, 1, 0, 3, true, false},  // under way at once
        {0ms, 1, 1, 3, true, false},
        {0ms, 1, 2, 3, true, false},
        {500ms, 2, 0, 1, false, false},
        {1400ms, 3, 0, 2, false, false},  // frame 1 waited longer, but it is under way
        {1400ms, 3, 1, 2, false, false},
        {1600ms, 4, 0, 1, false, true},  // frame 2 waited too long: 3 and 4 cannot be decoded
        {1700ms, 5, 0, 1, false, false},  // not queued
        {1800ms, 6, 0, 2, true, false},   // the key frame asked for
        {1850ms, 6, 1, 2, true, false},
        {2000ms, 7, 0, 1, false, false},
        {3000ms, 8, 0, 2, true, false},  // 6 and 7 waited too long, but 8 is a key frame
        {4100ms, 8, 1, 2, true, false},  // the rest of a frame does not replace its beginning
    };
    for (const Step& s : steps) {
        now = steady_clock::time_point(s.at);
        EXPECT_EQ(s.lost, push(s.id, s.index, s.count, s.key)) << s.id << "/" << s.index;
    }
    session.release();
    std::vector<std::pair<uint32_t, uint16_t>> sent;
    for (const auto& c : session.chunks()) sent.emplace_back(c.frameID, c.chunkIndex);
    EXPECT_EQ((std::vector<std::pair<uint32_t, uint16_t>>{{1, 0}, {1, 1}, {1, 2}, {8, 0}, {8, 1}}), sent);
}

TEST(VideoChunkPump, ClosedPumpSendsNothingMoreEvenWhenASendFinishesLate) {
    RecordingSession session;
    session.hold();
    auto pump = host::VideoChunkPump::create(session);
    pump->push(chunkNumbered(1));
    pump->push(chunkNumbered(2));
    pump->close();
    pump->push(chunkNumbered(3));
    pump.reset();
    session.release();
    ASSERT_EQ(1u, session.chunks().size());
    EXPECT_EQ(1u, session.chunks()[0].frameID);
}

}  // namespace

namespace {

TEST(LinkPace, FollowsTheLinkDownWhenFramesAreLostAndRisesStepByStepOnceNoneAre) {
    // Full rate 6 Mbit/s. Each step: seconds since the start, frames lost so far, bytes the link
    // carried per second lately, and the bit rate set then (0: none).
    struct Step {
        double at;
        uint64_t dropped;
        double carried;
        int set;
    };
    const std::vector<Step> steps{
        {0.5, 0, 700'000, 0},             // nothing lost
        {0.8, 3, 100'000, 0},             // lost, but too soon after the start to judge the link
        {1.2, 5, 100'000, 600'000},       // 3/4 of the 800 kbit/s carried
        {1.5, 9, 90'000, 0},              // a cut is a second apart at least
        {2.4, 12, 95'000, 0},             // 570 kbit/s is within a tenth: left alone
        {3.0, 14, 10'000, 200'000},       // never below the least rate
        {5.9, 14, 25'000, 0},             // under three seconds without a loss
        {6.1, 14, 25'000, 300'000},       // up by a step
        {7.0, 14, 37'000, 0},             // a rise is two seconds apart at least
        {8.2, 14, 37'000, 400'000},
        {8.3, 15, 40'000, 0},             // lost again: a second since the rise, not yet
        {9.3, 16, 40'000, 240'000},       // cut to the link
    };
    const auto start = std::chrono::steady_clock::time_point{};
    host::LinkPace pace(6'000'000, start);
    for (const Step& s : steps) {
        const auto now = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                     std::chrono::duration<double>(s.at));
        const auto set = pace.next(now, s.dropped, s.carried);
        EXPECT_EQ(s.set, set.value_or(0)) << s.at;
    }
    // Back at the full rate after long enough without losses, and not beyond it.
    auto now = start + std::chrono::seconds(10);
    for (int i = 0; i < 40; ++i, now += std::chrono::seconds(2)) pace.next(now, 16, 1e6);
    EXPECT_EQ(6'000'000, pace.bitrate());
}

}  // namespace
