// Typing throughput on a private Xvfb: a phone's text typed by the X11 injector into a focused
// test window, timed from the call to the last character's arrival. Three texts: 4,000 distinct
// CJK characters (none on the keyboard map, so each needs a spare key), 4,000 characters of
// Latin text (all on the map) and 4,000 characters of CJK text drawn from 200 characters. Run by
// hand:
//   ./scripts/build.sh bench && build/bench/bench/host/host_typing_throughput_bench
// Counters: characters per second, and the characters that reached the window wrong or not at
// all (compared in order). VELMORA_BENCH_RUNS sets how many times each text is typed (default 3).

#include "platform/cancellation.h"
#include "platform/linux/x11_input_injector.h"
#include "platform/unicode.h"

#include "bench/host/private_xvfb.h"
#include "tests/host/x_test_window.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <poll.h>

namespace {

using Clock = std::chrono::steady_clock;
constexpr int kWidth = 1280, kHeight = 800;
constexpr int kCharacters = 4000;

int runs() {
    const char* value = std::getenv("VELMORA_BENCH_RUNS");
    return value ? std::max(1, std::atoi(value)) : 3;
}

// The code points of a UTF-8 text.
std::vector<char32_t> codePoints(const std::string& text) {
    std::vector<char32_t> out;
    for (std::size_t offset = 0; offset < text.size();) out.push_back(platform::nextCodePointAt(text, offset));
    return out;
}

// How many characters of `typed` differ from `sent`, position by position, the missing included.
double wrongCharacters(const std::string& sent, const std::string& typed) {
    const auto a = codePoints(sent), b = codePoints(typed);
    std::size_t wrong = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) wrong += a[i] != b[i];
    return static_cast<double>(wrong);
}

void measure(benchmark::State& state, const std::string& text) {
    bench_support::Xvfb xvfb(kWidth, kHeight);
    test_support::XTestWindow window(xvfb.name(), 0, 0, kWidth, kHeight);
    platform::X11InputInjector injector(xvfb.name());
    injector.ready();
    const std::size_t characters = codePoints(text).size();

    double seconds = 0, wrong = 0;
    for (auto _ : state) {
        for (int run = 0; run < runs(); ++run) {
            window.clear();
            const auto started = Clock::now();
            std::thread typist([&] { injector.typeText(text, platform::Cancellation::none()); });
            // Done once every character has come, or nothing more has come for 5 s.
            std::size_t looked = 0, presses = 0;
            auto lastArrival = Clock::now();
            while (presses < characters && Clock::now() - lastArrival < std::chrono::seconds(5)) {
                pollfd ready{ConnectionNumber(window.connection()), POLLIN, 0};
                poll(&ready, 1, 5);
                window.read();
                const auto& seen = window.seen();
                for (; looked < seen.size(); ++looked) {
                    // A Shift or AltGr press around a character is not one.
                    if (seen[looked].type != KeyPress || IsModifierKey(seen[looked].keysym)) continue;
                    ++presses;
                    lastArrival = seen[looked].arrived;
                }
            }
            typist.join();
            seconds += std::chrono::duration<double>(lastArrival - started).count();
            wrong += wrongCharacters(text, window.typed());
        }
    }
    state.counters["chars_per_s"] = static_cast<double>(characters) * runs() / seconds;
    state.counters["wrong_or_lost"] = wrong;
}

void BM_DistinctCjkCharacters(benchmark::State& state) {
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + kCharacters; ++c) platform::appendUtf8(text, c);
    measure(state, text);
}

void BM_RepeatedCjkCharacters(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < kCharacters; ++i) platform::appendUtf8(text, 0x4E00 + static_cast<char32_t>(i * 7 % 200));
    measure(state, text);
}

void BM_LatinText(benchmark::State& state) {
    std::string text;
    for (int i = 0; text.size() < kCharacters; ++i) text += "The quick brown fox jumps, " + std::to_string(i) + "! ";
    text.resize(kCharacters);
    measure(state, text);
}

BENCHMARK(BM_DistinctCjkCharacters)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedCjkCharacters)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatinText)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
