// The real "velmora" executable on a private Xvfb display, as a user meets its tray item: with an
// XEmbed tray (trayer) a click on the icon opens the 300-px panel under it, a second one closes
// it, and the icon's menu quits; with a StatusNotifier watcher on a private session bus the
// host's Activate call opens the panel at the top right and the exported menu's "Quit Velmora"
// quits; with no tray at all the panel is an ordinary window from the start, even while the login
// shell hangs, and a tray that turns up later gets the icon. Every quit ends the process with
// status 0, and a quit with the set-up window open leaves set-up unfinished. Without a session
// bus none is started, and no child of the application holds the model API key.

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

namespace {

using namespace std::chrono_literals;

constexpr int kScreenWidth = 1280;
constexpr int kScreenHeight = 800;

struct Geometry {
    int x = 0, y = 0, width = 0, height = 0;
};

// Whether the application starts with a session bus address of the test's (none listens there
// unless the test starts a bus), or with no address at all, as in a session without a bus.
enum class BusAddress { given, none };

// The tray application with its data, settings, running-copy registry and output (`name`.out)
// under `dir`, on `display`; `env` adds to its environment (the session bus, HOME).
test_support::BackgroundProcess startVelmora(const test_support::TempDir& dir, const std::string& display,
                                             std::map<std::string, std::string> env,
                                             const std::string& name = "velmora",
                                             BusAddress bus = BusAddress::given) {
    std::filesystem::create_directories(dir / "runtime");
    std::filesystem::permissions(dir / "runtime", std::filesystem::perms::owner_all);
    env.emplace("DISPLAY", display);
    // The test process itself runs Qt offscreen; the application must meet the X display.
    env["QT_QPA_PLATFORM"] = "xcb";
    env.emplace("XDG_DATA_HOME", (dir / "data").string());
    env.emplace("XDG_CONFIG_HOME", (dir / "config").string());
    // Only this test's copies are seen as other running copies.
    env.emplace("XDG_RUNTIME_DIR", (dir / "runtime").string());
    if (bus == BusAddress::given)
        env.emplace("DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir / "no-bus").string());
    env.emplace("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (dir / "no-system-bus").string());
    env["VELMORA_TEST_OUTPUT"] = (dir / (name + ".out")).string();
    const std::string unset = bus == BusAddress::none ? "unset DBUS_SESSION_BUS_ADDRESS; " : "";
    // A relay on 127.0.0.1 that nobody answers: nothing leaves this machine.
    return test_support::BackgroundProcess(
        {"sh", "-c", unset + "exec \"$0\" \"$@\" >\"$VELMORA_TEST_OUTPUT\" 2>&1", VELMORA_APP, "--relay",
         "ws://127.0.0.1:9/ws"},
        env);
}

std::string xdotool(const std::string& display, std::vector<std::string> arguments) {
    arguments.insert(arguments.begin(), "xdotool");
    return test_support::runProcess(arguments, {{"DISPLAY", display}}, 20s).output;
}

std::vector<std::string> words(const std::string& text) {
    std::istringstream in(text);
    std::vector<std::string> found;
    for (std::string word; in >> word;) found.push_back(word);
    return found;
}

// The windows `xdotool search` found: the numbers among what it printed, not its complaints (a
// window that went away while it looked makes Xlib print an error).
std::vector<std::string> windowIds(const std::string& searched) {
    std::vector<std::string> ids = words(searched);
    std::erase_if(ids, [](const std::string& word) {
        return word.find_first_not_of("0123456789") != std::string::npos;
    });
    return ids;
}

std::optional<Geometry> geometry(const std::string& display, const std::string& window) {
    const auto info =
        test_support::runProcess({"xwininfo", "-id", window}, {{"DISPLAY", display}}, 20s).output;
    Geometry g;
    int found = 0;
    std::istringstream lines(info);
    for (std::string line; std::getline(lines, line);) {
        const auto value = [&](const char* key, int& into) {
            const auto at = line.find(key);
            if (at == std::string::npos) return;
            into = std::stoi(line.substr(at + std::string(key).size()));
            ++found;
        };
        value("Absolute upper-left X:", g.x);
        value("Absolute upper-left Y:", g.y);
        value("Width:", g.width);
        value("Height:", g.height);
    }
    if (found != 4) return std::nullopt;
    return g;
}

bool overrideRedirect(const std::string& display, const std::string& window) {
    const auto info =
        test_support::runProcess({"xwininfo", "-id", window}, {{"DISPLAY", display}}, 20s).output;
    return info.find("Override Redirect State: yes") != std::string::npos;
}

// The application's visible windows, with their geometry.
std::vector<std::pair<std::string, Geometry>> visibleWindows(const std::string& display) {
    std::vector<std::pair<std::string, Geometry>> windows;
    for (const auto& id : windowIds(xdotool(display, {"search", "--onlyvisible", "--class", "^velmora$"}))) {
        if (const auto g = geometry(display, id)) windows.emplace_back(id, *g);
    }
    return windows;
}

// The open panel: the visible window titled "Velmora" that is 300 px wide.
std::optional<std::pair<std::string, Geometry>> openPanel(const std::string& display) {
    for (const auto& id : windowIds(xdotool(display, {"search", "--onlyvisible", "--name", "^Velmora$"}))) {
        if (const auto g = geometry(display, id); g && g->width == 300) return std::make_pair(id, *g);
    }
    return std::nullopt;
}

// The icon: the application's one small window, inside a tray (none after 60 s).
std::optional<std::pair<std::string, Geometry>> waitForIcon(const std::string& display) {
    std::optional<std::pair<std::string, Geometry>> icon;
    test_support::waitUntil(
        [&] {
            for (const auto& window : visibleWindows(display))
                if (window.second.width < 64 && window.second.height < 64) icon = window;
            return icon.has_value();
        },
        60s);
    return icon;
}

// Clicks the middle of the icon with `button`.
void clickIcon(const std::string& display, const std::pair<std::string, Geometry>& icon,
               const char* button = "1") {
    xdotool(display, {"mousemove", "--window", icon.first, std::to_string(icon.second.width / 2),
                      std::to_string(icon.second.height / 2), "click", button});
}

std::string output(const test_support::TempDir& dir, const std::string& name = "velmora") {
    return test_support::readFile(dir / (name + ".out"));
}

// A Python 3 with GObject introspection (Debian's python3-gi), for the StatusNotifier host.
std::optional<std::string> pythonWithGio() {
    for (const char* python : {"/usr/bin/python3", "python3"}) {
        if (test_support::runProcess({python, "-c", "from gi.repository import Gio"}, {}, 20s).exitCode == 0)
            return std::string(python);
    }
    return std::nullopt;
}

// Whether the set-up window is on the screen of `display` now.
bool setUpWindowShown(const std::string& display) {
    return !windowIds(xdotool(display, {"search", "--onlyvisible", "--name", "^Set Up Velmora$"})).empty();
}

// The processes (id and command line) whose environment holds `text` in one of its variables.
std::vector<std::string> processesWhoseEnvironmentHolds(const std::string& text) {
    std::vector<std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream environment(entry.path() / "environ", std::ios::binary);
        std::string variable;
        bool holds = false;
        while (!holds && std::getline(environment, variable, '\0'))
            holds = variable.find(text) != std::string::npos;
        if (!holds) continue;
        std::ifstream commandLine(entry.path() / "cmdline", std::ios::binary);
        std::string command((std::istreambuf_iterator<char>(commandLine)), std::istreambuf_iterator<char>());
        std::replace(command.begin(), command.end(), '\0', ' ');
        found.push_back(pid + " " + command);
    }
    return found;
}

std::optional<std::string> missing(std::initializer_list<const char*> programs) {
    for (const char* program : programs)
        if (!test_support::haveProgram(program)) return std::string(program);
    return std::nullopt;
}

TEST(VelmoraTray, AClickOnTheXEmbedIconOpensThePanelUnderItAndItsMenuQuits) {
    if (const auto m = missing({"Xvfb", "trayer", "xdotool", "xwininfo"}))
        GTEST_SKIP() << *m << " is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kScreenWidth, kScreenHeight);
    // A panel along the top edge with a system tray, as many desktops have.
    test_support::BackgroundProcess trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                            "pixel", "--width", "120", "--height", "24"},
                                           {{"DISPLAY", display.name()}});
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            return !windowIds(xdotool(display.name(), {"search", "--onlyvisible", "--class", "trayer"}))
                        .empty();
        },
        30s));

    auto app = startVelmora(dir, display.name(), {});
    const auto icon = waitForIcon(display.name());
    ASSERT_TRUE(icon) << output(dir);
    EXPECT_FALSE(openPanel(display.name())) << "the panel waits for a click";
    EXPECT_LT(icon->second.y, 24);

    clickIcon(display.name(), *icon);
    std::optional<std::pair<std::string, Geometry>> panel;
    ASSERT_TRUE(test_support::waitUntil([&] { return (panel = openPanel(display.name())).has_value(); }, 30s))
        << output(dir);
    // A frameless popup just under the icon, on the screen.
    EXPECT_TRUE(overrideRedirect(display.name(), panel->first));
    EXPECT_GE(panel->second.y, icon->second.y + icon->second.height);
    EXPECT_LE(panel->second.y, icon->second.y + icon->second.height + 8);
    EXPECT_LE(panel->second.x, icon->second.x);
    EXPECT_GE(panel->second.x + panel->second.width, icon->second.x + icon->second.width);
    EXPECT_LE(panel->second.x + panel->second.width, kScreenWidth);

    // A second click on the icon closes the panel, and it stays closed.
    clickIcon(display.name(), *icon);
    ASSERT_TRUE(test_support::waitUntil([&] { return !openPanel(display.name()); }, 30s));
    std::this_thread::sleep_for(1s);
    EXPECT_FALSE(openPanel(display.name()));
    // Escape closes it too; the icon's menu (right click) then offers the way out.
    clickIcon(display.name(), *icon);
    ASSERT_TRUE(test_support::waitUntil([&] { return openPanel(display.name()).has_value(); }, 30s));
    xdotool(display.name(), {"key", "Escape"});
    ASSERT_TRUE(test_support::waitUntil([&] { return !openPanel(display.name()); }, 30s));
    clickIcon(display.name(), *icon, "3");
    std::optional<std::pair<std::string, Geometry>> menu;
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            for (const auto& window : visibleWindows(display.name()))
                if (window.first != icon->first && window.second.width >= 64 &&
                    overrideRedirect(display.name(), window.first))
                    menu = window;
            return menu.has_value();
        },
        30s));
    // Two entries, "Open Velmora" above "Quit Velmora": the lower one quits.
    xdotool(display.name(), {"mousemove", "--window", menu->first, std::to_string(menu->second.width / 3),
                             std::to_string(menu->second.height * 3 / 4), "click", "1"});
    EXPECT_EQ(app.waitForExit(30s), 0) << output(dir);
    EXPECT_NE(output(dir).find("Stopping."), std::string::npos) << output(dir);
}

TEST(VelmoraTray, AStatusNotifierHostActivatesTheItemToOpenThePanelAndItsMenuQuits) {
    if (const auto m = missing({"Xvfb", "dbus-run-session", "xdotool", "xwininfo"}))
        GTEST_SKIP() << *m << " is not installed";
    const auto python = pythonWithGio();
    if (!python) GTEST_SKIP() << "python3-gi is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kScreenWidth, kScreenHeight);
    // A private session bus that starts no services of its own (no keyring, no notifications).
    std::filesystem::create_directories(dir / "bus");
    std::ofstream(dir / "bus.conf")
        << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\" "
           "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
           "<busconfig><type>session</type><listen>unix:dir="
        << (dir / "bus").string()
        << "</listen><auth>EXTERNAL</auth><policy context=\"default\"><allow send_destination=\"*\" "
           "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
    const std::string script = std::string(VELMORA_SOURCE_DIR) + "/tests/shell/status_notifier.py";
    test_support::BackgroundProcess watcher(
        {"dbus-run-session", "--config-file=" + (dir / "bus.conf").string(), "--", *python, script, "watch",
         (dir / "bus-address").string(), (dir / "items").string()});
    ASSERT_TRUE(test_support::waitUntil([&] { return std::filesystem::exists(dir / "bus-address"); }, 30s));
    const auto address = test_support::readFile(dir / "bus-address");
    const auto host = [&](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), {*python, script});
        return test_support::runProcess(arguments, {{"DBUS_SESSION_BUS_ADDRESS", address}}, 30s);
    };

    auto app = startVelmora(dir, display.name(), {{"DBUS_SESSION_BUS_ADDRESS", address}});
    std::string item;
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            if (!std::filesystem::exists(dir / "items")) return false;
            const auto registered = words(test_support::readFile(dir / "items"));
            if (!registered.empty()) item = registered.front();
            return !item.empty();
        },
        60s))
        << output(dir);
    EXPECT_EQ(host({"title", item}).output, "Velmora\n");
    EXPECT_FALSE(openPanel(display.name())) << "the panel waits for the host";

    const auto activated = host({"activate", item});
    ASSERT_EQ(activated.exitCode, 0) << activated.output;
    std::optional<std::pair<std::string, Geometry>> panel;
    ASSERT_TRUE(test_support::waitUntil([&] { return (panel = openPanel(display.name())).has_value(); }, 30s))
        << output(dir);
    // The item's place on the screen is unknown: the panel opens at the top right.
    EXPECT_TRUE(overrideRedirect(display.name(), panel->first));
    EXPECT_EQ(panel->second.x + panel->second.width, kScreenWidth);
    EXPECT_EQ(panel->second.y, 0);

    const auto clicked = host({"click", item, "Quit Velmora"});
    ASSERT_EQ(clicked.exitCode, 0) << clicked.output;
    EXPECT_EQ(app.waitForExit(30s), 0) << output(dir);
}

TEST(VelmoraTray,
     WithNoTrayThePanelIsAWindowFromTheStartEvenWhileTheLoginShellHangsAndALaterTrayGetsTheIcon) {
    if (const auto m = missing({"Xvfb", "xdotool", "xwininfo"})) GTEST_SKIP() << *m << " is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kScreenWidth, kScreenHeight);
    // Whatever the owner's shell, its start-up files hang far beyond the limit.
    const auto home = dir / "home";
    std::filesystem::create_directories(home);
    for (const char* file :
         {".bash_profile", ".bash_login", ".profile", ".bashrc", ".zshenv", ".zprofile", ".zshrc"})
        std::ofstream(home / file) << "touch \"$HOME/shell-started\"; sleep 300\n";

    auto app = startVelmora(dir, display.name(), {{"HOME", home.string()}});
    std::optional<std::pair<std::string, Geometry>> panel;
    // Far less than the shell's sleep: start-up stopped waiting for it.
    ASSERT_TRUE(
        test_support::waitUntil([&] { return (panel = openPanel(display.name())).has_value(); }, 120s))
        << output(dir);
    EXPECT_TRUE(std::filesystem::exists(home / "shell-started")) << "the login shell was asked";
    EXPECT_FALSE(overrideRedirect(display.name(), panel->first)) << "an ordinary window";
    // Set-up was never finished: onboarding opens beside it, on a later turn of the loop.
    EXPECT_TRUE(test_support::waitUntil(
        [&] {
            return !windowIds(
                        xdotool(display.name(), {"search", "--onlyvisible", "--name", "^Set Up Velmora$"}))
                        .empty();
        },
        60s));

    // A tray that turns up later (a desktop panel starting after the application) gets the icon,
    // and the icon hides and shows the window.
    if (test_support::haveProgram("trayer")) {
        test_support::BackgroundProcess trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype",
                                                "pixel", "--width", "120", "--height", "24"},
                                               {{"DISPLAY", display.name()}});
        const auto icon = waitForIcon(display.name());
        ASSERT_TRUE(icon) << output(dir);
        clickIcon(display.name(), *icon);
        ASSERT_TRUE(test_support::waitUntil([&] { return !openPanel(display.name()); }, 30s));
        clickIcon(display.name(), *icon);
        ASSERT_TRUE(test_support::waitUntil([&] { return openPanel(display.name()).has_value(); }, 30s));
    }

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.waitForExit(30s), 0) << output(dir);
}

TEST(VelmoraTray, ASecondCopyAsksTheFirstToQuitAndTakesOver) {
    if (const auto m = missing({"Xvfb", "xdotool", "xwininfo"})) GTEST_SKIP() << *m << " is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kScreenWidth, kScreenHeight);
    auto first = startVelmora(dir, display.name(), {}, "first");
    ASSERT_TRUE(test_support::waitUntil([&] { return openPanel(display.name()).has_value(); }, 120s))
        << output(dir, "first");

    auto second = startVelmora(dir, display.name(), {}, "second");
    // The first copy quits as asked, as from its own menu; the second one's model starts after.
    EXPECT_EQ(first.waitForExit(30s), 0) << output(dir, "first");
    ASSERT_TRUE(test_support::waitUntil(
        [&] { return output(dir, "second").find("Relay: ws://127.0.0.1:9/ws") != std::string::npos; }, 120s))
        << output(dir, "second");
    ASSERT_TRUE(test_support::waitUntil([&] { return openPanel(display.name()).has_value(); }, 60s));
    EXPECT_TRUE(second.running());
    // Ctrl-C in the terminal it was started from.
    ASSERT_EQ(::kill(second.pid(), SIGINT), 0);
    EXPECT_EQ(second.waitForExit(30s), 0) << output(dir, "second");
}

TEST(VelmoraTray, QuittingWhileTheSetUpWindowIsOpenLeavesSetUpUnfinished) {
    if (const auto m = missing({"Xvfb", "xdotool", "xwininfo"})) GTEST_SKIP() << *m << " is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kScreenWidth, kScreenHeight);
    const auto settings = dir / "config" / "Halcyrine" / "settings.json";
    // SIGTERM, then Ctrl-C's SIGINT, with both permissions granted (as on X11 nearly always):
    // each quit closes every window first, and the next start still opens set-up.
    for (const char* quit : {"SIGTERM", "SIGINT"}) {
        SCOPED_TRACE(quit);
        auto app = startVelmora(dir, display.name(), {});
        ASSERT_TRUE(test_support::waitUntil([&] { return setUpWindowShown(display.name()); }, 120s))
            << output(dir);
        ASSERT_EQ(::kill(app.pid(), std::string(quit) == "SIGTERM" ? SIGTERM : SIGINT), 0);
        EXPECT_EQ(app.waitForExit(30s), 0) << output(dir);
        const std::string stored = std::filesystem::exists(settings) ? test_support::readFile(settings) : "";
        EXPECT_EQ(stored.find("onboardingCompleted"), std::string::npos) << stored;
    }
}

// A quit asked for while the application still waits for the login shell's PATH (start-up files
// that hang) is carried out once it can be: the application ends as from a quit, and the login
// shell and what its start-up files started are ended with it, not left running.
TEST(VelmoraTray, AQuitWhileTheLoginShellIsReadEndsTheShellAndTheApplicationCleanly) {
    if (!test_support::haveProgram("Xvfb")) GTEST_SKIP() << "Xvfb is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kScreenWidth, kScreenHeight);
    const auto home = dir / "home";
    std::filesystem::create_directories(home);
    for (const char* quit : {"SIGTERM", "SIGINT"}) {
        SCOPED_TRACE(quit);
        std::filesystem::remove(home / "shell-group");
        // Whatever the owner's shell, its start-up files say its process group and then hang.
        for (const char* file :
             {".bash_profile", ".bash_login", ".profile", ".bashrc", ".zshenv", ".zprofile", ".zshrc"})
            std::ofstream(home / file) << "ps -o pgid= -p $$ > \"$HOME/shell-group.new\"; "
                                          "mv \"$HOME/shell-group.new\" \"$HOME/shell-group\"; sleep 300\n";
        auto app = startVelmora(dir, display.name(), {{"HOME", home.string()}});
        ASSERT_TRUE(
            test_support::waitUntil([&] { return std::filesystem::exists(home / "shell-group"); }, 60s))
            << output(dir);
        const pid_t group = std::stoi(test_support::readFile(home / "shell-group"));
        ASSERT_GT(group, 1);
        ASSERT_EQ(::kill(app.pid(), std::string(quit) == "SIGTERM" ? SIGTERM : SIGINT), 0);
        EXPECT_EQ(app.waitForExit(30s), 0) << output(dir);
        EXPECT_TRUE(test_support::waitUntil([&] { return test_support::runningInGroup(group).empty(); }, 10s))
            << "still running in the login shell's process group: "
            << ::testing::PrintToString(test_support::runningInGroup(group));
    }
}

TEST(VelmoraTray, WithoutASessionBusNoneIsStartedAndNoChildHoldsTheModelKey) {
    if (const auto m = missing({"Xvfb", "xdotool", "xwininfo"})) GTEST_SKIP() << *m << " is not installed";
    test_support::TempDir dir;
    test_support::VirtualDisplay display(kScreenWidth, kScreenHeight);
    // A key no other process holds: whoever has it got it from this application.
    const std::string key = "sk-ant-test-" + std::to_string(::getpid()) + "-" +
                            std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
    auto app = startVelmora(dir, display.name(), {{"ANTHROPIC_API_KEY", key}}, "velmora", BusAddress::none);
    // The tray, its panel and the set-up window have all been made: whatever looks for a bus has.
    ASSERT_TRUE(test_support::waitUntil([&] { return openPanel(display.name()).has_value(); }, 120s))
        << output(dir);
    ASSERT_TRUE(test_support::waitUntil([&] { return setUpWindowShown(display.name()); }, 60s))
        << output(dir);

    const auto holders = processesWhoseEnvironmentHolds(key);
    ASSERT_EQ(holders.size(), 1u) << ::testing::PrintToString(holders);
    EXPECT_EQ(holders[0].rfind(std::to_string(app.pid()) + " ", 0), 0u) << holders[0];
    // No bus of its own either: dbus-launch would have carried this test's runtime folder.
    for (const auto& process : processesWhoseEnvironmentHolds((dir / "runtime").string()))
        EXPECT_EQ(process.find("dbus"), std::string::npos) << process;

    ASSERT_EQ(::kill(app.pid(), SIGTERM), 0);
    EXPECT_EQ(app.waitForExit(30s), 0) << output(dir);
    EXPECT_EQ(processesWhoseEnvironmentHolds(key), std::vector<std::string>{});
}

}  // namespace
