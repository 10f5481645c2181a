// Input injection latency on a private Xvfb: from the moment an input frame has been decoded to
// the moment the event it causes reaches a focused test window, with frames arriving at 600 per
// second. Pointer moves (absolute, each to a new pixel) and key presses with their releases are
// measured separately. Run by hand:
//   ./scripts/build.sh bench && build/bench/bench/host/host_input_latency_bench
// Counters: p50 and p95 latency in ms, the rate achieved (frames per second) and the events that
// never arrived. VELMORA_BENCH_SECONDS sets the length of a run (default 5 s).

#include "app/host/captured_display.h"
#include "app/host/injecting_input_translator.h"
#include "kit/frame.h"
#include "platform/linux/x11_input_injector.h"

#include "bench/host/private_xvfb.h"
#include "tests/host/x_test_window.h"

#include <benchmark/benchmark.h>

#include <X11/Xlib.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using bench_support::Xvfb;
using Clock = std::chrono::steady_clock;
const double kSeconds =
    std::getenv("VELMORA_BENCH_SECONDS") ? std::atof(std::getenv("VELMORA_BENCH_SECONDS")) : 5.0;
constexpr int kRate = 600;  // input frames per second
constexpr int kWidth = 1280, kHeight = 800;

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * values.size()))];
}

// Sends `encoded` frames at kRate per second through a session's translator while the test
// window collects the events of `types`; the n-th such event answers the n-th frame.
void measure(benchmark::State& state, const std::vector<kit::Bytes>& encoded, std::vector<int> types) {
    Xvfb xvfb(kWidth, kHeight);
    test_support::XTestWindow window(xvfb.name(), 0, 0, kWidth, kHeight);
    host::CapturedDisplay::clear();
    auto injector = std::make_shared<platform::X11InputInjector>(xvfb.name());
    host::InjectingInputTranslator translator(injector);
    const kit::FrameCodec codec;
    injector->pointerPosition();  // connects

    std::vector<double> latencies;
    double achievedRate = 0, missing = 0;
    for (auto _ : state) {
        window.clear();
        std::vector<Clock::time_point> decodedAt(encoded.size());
        const auto started = Clock::now();
        std::thread sender([&] {
            auto next = Clock::now();
            const auto period = std::chrono::nanoseconds(1'000'000'000 / kRate);
            for (size_t i = 0; i < encoded.size(); ++i) {
                std::this_thread::sleep_until(next);
                next += period;
                const kit::Frame frame = codec.decode(encoded[i]);
                decodedAt[i] = Clock::now();
                translator.handle(*frame.as<kit::InputFrame>());
            }
        });
        // Reads as events come, stamping each on arrival.
        std::vector<Clock::time_point> arrived;
        size_t looked = 0;
        const auto ceiling = Clock::now() + std::chrono::duration<double>(kSeconds + 30);
        while (arrived.size() < encoded.size() && Clock::now() < ceiling) {
            pollfd p{ConnectionNumber(window.connection()), POLLIN, 0};
            poll(&p, 1, 5);
            window.read();
            const auto& seen = window.seen();
            for (; looked < seen.size(); ++looked)
                if (std::find(types.begin(), types.end(), seen[looked].type) != types.end())
                    arrived.push_back(seen[looked].arrived);
        }
        sender.join();
        achievedRate = encoded.size() / std::chrono::duration<double>(Clock::now() - started).count();
        missing = static_cast<double>(encoded.size() - std::min(encoded.size(), arrived.size()));
        for (size_t i = 0; i < arrived.size() && i < encoded.size(); ++i)
            latencies.push_back(std::chrono::duration<double, std::milli>(arrived[i] - decodedAt[i]).count());
    }
    translator.releaseAll();
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p95_ms"] = percentile(latencies, 0.95);
    state.counters["rate_hz"] = achievedRate;
    state.counters["missing"] = missing;
}

size_t frameCount() {
    return static_cast<size_t>(kSeconds * kRate);
}

void BM_PointerMoveLatency(benchmark::State& state) {
    const kit::FrameCodec codec;
    std::vector<kit::Bytes> encoded;
    // Every move goes to a new pixel, so each one reaches the window as motion.
    for (size_t i = 0; i < frameCount(); ++i) {
        const int x = 50 + static_cast<int>(i % 1100), y = 50 + static_cast<int>((i / 1100) % 700);
        encoded.push_back(codec.encode(kit::InputFrame::MouseMoveAbsolute{
            static_cast<uint16_t>(x * 65535 / kWidth), static_cast<uint16_t>(y * 65535 / kHeight)}));
    }
    measure(state, encoded, {MotionNotify});
}

void BM_KeyLatency(benchmark::State& state) {
    const kit::FrameCodec codec;
    std::vector<kit::Bytes> encoded;
    const uint16_t letters[] = {0x00, 0x0B, 0x08, 0x02, 0x0E, 0x03};  // a b c d e f
    for (size_t i = 0; i < frameCount() / 2; ++i) {
        const uint16_t code = letters[i % std::size(letters)];
        encoded.push_back(codec.encode(kit::InputFrame::KeyDown{code, {}}));
        encoded.push_back(codec.encode(kit::InputFrame::KeyUp{code, {}}));
    }
    measure(state, encoded, {KeyPress, KeyRelease});
}

BENCHMARK(BM_PointerMoveLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_KeyLatency)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
