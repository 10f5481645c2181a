// The tray application's start-up and idle cost: the real "velmora" executable on a private Xvfb,
// with no phone, its data and settings in a temporary folder, its relay a test relay on 127.0.0.1
// (tests/kit/relay_server.py) and no session bus. Run by hand:
//   ./scripts/build.sh bench shell_tray_startup_bench && build/bench/bench/shell/shell_tray_startup_bench
//
// BM_TrayIconDocked: an XEmbed tray (trayer) on the display; from the process start to its icon
//   mapped inside the tray, and from a click on the icon to the panel mapped.
// BM_PanelWindowWithoutTray: no tray; from the process start to the panel mapped as a window.
// BM_IdleWithTrayIcon: the icon docked, no phone, the panel closed; the process's CPU time, the
//   context switches of all its threads (its wake-ups) and its resident memory over
//   VELMORA_BENCH_SECONDS (default 10 s). set_up:0 is the first start, with the set-up window
//   open (it watches the permissions); set_up:1 a computer set up earlier.
// Counters in ms: path_probe (start → the login shell's PATH adopted, from its log line),
// ready_after_probe (→ icon docked, or → panel window mapped), panel_after_click. The login shell
// runs with an empty home folder, so the probe costs what the shell itself costs.

#include "bench/host/private_xvfb.h"
#include "bench/shell/velmora_process.h"

#include <benchmark/benchmark.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using namespace bench_shell;
using namespace std::chrono_literals;

const double kIdleSeconds =
    std::getenv("VELMORA_BENCH_SECONDS") ? std::atof(std::getenv("VELMORA_BENCH_SECONDS")) : 10.0;
constexpr int kWidth = 1280, kHeight = 800;
constexpr int kPanelWidth = 300;

double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

int ignoreXErrors(Display*, XErrorEvent*) {
    return 0;
}

// Our own connection to the display, watching what is created, reparented and mapped on it.
class Watcher {
public:
    explicit Watcher(const std::string& display) : display_(XOpenDisplay(display.c_str())) {
        if (!display_) throw std::runtime_error("cannot open " + display);
        XSetErrorHandler(ignoreXErrors);
        XSelectInput(display_, DefaultRootWindow(display_), SubstructureNotifyMask);
        XSync(display_, False);
    }
    ~Watcher() { XCloseDisplay(display_); }
    Display* display() const { return display_; }

    // The next event for which `matches` holds, within `ceiling`; none after it.
    std::optional<XEvent> waitFor(const std::function<bool(const XEvent&)>& matches,
                                  std::chrono::milliseconds ceiling) {
        const auto deadline = Clock::now() + ceiling;
        for (;;) {
            while (XPending(display_)) {
                XEvent event;
                XNextEvent(display_, &event);
                if (matches(event)) return event;
            }
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
            if (left.count() <= 0) return std::nullopt;
            pollfd p{ConnectionNumber(display_), POLLIN, 0};
            poll(&p, 1, static_cast<int>(left.count()));
        }
    }

    bool isVelmoras(Window window) const {
        XClassHint hint{};
        if (!XGetClassHint(display_, window, &hint)) return false;
        const bool ours = hint.res_name && std::strcmp(hint.res_name, "velmora") == 0;
        if (hint.res_name) XFree(hint.res_name);
        if (hint.res_class) XFree(hint.res_class);
        return ours;
    }
    int width(Window window) const {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) ? attributes.width : 0;
    }
    bool viewable(Window window) const {
        XWindowAttributes attributes{};
        return XGetWindowAttributes(display_, window, &attributes) && attributes.map_state == IsViewable;
    }

    // A click of the first button at the middle of `window`.
    void click(Window window) {
        XWindowAttributes attributes{};
        XGetWindowAttributes(display_, window, &attributes);
        int x = 0, y = 0;
        Window child = 0;
        XTranslateCoordinates(display_, window, DefaultRootWindow(display_), attributes.width / 2,
                              attributes.height / 2, &x, &y, &child);
        XTestFakeMotionEvent(display_, -1, x, y, 0);
        XTestFakeButtonEvent(display_, 1, True, 0);
        XTestFakeButtonEvent(display_, 1, False, 0);
        XFlush(display_);
    }

private:
    Display* display_;
};

// The icon docked in the tray: the application's window the tray reparented, once mapped there.
std::optional<std::pair<Window, Clock::time_point>> waitForDockedIcon(Watcher& watcher) {
    const auto reparented = watcher.waitFor(
        [&](const XEvent& e) {
            return e.type == ReparentNotify && e.xreparent.parent != DefaultRootWindow(watcher.display()) &&
                   watcher.isVelmoras(e.xreparent.window);
        },
        60s);
    if (!reparented) return std::nullopt;
    const Window icon = reparented->xreparent.window;
    XSelectInput(watcher.display(), icon, StructureNotifyMask);
    XSync(watcher.display(), False);
    if (!watcher.viewable(icon) &&
        !watcher.waitFor([&](const XEvent& e) { return e.type == MapNotify && e.xmap.window == icon; }, 60s))
        return std::nullopt;
    return std::make_pair(icon, Clock::now());
}

// The panel: the application's 300-px window mapped on the root window.
std::optional<Clock::time_point> waitForPanel(Watcher& watcher) {
    const auto mapped = watcher.waitFor(
        [&](const XEvent& e) {
            return e.type == MapNotify && e.xmap.event == DefaultRootWindow(watcher.display()) &&
                   watcher.isVelmoras(e.xmap.window) && watcher.width(e.xmap.window) == kPanelWidth;
        },
        60s);
    if (!mapped) return std::nullopt;
    return Clock::now();
}

// A tray on the display: trayer along the top edge, once it owns the tray selection.
std::unique_ptr<Child> startTray(const std::string& display, Watcher& watcher) {
    auto tray = std::make_unique<Child>(
        std::vector<std::string>{"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel",
                                 "--width", "120", "--height", "24"},
        std::map<std::string, std::string>{{"DISPLAY", display}});
    const Atom selection = XInternAtom(watcher.display(), "_NET_SYSTEM_TRAY_S0", False);
    const auto deadline = Clock::now() + 30s;
    while (XGetSelectionOwner(watcher.display(), selection) == 0) {
        if (Clock::now() > deadline) throw std::runtime_error("trayer did not take the tray");
        std::this_thread::sleep_for(10ms);
    }
    return tray;
}

struct ProcessTimes {
    double cpuSeconds = 0;
    long long contextSwitches = 0;
};

// The CPU time and context switches of all the process's threads, from their scheduler
// statistics (nanoseconds, not clock ticks).
ProcessTimes processTimes(pid_t pid) {
    ProcessTimes times;
    for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task")) {
        std::ifstream schedstat(task.path() / "schedstat");
        long long onCpu = 0;
        if (schedstat >> onCpu) times.cpuSeconds += static_cast<double>(onCpu) / 1e9;
        std::ifstream status(task.path() / "status");
        for (std::string line; std::getline(status, line);) {
            if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
                line.rfind("nonvoluntary_ctxt_switches:", 0) == 0)
                times.contextSwitches += std::stoll(line.substr(line.find(':') + 1));
        }
    }
    return times;
}

void BM_TrayIconDockedRun(benchmark::State& state) {
    bench_support::Xvfb xvfb(kWidth, kHeight);
    TempFolder relayFolder;
    Relay relay(relayFolder.path());
    Watcher watcher(xvfb.name());
    const auto tray = startTray(xvfb.name(), watcher);
    double probe = 0, ready = 0, panel = 0;
    for (auto _ : state) {
        TempFolder folder;
        prepare(folder.path());
        Application app(folder.path(), xvfb.name(), relay.url());
        const auto icon = waitForDockedIcon(watcher);
        if (!icon) {
            state.SkipWithError("the icon never docked");
            return;
        }
        const auto clicked = Clock::now();
        watcher.click(icon->first);
        const auto shown = waitForPanel(watcher);
        if (!shown) {
            state.SkipWithError("the panel never opened");
            return;
        }
        state.SetIterationTime(millisecondsBetween(app.started(), icon->second) / 1000);
        probe += millisecondsBetween(app.started(), app.pathAdopted());
        ready += millisecondsBetween(app.pathAdopted(), icon->second);
        panel += millisecondsBetween(clicked, *shown);
        if (app.stop() != 0) state.SkipWithError("the application did not end with status 0");
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["path_probe_ms"] = probe / n;
    state.counters["ready_after_probe_ms"] = ready / n;
    state.counters["panel_after_click_ms"] = panel / n;
}

void BM_PanelWindowWithoutTrayRun(benchmark::State& state) {
    bench_support::Xvfb xvfb(kWidth, kHeight);
    TempFolder relayFolder;
    Relay relay(relayFolder.path());
    Watcher watcher(xvfb.name());
    double probe = 0, ready = 0;
    for (auto _ : state) {
        TempFolder folder;
        prepare(folder.path());
        Application app(folder.path(), xvfb.name(), relay.url());
        const auto shown = waitForPanel(watcher);
        if (!shown) {
            state.SkipWithError("the panel never opened");
            return;
        }
        state.SetIterationTime(millisecondsBetween(app.started(), *shown) / 1000);
        probe += millisecondsBetween(app.started(), app.pathAdopted());
        ready += millisecondsBetween(app.pathAdopted(), *shown);
        if (app.stop() != 0) state.SkipWithError("the application did not end with status 0");
    }
    const auto n = static_cast<double>(state.iterations());
    state.counters["path_probe_ms"] = probe / n;
    state.counters["ready_after_probe_ms"] = ready / n;
}

void BM_IdleWithTrayIconRun(benchmark::State& state) {
    bench_support::Xvfb xvfb(kWidth, kHeight);
    TempFolder relayFolder;
    Relay relay(relayFolder.path());
    Watcher watcher(xvfb.name());
    const auto tray = startTray(xvfb.name(), watcher);
    for (auto _ : state) {
        TempFolder folder;
        prepare(folder.path(), state.range(0) == 1);
        Application app(folder.path(), xvfb.name(), relay.url());
        if (!waitForDockedIcon(watcher)) {
            state.SkipWithError("the icon never docked");
            return;
        }
        // Start-up's own work (the relay's first contact, the first permission checks) settles.
        std::this_thread::sleep_for(3s);
        const auto before = processTimes(app.pid());
        const auto from = Clock::now();
        std::this_thread::sleep_for(std::chrono::duration<double>(kIdleSeconds));
        const auto after = processTimes(app.pid());
        const double seconds = millisecondsBetween(from, Clock::now()) / 1000;
        state.SetIterationTime(seconds);
        state.counters["cpu_percent"] = 100 * (after.cpuSeconds - before.cpuSeconds) / seconds;
        state.counters["wakeups_per_s"] =
            static_cast<double>(after.contextSwitches - before.contextSwitches) / seconds;
        state.counters["rss_mb"] = static_cast<double>(statusField(app.pid(), "VmRSS")) / 1024;
        state.counters["peak_rss_mb"] = static_cast<double>(statusField(app.pid(), "VmHWM")) / 1024;
        state.counters["threads"] = static_cast<double>(statusField(app.pid(), "Threads"));
        if (app.stop() != 0) state.SkipWithError("the application did not end with status 0");
    }
}

void BM_TrayIconDocked(benchmark::State& state) {
    guarded<BM_TrayIconDockedRun>(state);
}
void BM_PanelWindowWithoutTray(benchmark::State& state) {
    guarded<BM_PanelWindowWithoutTrayRun>(state);
}
void BM_IdleWithTrayIcon(benchmark::State& state) {
    guarded<BM_IdleWithTrayIconRun>(state);
}

}  // namespace

BENCHMARK(BM_TrayIconDocked)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PanelWindowWithoutTray)->Iterations(5)->UseManualTime()->Unit(benchmark::kMillisecond);
BENCHMARK(BM_IdleWithTrayIcon)
    ->ArgName("set_up")
    ->Arg(0)
    ->Arg(1)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);
