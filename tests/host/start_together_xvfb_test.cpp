// Video and typing started at the same moment on a real X display (Xvfb), as two phones do at
// the application's start: the capturer's, the encoder's and the injector's first connections
// and their first pictures and keys happen together. Every round makes all of them afresh.

#include <gtest/gtest.h>

#include "app/host/injecting_input_translator.h"
#include "app/host/session_input.h"
#include "app/host/video_frame_sending.h"
#include "app/host/video_session_control.h"
#include "kit/video_chunk.h"
#include "platform/linux/x11_authority.h"
#include "platform/linux/x11_input_injector.h"
#include "platform/linux/x11_screen_capturer.h"
#include "platform/linux/x264_encoder.h"
#include "platform/unicode.h"
#include "tests/kit/loopback.h"
#include "tests/support/virtual_display.h"
#include "tests/support/wait.h"

// Last: Xlib's macros (None, Bool, Status) must not meet the headers above.
#include "tests/host/x_test_window.h"

#include <atomic>
#include <future>
#include <string>
#include <thread>

#include <boost/asio/thread_pool.hpp>

namespace {

using namespace std::chrono_literals;

// The watching phone: counts the video chunks it is sent.
class CountingPhone : public host::VideoFrameSending {
public:
    void sendFrame(kit::Frame frame, std::function<void()> done) override {
        if (frame.is<kit::VideoChunk>()) ++chunks;
        done();
    }
    std::atomic<int> chunks{0};
};

TEST(StartTogetherXvfb, VideoAndTypingStartedAtTheSameMomentBothWorkRoundAfterRound) {
    // As the application does first (ThreadSanitizer, given the first two connections at once
    // without it, reports libXau's buffer written from both threads).
    platform::pinX11AuthorityFile();
    test_support::VirtualDisplay display(1024, 768);
    test_support::XTestWindow window(display.name(), 0, 0, 640, 480);
    // Characters the layout lacks (spare keys, pings to the window) and some it has.
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + 150; ++c) platform::appendUtf8(text, c);
    text += " typed";
    boost::asio::thread_pool input(2);
    for (int round = 1; round <= 4; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        window.clear();
        platform::X11ScreenCapturer capturer(display.name());
        platform::X264EncoderFactory encoders;
        auto injector = std::make_shared<platform::X11InputInjector>(display.name());
        auto typing =
            host::SessionInput::create(input.get_executor(), std::make_shared<host::InjectingInputTranslator>(injector));
        CountingPhone phone;
        host::VideoSessionControl video(phone, capturer, encoders);

        std::promise<void> go;
        const std::shared_future<void> started = go.get_future().share();
        std::thread watcher([&] {
            started.wait();
            video.startStreaming(30);
        });
        std::thread typist([&] {
            started.wait();
            typing->post(kit::InputFrame(kit::InputFrame::UnicodeText{text}));
        });
        go.set_value();
        watcher.join();
        typist.join();

        EXPECT_TRUE(video.isStreaming());
        EXPECT_TRUE(window.waitFor([&](const auto&) { return window.typed().size() >= text.size(); }, 60s))
            << platform::codePointCount(window.typed()) << " characters";
        EXPECT_EQ(window.typed(), text);
        EXPECT_TRUE(test_support::waitUntil([&] { return phone.chunks > 0; }, 60s)) << "no picture came";
        video.stopStreaming();
        kit_test::runSync(input.get_executor(), typing->end());
        // The session's end gives the spare keys back on the input pool; the next round's
        // injector starts once this one has let them go, as the application's one injector
        // outlives its sessions.
        typing.reset();
        EXPECT_TRUE(test_support::waitUntil([&] { return injector.use_count() == 1; }, 60s));
    }
    input.join();
}

}  // namespace
