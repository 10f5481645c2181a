// The desktop backend on real X displays (Xvfb): what a test window receives, the screenshots
// decoded back, the app under a point with and without a window manager (openbox).

#include "agent-backend-desktop/src/desktop_backend.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <set>
#include <thread>

#include "platform/base64.h"
#include "platform/fake/fake_app_windows.h"
#include "platform/fake/fake_still_capturer.h"
#include "platform/linux/x11_app_windows.h"
#include "platform/linux/x11_input_injector.h"
#include "tests/agent-backend-desktop/app_window.h"
#include "tests/host/text_difference.h"
#include "tests/host/two_typists.h"
#include "tests/host/x_test_window.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
#include "tests/support/wait.h"

namespace agent_backend_desktop {
namespace {

using agent_core::Action;
using agent_core::AgentError;
using agent_core::AppIdentity;
using agent_core::ModelSize;
using agent_core::Point;
using test_support::AppWindow;
using test_support::VirtualDisplay;
using test_support::XTestWindow;
using Seen = XTestWindow::Seen;

std::shared_ptr<DesktopBackend> backendOn(const std::string& display) {
    auto backend = DesktopBackend::create(x11_parts(display));
    if (!backend.ok()) ADD_FAILURE() << backend.error().to_string();
    return backend.ok() ? *backend : nullptr;
}

// The backend's pauses recorded instead of slept.
std::shared_ptr<DesktopBackend> quietBackendOn(const std::string& display) {
    DesktopParts parts = x11_parts(display);
    parts.sleep = [](std::chrono::nanoseconds, const agent_core::CancelToken&) {};
    auto backend = DesktopBackend::create(std::move(parts));
    if (!backend.ok()) ADD_FAILURE() << backend.error().to_string();
    return backend.ok() ? *backend : nullptr;
}

class DesktopInputXvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = new VirtualDisplay(1440, 900); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    DesktopInputXvfb() {
        window = std::make_unique<XTestWindow>(display_->name(), 0, 0, 1440, 900);
        backend = quietBackendOn(display_->name());
    }
    void execute(Action action) {
        auto result = backend->execute(action, agent_core::CancelToken::never());
        ASSERT_TRUE(result.ok()) << result.error().to_string();
    }
    // The key symbols of the presses (+) and releases (-) seen, once `count` have arrived.
    std::vector<std::string> keys(size_t count) {
        window->waitFor([&](const std::vector<Seen>& seen) {
            size_t n = 0;
            for (auto& s : seen) n += s.type == KeyPress || s.type == KeyRelease;
            return n >= count;
        });
        std::vector<std::string> out;
        for (auto& s : window->seen()) {
            if (s.type != KeyPress && s.type != KeyRelease) continue;
            const char* name = XKeysymToString(s.keysym);
            out.push_back(std::string(s.type == KeyPress ? "+" : "-") + (name ? name : "?"));
        }
        return out;
    }

    static VirtualDisplay* display_;
    std::unique_ptr<XTestWindow> window;
    std::shared_ptr<DesktopBackend> backend;
};
VirtualDisplay* DesktopInputXvfb::display_ = nullptr;

TEST_F(DesktopInputXvfb, ModelPointsLandOnScreenPixels) {
    ASSERT_EQ(backend->model_size(), (ModelSize{1024, 640}));
    execute(Action{Action::LeftClick{{Point{512, 320}, std::nullopt}}});
    ASSERT_TRUE(window->waitFor([](auto& seen) {
        for (auto& s : seen)
            if (s.type == ButtonRelease) return true;
        return false;
    }));
    auto presses = window->of(ButtonPress);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].button, 1u);
    EXPECT_EQ(std::pair(presses[0].x, presses[0].y), std::pair(720, 450));

    XWarpPointer(window->connection(), None, DefaultRootWindow(window->connection()), 0, 0, 0, 0, 100, 101);
    XSync(window->connection(), False);
    auto answer = backend->execute(Action{Action::CursorPosition{}}, agent_core::CancelToken::never());
    ASSERT_TRUE(answer.ok());
    EXPECT_EQ(*answer, "cursor at [71, 72]");

    // A triple click arrives as three presses back to back, a scroll as wheel buttons.
    window->clear();
    execute(Action{Action::TripleClick{{Point{10, 10}, "shift"}}});
    execute(Action{Action::Scroll{Point{10, 10}, "down", 2, std::nullopt}});
    ASSERT_TRUE(window->waitFor([](auto& seen) {
        int n = 0;
        for (auto& s : seen) n += s.type == ButtonRelease;
        return n >= 5;
    }));
    auto buttons = window->of(ButtonPress);
    ASSERT_EQ(buttons.size(), 5u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(buttons[i].button, 1u);
        EXPECT_TRUE(buttons[i].state & ShiftMask);
        EXPECT_EQ(std::pair(buttons[i].x, buttons[i].y), std::pair(14, 14));
    }
    EXPECT_EQ(buttons[3].button, 5u);
    EXPECT_FALSE(buttons[3].state & ShiftMask);
}

TEST_F(DesktopInputXvfb, ChordsPressInOrderAndReleaseInReverse) {
    execute(Action{Action::Key{"cmd+shift+4"}});
    EXPECT_EQ(keys(6),
              (std::vector<std::string>{"+Super_L", "+Shift_L", "+4", "-4", "-Shift_L", "-Super_L"}));
    window->clear();
    execute(Action{Action::Key{"CTRL+A"}});
    EXPECT_EQ(keys(4), (std::vector<std::string>{"+Control_L", "+a", "-a", "-Control_L"}));
    window->clear();
    execute(Action{Action::Key{"ctrl+Return"}});
    EXPECT_EQ(keys(4), (std::vector<std::string>{"+Control_L", "+Return", "-Return", "-Control_L"}));
}

// Every key X names is pressed: these are the layout's (the keys given spare keys, F35 and
// ISO_Enter, reach the recording window of the C interface's tests).
TEST_F(DesktopInputXvfb, KeysXNamesArePressed) {
    const std::pair<const char*, const char*> cases[] = {
        {"KP_Enter", "KP_Enter"}, {"kp_enter", "KP_Enter"}, {"Linefeed", "Linefeed"}, {"Insert", "Insert"},
        {"F5", "F5"},             {"Menu", "Menu"},         {"minus", "minus"},       {"KP_Add", "KP_Add"},
    };
    for (const auto& [text, name] : cases) {
        window->clear();
        execute(Action{Action::Key{text}});
        EXPECT_EQ(keys(2), (std::vector<std::string>{std::string("+") + name, std::string("-") + name})) << text;
    }
    window->clear();
    execute(Action{Action::Key{"shift+Insert"}});
    EXPECT_EQ(keys(4), (std::vector<std::string>{"+Shift_L", "+Insert", "-Insert", "-Shift_L"}));
}

TEST_F(DesktopInputXvfb, TypingArrivesWholeAndKeysFollowTheLayout) {
    // Characters the layout lacks are typed with spare keys, bound until the connection closes
    // after the settle pause: that pause is real here, and the window reads while it lasts, as
    // a running application does.
    auto typing = backendOn(display_->name());
    ASSERT_NE(typing, nullptr);
    std::thread type([&] {
        EXPECT_TRUE(typing->execute(Action{Action::Type{"héllo ✓"}}, agent_core::CancelToken::never()).ok());
    });
    window->waitFor([&](auto&) { return window->typed() == "héllo ✓"; });
    type.join();
    EXPECT_EQ(window->typed(), "héllo ✓");

    // A German keyboard swaps y and z: "z" still types "z".
    auto swapped = test_support::runProcess(
        {"xmodmap", "-display", display_->name(), "-e", "keycode 29 = z Z", "-e", "keycode 52 = y Y"});
    ASSERT_EQ(swapped.exitCode, 0) << swapped.output;
    window->clear();
    execute(Action{Action::Key{"z"}});
    window->waitFor([&](auto&) { return !window->typed().empty(); });
    auto presses = window->of(KeyPress);
    ASSERT_EQ(presses.size(), 1u);
    EXPECT_EQ(presses[0].text, "z");
    (void)test_support::runProcess(
        {"xmodmap", "-display", display_->name(), "-e", "keycode 29 = y Y", "-e", "keycode 52 = z Z"});
}

// A key action types the character it names as a type action does, Shift and all; a capital
// names its key, and Shift types it.
TEST_F(DesktopInputXvfb, KeysForShiftedCharactersTypeThoseCharacters) {
    const std::pair<std::string, std::string> cases[] = {
        {"~", "~"}, {"`", "`"}, {"!", "!"}, {"@", "@"}, {"{", "{"}, {"|", "|"}, {"?", "?"}, {"\"", "\""},
        {"_", "_"}, {"1", "1"}, {"A", "a"}, {"shift+a", "A"}, {"shift+~", "~"}, {"space", " "},
    };
    std::string expected;
    for (const auto& [text, typed] : cases) {
        execute(Action{Action::Key{text}});
        expected += typed;
    }
    // hold_key presses the same key, and lets its Shift go with it.
    execute(Action{Action::HoldKey{"~", 0}});
    execute(Action{Action::Key{"a"}});
    expected += "~a";
    window->waitFor([&](auto&) { return window->typed().size() >= expected.size(); });
    EXPECT_EQ(window->typed(), expected);
    // No key is left down: the last press came with no Shift held.
    const auto presses = window->of(KeyPress);
    ASSERT_FALSE(presses.empty());
    EXPECT_FALSE(presses.back().state & ShiftMask);
}

TEST_F(DesktopInputXvfb, AStopEndsALongTypeActionBetweenCharacters) {
    // Typing a mebibyte takes the better part of a minute.
    const std::string text(std::size_t{1} << 20, 'a');
    agent_core::CancelToken stop;
    std::thread stopper([&] {
        window->waitFor([&](auto&) { return !window->typed().empty(); });  // typing has begun
        stop.cancel();
    });
    auto result = backend->execute(Action{Action::Type{text}}, stop);
    stopper.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), AgentError::Cancelled);
    window->read();
    EXPECT_LT(window->typed().size(), text.size());
}

TEST_F(DesktopInputXvfb, AStopEndsAWaitAndAHeldKeyAtOnce) {
    using Clock = std::chrono::steady_clock;
    const auto sleeping = backendOn(display_->name());  // the pauses slept for real
    const Action actions[] = {Action{Action::Wait{3.0}}, Action{Action::HoldKey{"x", 5.0}}};
    for (const Action& action : actions) {
        SCOPED_TRACE(std::string(agent_core::types::action_name(action)));
        agent_core::CancelToken stop;
        Clock::time_point stopped;
        std::thread stopper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            stopped = Clock::now();
            stop.cancel();
        });
        auto result = sleeping->execute(action, stop);
        const auto ended = Clock::now();
        stopper.join();
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().kind(), AgentError::Cancelled);
        EXPECT_LT(ended - stopped, std::chrono::milliseconds(1500));  // it asked for 3 s and 5 s
    }
    EXPECT_EQ(keys(2), (std::vector<std::string>{"+x", "-x"}));  // the held key was let go
}

// One application's agent types (a type action of its desktop connection) while a phone's text
// is typed by the application's own injector: the two connections share the server's keys, and
// each text arrives whole and in order, its Shift, AltGr and spare-key characters included.
TEST(DesktopBackendBesideAPhone, ATypeActionAndAPhonesTextAtOnceArriveWhole) {
    VirtualDisplay display(1440, 900);
    const auto layout = test_support::runProcess({"setxkbmap", "-display", display.name(), "de"});
    ASSERT_EQ(layout.exitCode, 0) << layout.output;
    XTestWindow window(display.name(), 0, 0, 1440, 900);
    const auto agent = backendOn(display.name());
    ASSERT_NE(agent, nullptr);
    platform::X11InputInjector phone(display.name());
    const auto texts = test_support::TwoTypists::texts(800);
    for (int round = 0; round < 10; ++round) {
        window.clear();
        std::atomic<int> ended{0};
        bool agentTyped = false, phoneTyped = false;
        std::thread agentRun([&] {
            agentTyped =
                agent->execute(Action{Action::Type{texts.first}}, agent_core::CancelToken::never()).ok();
            ++ended;
        });
        std::thread phoneInput([&] {
            phoneTyped = phone.typeText(texts.second, platform::Cancellation::none());
            ++ended;
        });
        // The window reads along, as an application's window does, until both have ended.
        const bool both =
            window.waitFor([&](const std::vector<Seen>&) { return ended == 2; }, std::chrono::seconds(240));
        agentRun.join();
        phoneInput.join();
        ASSERT_TRUE(both) << "round " << round << ": the texts were still being typed after 240 s";
        XSync(window.connection(), False);
        window.read();
        const auto [first, second] = test_support::TwoTypists::apart(window.typed());
        EXPECT_TRUE(agentTyped && phoneTyped) << "round " << round;
        EXPECT_EQ(test_support::firstDifference(texts.first, first), "")
            << "round " << round << ", the agent";
        EXPECT_EQ(test_support::firstDifference(texts.second, second), "")
            << "round " << round << ", the phone";
    }
}

TEST(DesktopBackendXvfb, WithoutADisplayOrXTestEveryActionLacksPermission) {
    VirtualDisplay noXTest(800, 600, {"-extension", "XTEST"});
    auto screen = std::make_shared<platform::FakeStillCapturer>();
    for (const std::string& name : {std::string(":999999"), noXTest.name()}) {
        DesktopParts parts = x11_parts(name);
        parts.screen = screen;  // the capture itself is not the question here
        auto backend = DesktopBackend::create(std::move(parts));
        ASSERT_TRUE(backend.ok());
        for (const Action& action : {Action{Action::Screenshot{}}, Action{Action::Wait{0.1}},
                                     Action{Action::LeftClick{{Point{1, 1}, std::nullopt}}},
                                     Action{Action::Type{"x"}}, Action{Action::CursorPosition{}}}) {
            auto result = (*backend)->execute(action, agent_core::CancelToken::never());
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), AgentError(AgentError::BackendError, std::string(kNoInputPermission)));
        }
    }
    auto nothing = DesktopBackend::create(x11_parts(":999999"));
    ASSERT_FALSE(nothing.ok());
    EXPECT_EQ(nothing.error().kind(), AgentError::BackendError);
    EXPECT_EQ(nothing.error().text(), "Cannot open the X display \":999999\".");
}

// A still test pattern: smooth colour ramps with waves over them.
uint32_t pattern(int x, int y, int w, int h) {
    const int r = x * 255 / std::max(w - 1, 1);
    const int g = y * 255 / std::max(h - 1, 1);
    const int b = static_cast<int>(128 + 100 * std::sin(x / 37.0) * std::cos(y / 23.0));
    return (uint32_t(r) << 16) | (uint32_t(g) << 8) | uint32_t(b);
}

// Covers the screen with the pattern from a window of our own.
void paintPattern(Display* x, int w, int h) {
    XSetWindowAttributes attributes{};
    attributes.override_redirect = True;
    Window window = XCreateWindow(x, DefaultRootWindow(x), 0, 0, w, h, 0, CopyFromParent, InputOutput,
                                  CopyFromParent, CWOverrideRedirect, &attributes);
    XMapRaised(x, window);
    XSync(x, False);
    auto* pixels = static_cast<uint32_t*>(std::malloc(size_t(w) * h * 4));
    for (int yy = 0; yy < h; ++yy)
        for (int xx = 0; xx < w; ++xx) pixels[size_t(yy) * w + xx] = pattern(xx, yy, w, h);
    XImage* image = XCreateImage(x, DefaultVisual(x, DefaultScreen(x)), 24, ZPixmap, 0,
                                 reinterpret_cast<char*>(pixels), w, h, 32, 0);
    XPutImage(x, window, DefaultGC(x, DefaultScreen(x)), image, 0, 0, 0, 0, w, h);
    XSync(x, False);
    XDestroyImage(image);  // frees the pixels too
}

std::vector<uint8_t> decodeRgb(const std::string& base64, int& w, int& h) {
    auto jpeg = platform::base64Decode(base64);
    if (!jpeg) return {};
    tjhandle decoder = tjInitDecompress();
    int subsampling = 0, colourspace = 0;
    tjDecompressHeader3(decoder, jpeg->data(), jpeg->size(), &w, &h, &subsampling, &colourspace);
    std::vector<uint8_t> rgb(size_t(w) * h * 3);
    tjDecompress2(decoder, jpeg->data(), jpeg->size(), rgb.data(), w, 0, h, TJPF_RGB, 0);
    tjDestroy(decoder);
    return rgb;
}

TEST(DesktopBackendXvfb, ScreenshotsAreTheScreenAtTheModelSize) {
    struct Case {
        int w, h;
        ModelSize target;
    };
    for (const Case& c : {Case{2880, 1800, {1024, 640}}, Case{3024, 1964, {1024, 665}},
                          Case{1920, 1080, {1024, 576}}, Case{800, 600, {800, 600}}}) {
        VirtualDisplay display(c.w, c.h);
        Display* x = XOpenDisplay(display.name().c_str());
        ASSERT_NE(x, nullptr);
        paintPattern(x, c.w, c.h);
        auto backend = backendOn(display.name());
        ASSERT_NE(backend, nullptr);
        EXPECT_EQ(backend->model_size(), c.target);
        auto shot = backend->capture();
        ASSERT_TRUE(shot.ok()) << shot.error().to_string();
        EXPECT_EQ(shot->width, c.target.width);
        EXPECT_EQ(shot->height, c.target.height);
        int w = 0, h = 0;
        auto rgb = decodeRgb(shot->data, w, h);
        ASSERT_EQ(w, static_cast<int>(c.target.width));
        ASSERT_EQ(h, static_cast<int>(c.target.height));

        // Against the pattern averaged over each target pixel's area.
        double squared = 0;
        const double sx = double(c.w) / w, sy = double(c.h) / h;
        for (int ty = 0; ty < h; ++ty) {
            for (int tx = 0; tx < w; ++tx) {
                double sum[3] = {0, 0, 0};
                int n = 0;
                for (int yy = int(ty * sy); yy < std::max(int((ty + 1) * sy), int(ty * sy) + 1); ++yy)
                    for (int xx = int(tx * sx); xx < std::max(int((tx + 1) * sx), int(tx * sx) + 1); ++xx) {
                        const uint32_t p = pattern(xx, yy, c.w, c.h);
                        sum[0] += (p >> 16) & 0xff;
                        sum[1] += (p >> 8) & 0xff;
                        sum[2] += p & 0xff;
                        ++n;
                    }
                for (int k = 0; k < 3; ++k) {
                    const double d = rgb[(size_t(ty) * w + tx) * 3 + k] - sum[k] / n;
                    squared += d * d;
                }
            }
        }
        const double psnr = 10 * std::log10(255.0 * 255.0 / (squared / (double(w) * h * 3)));
        EXPECT_GT(psnr, 30.0) << c.w << "x" << c.h;
        XCloseDisplay(x);
    }
}

// ---- The app under a point.

class AppWindowsXvfb : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = new VirtualDisplay(1024, 640); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }
    static VirtualDisplay* display_;
};
VirtualDisplay* AppWindowsXvfb::display_ = nullptr;

TEST_F(AppWindowsXvfb, WindowsWithoutAWindowManager) {
    const std::string& name = display_->name();
    auto backend = quietBackendOn(name);
    ASSERT_NE(backend, nullptr);
    ASSERT_EQ(backend->model_size(), (ModelSize{1024, 640}));
    EXPECT_EQ(backend->app_at(Point{500, 300}), std::nullopt);  // the bare desktop

    AppWindow editor(name, 0, 0, 400, 300,
                     {"--class", "Gnome-text-editor", "--app-id", "org.gnome.TextEditor"});
    AppWindow plain(name, 500, 0, 300, 300);
    AppWindow browser(name, 0, 350, 400, 290, {"--class", "firefox"});
    // Above the browser: a transparent window and a desktop window count for nothing.
    AppWindow glass(name, 0, 350, 100, 100, {"--class", "glass", "--transparent"});
    AppWindow desktop(name, 300, 350, 100, 100, {"--class", "desktop", "--desktop"});
    // Our own window over the editor does not count either.
    XTestWindow own(name, 0, 0, 100, 100);

    struct Case {
        Point point;
        std::optional<AppIdentity> app;
    };
    const Case cases[] = {
        {{50, 50}, AppIdentity{"org.gnome.TextEditor", "Gnome-text-editor"}},
        {{399, 299}, AppIdentity{"org.gnome.TextEditor", "Gnome-text-editor"}},
        {{600, 100}, AppIdentity{"process:x_app_window", "x_app_window"}},
        {{50, 400}, AppIdentity{"firefox", "firefox"}},
        {{350, 400}, AppIdentity{"firefox", "firefox"}},
        {{450, 100}, std::nullopt},
        {{5000, 5000}, std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(backend->app_at(c.point), c.app) << c.point.x << "," << c.point.y;
    // Each window is told apart, the two points in the editor's one window alike.
    EXPECT_NE(backend->app_at(Point{50, 50})->window, 0u);
    EXPECT_EQ(backend->app_at(Point{50, 50})->window, backend->app_at(Point{399, 299})->window);
    EXPECT_NE(backend->app_at(Point{50, 400})->window, backend->app_at(Point{50, 50})->window);

    // A full-screen overlay above everything counts only where nothing below it does.
    {
        AppWindow overlay(name, 0, 0, 1024, 640, {"--class", "dimmer", "--override"});
        EXPECT_EQ(backend->app_at(Point{50, 400}), (AppIdentity{"firefox", "firefox"}));
        EXPECT_EQ(backend->app_at(Point{450, 100}), (AppIdentity{"dimmer", "dimmer"}));
    }

    // Without a point: the window with the input focus.
    AppWindow focused(name, 900, 500, 100, 100, {"--class", "kitty", "--focus"});
    EXPECT_EQ(backend->app_at(std::nullopt), (AppIdentity{"kitty", "kitty"}));
}

// With the focus at PointerRoot (no window manager to move it) X sends the keys to the window
// under the pointer: that window's app, and the very window a point in it names; with no focus
// at all, keys go nowhere.
TEST_F(AppWindowsXvfb, KeysGoToTheWindowUnderThePointerWhenTheFocusFollowsIt) {
    const std::string& name = display_->name();
    auto backend = quietBackendOn(name);
    ASSERT_NE(backend, nullptr);
    AppWindow terminal(name, 0, 0, 400, 300, {"--class", "XTerm"});
    AppWindow editor(name, 500, 0, 400, 300,
                     {"--class", "Gnome-text-editor", "--app-id", "org.gnome.TextEditor"});
    Display* x = XOpenDisplay(name.c_str());
    ASSERT_NE(x, nullptr);
    const auto focus_and_point = [&](Window focus, int px, int py) {
        XSetInputFocus(x, focus, RevertToPointerRoot, CurrentTime);
        XWarpPointer(x, None, DefaultRootWindow(x), 0, 0, 0, 0, px, py);
        XSync(x, False);
    };
    struct Case {
        const char* label;
        Window focus;
        Point pointer;
        std::optional<AppIdentity> app;
    };
    const Case cases[] = {
        {"PointerRoot over the terminal", PointerRoot, {100, 100}, AppIdentity{"XTerm", "XTerm"}},
        {"PointerRoot over the editor",
         PointerRoot,
         {600, 100},
         AppIdentity{"org.gnome.TextEditor", "Gnome-text-editor"}},
        {"PointerRoot over the bare desktop", PointerRoot, {500, 500}, std::nullopt},
        {"the root window over the terminal",
         DefaultRootWindow(x),
         {100, 100},
         AppIdentity{"XTerm", "XTerm"}},
        {"no focus", None, {100, 100}, std::nullopt},
    };
    for (const Case& c : cases) {
        focus_and_point(c.focus, c.pointer.x, c.pointer.y);
        const std::optional<AppIdentity> keys = backend->app_at(std::nullopt);
        EXPECT_EQ(keys, c.app) << c.label;
        if (keys && c.app) {
            EXPECT_EQ(keys->window, backend->app_at(c.pointer)->window) << c.label;
        }
    }
    XCloseDisplay(x);
}

// The first look at a window puts the agent's mark on it, once, whichever process looks first;
// every later look, for keys or at a point, finds the same mark, and another window has its own.
// A mark property holding anything else leaves the window without a mark.
TEST_F(AppWindowsXvfb, EachWindowGetsOneMarkAtTheFirstLook) {
    const std::string& name = display_->name();
    AppWindow terminal(name, 0, 0, 400, 300, {"--class", "XTerm", "--focus"});
    AppWindow other(name, 500, 0, 400, 300, {"--class", "XTerm"});

    // Several processes look at once: one puts the mark there, all read that one.
    constexpr int kLookers = 6;
    std::vector<std::pair<pid_t, int>> lookers;
    for (int i = 0; i < kLookers; ++i) {
        int out[2];
        ASSERT_EQ(pipe(out), 0);
        const pid_t pid = fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            close(out[0]);
            const auto app = platform::X11AppWindows(name).frontmost();
            const std::string said = app ? app->mark + (app->newlyMarked ? " new" : " old") : "none";
            const bool written = write(out[1], said.data(), said.size()) == static_cast<ssize_t>(said.size());
            _exit(written ? 0 : 1);
        }
        close(out[1]);
        lookers.emplace_back(pid, out[0]);
    }
    std::set<std::string> marks;
    int made = 0;
    for (const auto& [pid, out] : lookers) {
        std::string said;
        char buffer[64];
        for (ssize_t n; (n = read(out, buffer, sizeof buffer)) > 0;) said.append(buffer, static_cast<std::size_t>(n));
        close(out);
        int status = 0;
        ASSERT_EQ(waitpid(pid, &status, 0), pid);
        ASSERT_EQ(said.size(), 36u) << said;
        marks.insert(said.substr(0, 32));
        made += said.ends_with(" new") ? 1 : 0;
    }
    ASSERT_EQ(marks.size(), 1u);
    EXPECT_EQ(made, 1);
    const std::string mark = *marks.begin();
    EXPECT_EQ(mark.find_first_not_of("0123456789abcdef"), std::string::npos) << mark;

    platform::X11AppWindows windows(name);
    const auto at_point = windows.appAt(100, 100);
    ASSERT_TRUE(at_point);
    EXPECT_EQ(at_point->mark, mark);
    EXPECT_FALSE(at_point->newlyMarked);
    const auto beside = windows.appAt(600, 100);
    ASSERT_TRUE(beside);
    EXPECT_TRUE(beside->newlyMarked);
    EXPECT_EQ(beside->mark.size(), 32u);
    EXPECT_NE(beside->mark, mark);

    // Something else in the mark's place: no mark, and it is left as it is.
    Display* x = XOpenDisplay(name.c_str());
    ASSERT_NE(x, nullptr);
    const std::string forged = "not a mark";
    XChangeProperty(x, static_cast<Window>(beside->window), XInternAtom(x, "_VELMORA_WINDOW_MARK", False), XA_STRING,
                    8, PropModeReplace, reinterpret_cast<const unsigned char*>(forged.data()),
                    static_cast<int>(forged.size()));
    XSync(x, False);
    XCloseDisplay(x);
    const auto unmarked = windows.appAt(600, 100);
    ASSERT_TRUE(unmarked);
    EXPECT_EQ(unmarked->mark, "");
    EXPECT_FALSE(unmarked->newlyMarked);
}

TEST_F(AppWindowsXvfb, NamesThatAreNotUtf8AreDecodedForTheModel) {
    const std::string& name = display_->name();
    auto backend = quietBackendOn(name);
    ASSERT_NE(backend, nullptr);
    // A process name is the raw bytes of the name its program was started by.
    test_support::TempDir dir;
    const auto renamed = dir.path() / "win\xff\xfe";
    std::filesystem::create_symlink(X_APP_WINDOW, renamed);

    AppWindow latin1(name, 0, 0, 300, 300, {"--class", "Caf\xe9"});
    AppWindow badId(name, 350, 0, 300, 300, {"--class", "Notes", "--app-id", "org.notes.\xc3"});
    AppWindow nameless(name, 0, 350, 300, 250, {}, renamed.string());
    const std::pair<Point, AppIdentity> cases[] = {
        {{50, 50}, {"Caf\u00e9", "Caf\u00e9"}},                       // WM_CLASS is Latin-1
        {{400, 50}, {"org.notes.\ufffd", "Notes"}},                   // the app id lossily
        {{50, 400}, {"process:win\ufffd\ufffd", "win\ufffd\ufffd"}},  // the process name lossily
    };
    for (const auto& [point, app] : cases) {
        const auto seen = backend->app_at(point);
        ASSERT_TRUE(seen.has_value()) << point.x << "," << point.y;
        EXPECT_EQ(*seen, app);
    }
}

TEST(AppWindowsOpenbox, TheStackingListAndTheActiveWindow) {
    if (!test_support::haveProgram("openbox")) GTEST_SKIP() << "openbox is not installed";
    VirtualDisplay display(1024, 640);
    const std::string& name = display.name();
    test_support::TempDir home;
    test_support::BackgroundProcess wm({"openbox", "--sm-disable"},
                                       {{"DISPLAY", name}, {"HOME", home.path().string()}});
    // Openbox runs once its check window names itself.
    Display* x = XOpenDisplay(name.c_str());
    ASSERT_NE(x, nullptr);
    const Atom check = XInternAtom(x, "_NET_SUPPORTING_WM_CHECK", False);
    const bool managed = test_support::waitUntil(
        [&] {
            Atom type;
            int format;
            unsigned long count, after;
            unsigned char* data = nullptr;
            bool found = XGetWindowProperty(x, DefaultRootWindow(x), check, 0, 1, False, XA_WINDOW, &type,
                                            &format, &count, &after, &data) == Success &&
                         count == 1;
            if (data) XFree(data);
            return found;
        },
        std::chrono::seconds(20));
    XCloseDisplay(x);
    ASSERT_TRUE(managed);

    auto backend = quietBackendOn(name);
    ASSERT_NE(backend, nullptr);
    AppWindow below(name, 100, 100, 600, 400, {"--class", "Thunar"});
    AppWindow above(name, 300, 200, 600, 400, {"--class", "kitty"});
    // The window manager activates the newest window.
    EXPECT_TRUE(test_support::waitUntil(
        [&] {
            return backend->app_at(std::nullopt) == AppIdentity{"kitty", "kitty"};
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(backend->app_at(Point{500, 400}), (AppIdentity{"kitty", "kitty"}));
    EXPECT_EQ(backend->app_at(Point{150, 150}), (AppIdentity{"Thunar", "Thunar"}));
    EXPECT_EQ(backend->app_at(Point{1000, 20}), std::nullopt);
}

}  // namespace
}  // namespace agent_backend_desktop
