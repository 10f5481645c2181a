// Tile actions performed for real: media keys reaching a window on Xvfb, shortcut scripts,
// system controls through stand-in programs on PATH, and an application that is not installed.

#include <gtest/gtest.h>

#include "app/host/action_executor.h"
#include "platform/fake/fake_log_sink.h"
#include "platform/linux/linux_system_actions.h"
#include "platform/linux/x11_input_injector.h"

#include "tests/host/x_test_window.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
#include "tests/support/wait.h"

#include <X11/XF86keysym.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <optional>
#include <thread>

namespace {

using host::ActionExecutor;
using kit::TileAction;
using test_support::readFile;
using test_support::TempDir;
using test_support::waitUntil;
using test_support::writeFile;
using test_support::writeScript;
namespace fs = std::filesystem;

// Sets an environment variable for one scope.
class ScopedEnv {
public:
    // The old value is copied before setenv runs, because the pointer getenv returned may not
    // survive the change.
    ScopedEnv(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        setenv(name, value.c_str(), 1);
    }
    // A variable that was not set before is removed again, not left behind as an empty one.
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the tests pass string
    // literals.
    const char* name_;
    // Empty means the variable was not set, which is different from being set to "".
    std::optional<std::string> old_;
};

// Runs the executor on the real Linux classes, aimed at a display that the tests expect not to
// open. Shortcuts and programs need no display; the test that needs a working one builds its own
// executor.
class RealActions : public ::testing::Test {
protected:
    // The text the phone receives for the action's failure; empty when it succeeded.
    std::string outcome(ActionExecutor& executor, const TileAction& action) {
        try {
            executor.perform(action);
            return {};
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // Has to come before `shortcuts`, whose initialiser takes its path from it.
    TempDir folder;
    fs::path shortcuts = folder / "shortcuts";
    std::shared_ptr<platform::LinuxSystemActions> system =
        std::make_shared<platform::LinuxSystemActions>(":65004");
    // One second is enough for the quick scripts and keeps the wait for the hanging one short.
    ActionExecutor executor{system, std::make_shared<platform::X11InputInjector>(":65004"), shortcuts,
                            std::chrono::seconds(1)};
};

TEST_F(RealActions, ShortcutsAreJudgedByTheirExitStatusOnceTheyHaveEnded) {
    fs::create_directories(shortcuts);
    // "$0" is the path the script was started by, so the marker file lands next to the script.
    writeScript(shortcuts / "Morning routine", "touch \"$0.done\"\n");
    writeScript(shortcuts / "fails", "exit 1\n");
    // exec puts sleep in the place of the shell, so the process that was started is the one to
    // stop and no child outlives it.
    writeScript(shortcuts / "hangs", "exec sleep 600\n");
    // A working script one level above the folder: if the "../outside" name got through, its
    // marker would give it away.
    writeScript(folder / "outside", "touch \"$0.done\"\n");

    EXPECT_EQ(outcome(executor, TileAction::RunShortcut{"Morning routine"}), "");
    EXPECT_TRUE(fs::exists(shortcuts / "Morning routine.done"));  // it had finished
    EXPECT_EQ(outcome(executor, TileAction::RunShortcut{"fails"}), "shortcutFailed(1)");
    // It never ends by itself: the time-out stops it, and the shortcut failed.
    EXPECT_EQ(outcome(executor, TileAction::RunShortcut{"hangs"}), "shortcutFailed(137)");
    // A script that does not exist never ran and has no status, so the system's reason is
    // reported, not shortcutFailed.
    EXPECT_EQ(outcome(executor, TileAction::RunShortcut{"missing"}),
              "No such file or directory (os error 2)");
    EXPECT_EQ(
        outcome(executor, TileAction::RunShortcut{"../outside"}),
        "\"../outside\" is not a shortcut name: it may not contain \"/\" or start with \".\" or \"-\".");
    EXPECT_FALSE(fs::exists(folder / "outside.done"));
}

TEST_F(RealActions, SystemControlsRunTheirPrograms) {
    const fs::path bin = folder / "bin";
    fs::create_directories(bin);
    // Each stand-in records the arguments it was given.
    for (const char* name : {"systemctl", "loginctl", "xdg-screensaver"})
        writeScript(bin / name, "printf '%s\\n' \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.args\"\n");
    ScopedEnv path("PATH", bin.string() + ":" + std::getenv("PATH"));

    EXPECT_EQ(outcome(executor, TileAction::SystemControl{kit::SystemControl::lock}), "");
    EXPECT_EQ(readFile(bin / "loginctl.args"), "lock-session\n");
    EXPECT_EQ(outcome(executor, TileAction::SystemControl{kit::SystemControl::screensaver}), "");
    EXPECT_EQ(readFile(bin / "xdg-screensaver.args"), "activate\n");
    // Sleep is not waited for.
    EXPECT_EQ(outcome(executor, TileAction::SystemControl{kit::SystemControl::sleep}), "");
    ASSERT_TRUE(waitUntil([&] { return fs::exists(bin / "systemctl.args"); }));
    EXPECT_EQ(readFile(bin / "systemctl.args"), "suspend\n");

    EXPECT_EQ(outcome(executor, TileAction::SystemControl{kit::SystemControl::missionControl}),
              "unsupported");
    // From here locking fails. What the program prints to its error output does not reach the
    // message, which holds only the command and its status.
    writeScript(bin / "loginctl", "echo 'No session.' >&2\nexit 1\n");
    EXPECT_EQ(outcome(executor, TileAction::SystemControl{kit::SystemControl::lock}),
              "\"loginctl lock-session\" ended with status 1.");
    // Showing the desktop needs the X display itself, not a program on PATH, so the display that
    // cannot be opened is the reason given.
    EXPECT_EQ(outcome(executor, TileAction::SystemControl{kit::SystemControl::showDesktop}),
              "Cannot open the X display \":65004\".");
}

TEST_F(RealActions, AnApplicationThatIsNotInstalledIsNamed) {
    // Both search variables lead to this empty folder, so the applications installed on the
    // machine running the test play no part.
    fs::create_directories(folder / "share/applications");
    ScopedEnv dirs("XDG_DATA_DIRS", (folder / "share").string());
    ScopedEnv home("XDG_DATA_HOME", (folder / "share").string());
    EXPECT_EQ(outcome(executor, TileAction::LaunchApp{"org.example.Nowhere"}),
              "appNotFound(\"org.example.Nowhere\")");
}

TEST_F(RealActions, AMediaKeyWithoutADisplayIsAFailure) {
    auto sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped(sink);
    EXPECT_EQ(outcome(executor, TileAction::MediaKey{kit::MediaKey::playPause}),
              "The key could not be posted to the display.");
    // The phone gets one general sentence; the log must hold something about the failure too,
    // under "input".
    EXPECT_FALSE(sink->messages("input").empty());
}

TEST(MediaKeysOnXvfb, ArriveAsTheirXF86Keys) {
    test_support::VirtualDisplay display(320, 240);
    test_support::XTestWindow window(display.name(), 0, 0, 320, 240);
    TempDir folder;
    ActionExecutor executor(std::make_shared<platform::LinuxSystemActions>(display.name()),
                            std::make_shared<platform::X11InputInjector>(display.name()), folder.path());
    // perform() is called directly here: an exception would end the test as a failure.
    for (kit::MediaKey key : kit::allMediaKeys) executor.perform(TileAction::MediaKey{key});
    // Key events reach the window some time after they were posted. Each key is pressed before it
    // is released, so once all the releases are in, the presses are too.
    ASSERT_TRUE(window.waitFor(
        [&](const auto&) { return window.of(KeyRelease).size() >= kit::allMediaKeys.size(); }));
    std::vector<KeySym> pressed, released;
    for (const auto& s : window.of(KeyPress)) pressed.push_back(s.keysym);
    for (const auto& s : window.of(KeyRelease)) released.push_back(s.keysym);
    // Listed in the order of allMediaKeys, as the comparison covers order and number as well as
    // the keys.
    const std::vector<KeySym> expected = {XF86XK_AudioPlay,        XF86XK_AudioNext,        XF86XK_AudioPrev,
                                          XF86XK_AudioRaiseVolume, XF86XK_AudioLowerVolume, XF86XK_AudioMute,
                                          XF86XK_MonBrightnessUp,  XF86XK_MonBrightnessDown};
    EXPECT_EQ(pressed, expected);
    EXPECT_EQ(released, expected);
}

}  // namespace
