// Typing throughput on a private Xvfb: a phone's text typed by the X11 injector into a focused
// test window, timed from the call to the last character's arrival. Three texts: 4,000 distinct
// CJK characters (none on the keyboard map, so each needs a spare key), 4,000 characters of
// Latin text (all on the map) and 4,000 characters of CJK text drawn from 200 characters; the
// distinct CJK text again with openbox running, which reads every change of the keyboard map.
// And the cost of other clients' window moves after a phone's input. Run by hand:
//   ./scripts/build.sh bench && build/bench/bench/host/host_typing_throughput_bench
// Counters: characters per second, and the characters that reached the window wrong or not at
// all (compared in order); with openbox, its CPU time per character typed (goal: under 2 ms,
// at >= 300 characters a second) and how long it takes to map a window right after the text
// (goal: under 1 s). Two processes typing at once, counting what either got wrong or lost.
// VELMORA_BENCH_RUNS sets how many times each text is typed (default 3).

#include "platform/cancellation.h"
#include "platform/linux/x11_input_injector.h"
#include "platform/unicode.h"

#include "bench/host/private_xvfb.h"
#include "tests/host/two_typists.h"
#include "tests/host/x_test_window.h"
#include "tests/host/x_window_manager.h"

#include <benchmark/benchmark.h>

#include <X11/XKBlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <optional>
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

// CPU time a process has used, in seconds.
double cpuSeconds(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    std::istringstream fields(text.substr(text.rfind(')') + 1));
    std::string field;
    double ticks = 0;
    for (int i = 3; i <= 15 && fields >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
}

long residentKb(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    return -1;
}

void measure(benchmark::State& state, const std::string& text, bool withOpenbox = false, bool capsLock = false) {
    bench_support::Xvfb xvfb(kWidth, kHeight);
    std::optional<bench_support::DisplayClient> openbox;
    Display* manager = nullptr;  // a connection that watches the window manager, with openbox
    if (withOpenbox) {
        openbox.emplace(xvfb.name(), "openbox", "--sm-disable");
        manager = XOpenDisplay(xvfb.name().c_str());
        test_support::waitForWindowManager(manager, std::chrono::seconds(20));
    }
    test_support::XTestWindow window(xvfb.name(), 0, 0, kWidth, kHeight);
    if (capsLock) {
        XkbLockModifiers(window.connection(), XkbUseCoreKbd, LockMask, LockMask);
        XSync(window.connection(), False);
    }
    platform::X11InputInjector injector(xvfb.name());
    injector.ready();
    const std::size_t characters = codePoints(text).size();

    double seconds = 0, wrong = 0, managerSeconds = 0, mapAfter = 0;
    for (auto _ : state) {
        for (int run = 0; run < runs(); ++run) {
            window.clear();
            const double managerBefore = openbox ? cpuSeconds(openbox->pid()) : 0;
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
            if (openbox) {
                const auto mapTime = test_support::windowMapTime(manager, std::chrono::seconds(20));
                mapAfter = std::max(mapAfter, std::chrono::duration<double>(mapTime).count());
                // The window manager's work for the text ends once it has read every change.
                double last = -1, now = cpuSeconds(openbox->pid());
                while (now != last) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(500));
                    last = now;
                    now = cpuSeconds(openbox->pid());
                }
                managerSeconds += now - managerBefore;
            }
        }
    }
    if (manager) XCloseDisplay(manager);
    state.counters["chars_per_s"] = static_cast<double>(characters) * runs() / seconds;
    state.counters["wrong_or_lost"] = wrong;
    if (openbox) {
        state.counters["wm_cpu_ms_per_char"] = managerSeconds * 1000 / (static_cast<double>(characters) * runs());
        state.counters["wm_map_after_ms"] = mapAfter * 1000;
    }
}

std::string latinText() {
    std::string text;
    for (int i = 0; text.size() < kCharacters; ++i) text += "The quick brown fox jumps, " + std::to_string(i) + "! ";
    text.resize(kCharacters);
    return text;
}

void BM_DistinctCjkCharacters(benchmark::State& state) {
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + kCharacters; ++c) platform::appendUtf8(text, c);
    measure(state, text);
}

void BM_DistinctCjkCharactersUnderOpenbox(benchmark::State& state) {
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + kCharacters; ++c) platform::appendUtf8(text, c);
    measure(state, text, true);
}

// The same with text the layout has: what the window manager spends on the key events alone.
void BM_LatinTextUnderOpenbox(benchmark::State& state) {
    measure(state, latinText(), true);
}

// After a phone's input, another client moves its window a million times: how much the X
// server and this process grow (goal: under 5 MB each) and how late the next key arrives (goal:
// under 50 ms).
void BM_WindowMovesAfterInput(benchmark::State& state) {
    bench_support::Xvfb xvfb(kWidth, kHeight);
    test_support::XTestWindow window(xvfb.name(), 0, 0, kWidth, kHeight);
    platform::X11InputInjector injector(xvfb.name());
    std::string text;
    for (char32_t c = 0x4E00; c < 0x4E00 + 100; ++c) platform::appendUtf8(text, c);
    injector.typeText(text, platform::Cancellation::none());
    window.waitFor([&](const auto&) { return window.typed().size() >= text.size(); });
    Display* other = XOpenDisplay(xvfb.name().c_str());
    const Window moving = XCreateSimpleWindow(other, DefaultRootWindow(other), 0, 0, 50, 50, 0, 0, 0);
    XMapWindow(other, moving);
    XSync(other, False);
    double serverGrowth = 0, selfGrowth = 0, nextKey = 0;
    for (auto _ : state) {
        const long serverBefore = residentKb(xvfb.pid()), selfBefore = residentKb(getpid());
        for (int i = 0; i < 1'000'000; ++i) {
            XMoveWindow(other, moving, i % 500, i % 300);
            if (i % 1000 == 999) XSync(other, False);
        }
        XSync(other, False);
        window.clear();
        const auto pressed = Clock::now();
        injector.pressKey(XK_x, true, {});
        injector.pressKey(XK_x, false, {});
        window.waitFor([&](const auto&) { return !window.of(KeyPress).empty(); });
        nextKey = std::chrono::duration<double, std::milli>(window.of(KeyPress).front().arrived - pressed).count();
        serverGrowth = static_cast<double>(residentKb(xvfb.pid()) - serverBefore) / 1024;
        selfGrowth = static_cast<double>(residentKb(getpid()) - selfBefore) / 1024;
    }
    XCloseDisplay(other);
    state.counters["server_growth_MB"] = serverGrowth;
    state.counters["self_growth_MB"] = selfGrowth;
    state.counters["next_key_ms"] = nextKey;
}

void BM_RepeatedCjkCharacters(benchmark::State& state) {
    std::string text;
    for (int i = 0; i < kCharacters; ++i) platform::appendUtf8(text, 0x4E00 + static_cast<char32_t>(i * 7 % 200));
    measure(state, text);
}

void BM_LatinText(benchmark::State& state) {
    measure(state, latinText());
}

// With Caps Lock on: each character sets the lock aside and puts it back.
void BM_LatinTextUnderCapsLock(benchmark::State& state) {
    measure(state, latinText(), false, true);
}

// Two processes type 4,000 characters each into one window at once, on a German layout: Shift,
// AltGr and spare-key characters of each. Goal: none wrong or lost in any round.
void BM_TwoTypistsAtOnce(benchmark::State& state) {
    bench_support::Xvfb xvfb(kWidth, kHeight);
    {
        bench_support::DisplayClient layout(xvfb.name(), "setxkbmap", "de");
        waitpid(layout.pid(), nullptr, 0);
    }
    test_support::XTestWindow window(xvfb.name(), 0, 0, kWidth, kHeight);
    const auto texts = test_support::TwoTypists::texts(kCharacters);
    double seconds = 0, wrong = 0, worstRound = 0;
    for (auto _ : state) {
        for (int run = 0; run < runs(); ++run) {
            const auto started = Clock::now();
            const auto [first, second] = test_support::typeAtOnce(xvfb.name(), window, texts, std::chrono::seconds(600));
            seconds += std::chrono::duration<double>(Clock::now() - started).count();
            const double round = wrongCharacters(texts.first, first) + wrongCharacters(texts.second, second);
            wrong += round;
            worstRound = std::max(worstRound, round);
        }
    }
    state.counters["chars_per_s"] = 2.0 * kCharacters * runs() / seconds;
    state.counters["wrong_or_lost"] = wrong;
    state.counters["worst_round"] = worstRound;
}

BENCHMARK(BM_DistinctCjkCharacters)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_DistinctCjkCharactersUnderOpenbox)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatinTextUnderOpenbox)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WindowMovesAfterInput)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_RepeatedCjkCharacters)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatinText)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LatinTextUnderCapsLock)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TwoTypistsAtOnce)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
