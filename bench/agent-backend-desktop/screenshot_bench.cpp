// The agent's screenshots and actions on a private Xvfb, stage by stage: the full-size grab,
// the resize to the model's size, the JPEG at quality 50, base64, and the whole capture; a
// click's execute without its settle pause; typing 40 and 1,000 characters. The screen shows a
// detailed test pattern, so the JPEG does real work. Run by hand:
//   ./scripts/build.sh bench &&
//   build/bench/bench/agent-backend-desktop/agent_backend_desktop_screenshot_bench
// Counters: bytes out of each stage; characters per second for typing.

#include "agent-backend-desktop/src/desktop_backend.h"
#include "platform/base64.h"
#include "platform/linux/still_image.h"
#include "platform/linux/x11_still_capturer.h"

#include "bench/host/private_xvfb.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cmath>
#include <cstdlib>
#include <map>
#include <memory>

namespace {

using agent_backend_desktop::DesktopBackend;

// One Xvfb per screen size, painted once, kept for the whole run.
struct Screen {
    // Null until the first request for this size, which is how screenOf knows that it still has to
    // start and paint the screen.
    std::unique_ptr<bench_support::Xvfb> xvfb;
    // Stays open after painting: the X server destroys a client's windows when its connection
    // closes, and the test pattern would go with them.
    Display* painter = nullptr;
};

// The first call for a size starts the server and paints it; later calls find the entry in the
// static map and return at once. The benchmarks call this before their timed loops, so the
// painting is not measured.
const std::string& screenOf(int w, int h) {
    static std::map<std::pair<int, int>, Screen> screens;
    auto& s = screens[{w, h}];
    if (!s.xvfb) {
        s.xvfb = std::make_unique<bench_support::Xvfb>(w, h);
        s.painter = XOpenDisplay(s.xvfb->name().c_str());
        XSetWindowAttributes attributes{};
        // Keeps a window manager from moving or framing the window, so the pattern covers the
        // screen from its top left corner.
        attributes.override_redirect = True;
        Window window = XCreateWindow(s.painter, DefaultRootWindow(s.painter), 0, 0, w, h, 0, CopyFromParent,
                                      InputOutput, CopyFromParent, CWOverrideRedirect, &attributes);
        // Mapped before the image is put, because what is drawn into an unmapped window is lost.
        XMapRaised(s.painter, window);
        // Taken from malloc because XDestroyImage frees the pixel buffer together with the image;
        // memory from new or a vector would not fit that.
        auto* pixels = static_cast<uint32_t*>(std::malloc(size_t(w) * h * 4));
        for (int y = 0; y < h; ++y)
            for (int x = 0; x < w; ++x) {
                // Ramps, waves and a fine grid of text-like detail.
                const uint32_t r = x * 255 / w, g = y * 255 / h;
                // Stays between 28 and 228, so the cast never sees a negative number and the value
                // fits in its eight bits.
                const uint32_t b = static_cast<uint32_t>(128 + 100 * std::sin(x / 37.0) * std::cos(y / 23.0));
                // Vertical strokes 3 pixels wide repeat every 21 pixels and horizontal ones 4
                // pixels high every 36, but only in every third 64x32 block along a row. At (21,
                // 0) the block sum is 0, so there is ink; at (64, 0) it is 1, so the ramp shows.
                const bool ink = ((x / 3) % 7 == 0 || (y / 4) % 9 == 0) && (x / 64 + y / 32) % 3 == 0;
                pixels[size_t(y) * w + x] = ink ? 0x202020 : (r << 16) | (g << 8) | b;
            }
        // The last 0 lets Xlib work out the bytes per line from the width and the 32-bit padding;
        // the buffer has no gaps between rows.
        XImage* image = XCreateImage(s.painter, DefaultVisual(s.painter, DefaultScreen(s.painter)), 24,
                                     ZPixmap, 0, reinterpret_cast<char*>(pixels), w, h, 32, 0);
        XPutImage(s.painter, window, DefaultGC(s.painter, DefaultScreen(s.painter)), image, 0, 0, 0, 0, w, h);
        // Waits until the server has handled the drawing, so the first grab, made over another
        // connection, finds the finished pattern.
        XSync(s.painter, False);
        XDestroyImage(image);
    }
    return s.xvfb->name();
}

// Throws when the backend cannot be made, unlike a failed capture or action, which only marks its
// own benchmark as skipped.
std::shared_ptr<DesktopBackend> backendOn(const std::string& name) {
    auto parts = agent_backend_desktop::x11_parts(name);
    // The pauses are not what is measured.
    parts.sleep = [](std::chrono::nanoseconds, const agent_core::CancelToken&) {};
    auto backend = DesktopBackend::create(std::move(parts));
    if (!backend.ok()) throw std::runtime_error(backend.error().to_string());
    return *backend;
}

// Supplies the input of the later stages; they call it outside their timed loops, so no grab
// counts towards their times.
platform::StillImage grabbed(int w, int h) {
    platform::X11StillCapturer capturer(screenOf(w, h));
    return capturer.grab(capturer.displays().front());
}

void BM_Grab(benchmark::State& state) {
    const int w = state.range(0), h = state.range(1);
    platform::X11StillCapturer capturer(screenOf(w, h));
    size_t bytes = 0;
    for (auto _ : state) {
        // Listing the displays is inside the loop and so part of the measured time; opening the
        // capturer is not.
        auto displays = capturer.displays();
        auto image = capturer.grab(displays.front());
        bytes = image.pixels.size();
        benchmark::DoNotOptimize(image.pixels.data());
    }
    state.counters["bytes_out"] = static_cast<double>(bytes);
}

void BM_Resize(benchmark::State& state) {
    const int w = state.range(0), h = state.range(1);
    const auto image = grabbed(w, h);
    // The same size calculation feeds the JPEG and base64 benchmarks, so each stage works on what
    // the one before it would hand over.
    const auto target = agent_backend_desktop::target_size(w, h);
    size_t bytes = 0;
    for (auto _ : state) {
        auto small = platform::resizeStill(image, target.width, target.height);
        bytes = small.pixels.size();
        benchmark::DoNotOptimize(small.pixels.data());
    }
    state.counters["bytes_out"] = static_cast<double>(bytes);
}

void BM_Jpeg(benchmark::State& state) {
    const int w = state.range(0), h = state.range(1);
    const auto target = agent_backend_desktop::target_size(w, h);
    // Grab and resize happen once here, leaving only the encoding in the loop.
    const auto small = platform::resizeStill(grabbed(w, h), target.width, target.height);
    size_t bytes = 0;
    for (auto _ : state) {
        auto jpeg = platform::encodeJpeg(small, 50);
        bytes = jpeg.size();
        benchmark::DoNotOptimize(jpeg.data());
    }
    state.counters["bytes_out"] = static_cast<double>(bytes);
}

void BM_Base64(benchmark::State& state) {
    const int w = state.range(0), h = state.range(1);
    const auto target = agent_backend_desktop::target_size(w, h);
    const auto jpeg =
        platform::encodeJpeg(platform::resizeStill(grabbed(w, h), target.width, target.height), 50);
    // Holds the size from the last pass, not a sum; the input is the same each time.
    size_t bytes = 0;
    for (auto _ : state) {
        auto text = platform::base64Encode(jpeg);
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["bytes_out"] = static_cast<double>(bytes);
}

void BM_Capture(benchmark::State& state) {
    auto backend = backendOn(screenOf(state.range(0), state.range(1)));
    size_t bytes = 0;
    for (auto _ : state) {
        auto shot = backend->capture();
        if (!shot.ok()) {
            // SkipWithError does not leave the loop by itself, hence the return after it.
            state.SkipWithError(shot.error().to_string().c_str());
            return;
        }
        bytes = shot->data.size();
    }
    state.counters["bytes_out"] = static_cast<double>(bytes);
}

void BM_ClickExecute(benchmark::State& state) {
    auto backend = backendOn(screenOf(1920, 1080));
    int i = 0;
    for (auto _ : state) {
        // x runs from 100 to 599 and then starts over: pass 499 clicks at 599, pass 500 at 100
        // again. Neighbouring passes thus never click the same point, and all points lie on the
        // screen.
        agent_core::Point p{100 + (i++ % 500), 200};
        auto done = backend->execute(agent_core::Action{agent_core::Action::LeftClick{{p, std::nullopt}}},
                                     agent_core::CancelToken::never());
        if (!done.ok()) {
            state.SkipWithError(done.error().to_string().c_str());
            return;
        }
    }
}

void BM_Type(benchmark::State& state) {
    auto backend = backendOn(screenOf(1920, 1080));
    std::string text;
    // The sentence is 40 characters long, so 40 needs one copy and 1,000 exactly 25. For other
    // lengths the loop overshoots and the resize below cuts the text to size.
    while (text.size() < static_cast<size_t>(state.range(0)))
        text += "The quick brown fox jumps over 13 dogs. ";
    text.resize(state.range(0));
    for (auto _ : state) {
        auto done = backend->execute(agent_core::Action{agent_core::Action::Type{text}},
                                     agent_core::CancelToken::never());
        if (!done.ok()) {
            state.SkipWithError(done.error().to_string().c_str());
            return;
        }
    }
    // The total over all passes, which kIsRate divides by the measured time: 10 passes of 1,000
    // characters count as 10,000.
    state.counters["chars_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()) * text.size(),
                                                       benchmark::Counter::kIsRate);
}

// Width comes first, then height, as the benchmarks read range(0) and range(1).
void sizes(benchmark::internal::Benchmark* b) {
    b->Args({1920, 1080})->Args({3840, 2160})->Unit(benchmark::kMillisecond);
}

BENCHMARK(BM_Grab)->Apply(sizes);
BENCHMARK(BM_Resize)->Apply(sizes);
BENCHMARK(BM_Jpeg)->Apply(sizes);
BENCHMARK(BM_Base64)->Apply(sizes);
BENCHMARK(BM_Capture)->Apply(sizes);
// Takes no sizes, since its screen is fixed at 1920x1080.
BENCHMARK(BM_ClickExecute)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Type)->Arg(40)->Arg(1000)->Unit(benchmark::kMillisecond);

}  // namespace
