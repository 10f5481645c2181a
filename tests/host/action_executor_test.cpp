// What the action executor asks of the desktop for each tile action, and what the phone hears
// back, against the fake system actions and input injector.

#include <gtest/gtest.h>

#include "app/host/action_executor.h"
#include "platform/fake/fake_input_injector.h"
#include "platform/fake/fake_system_actions.h"
#include "tests/support/temp_dir.h"

#include <X11/XF86keysym.h>

#include <cstdlib>
#include <filesystem>

namespace {

using host::ActionError;
using host::ActionExecutor;
using kit::TileAction;
using Call = platform::FakeSystemActions::Call;

// gtest builds a new fixture object for each test, so the calls and events recorded by the fakes
// never carry over. The fixture shares ownership of both fakes with the executor: a test sets up
// their answers before an action and reads what they recorded after it.
class ActionExecutorTest : public ::testing::Test {
protected:
    // The text the phone receives for the action's failure; empty when it succeeded.
    std::string outcome(const TileAction& action) {
        // Catching the base class covers ActionError as well as the other standard exceptions.
        // Success is told by the empty string, so a failure whose text was empty would pass for
        // one.
        try {
            executor.perform(action);
            return {};
        } catch (const std::exception& error) {
            return error.what();
        }
    }

    // Members are initialised in declaration order, so both fakes have to stand above the executor
    // that is built from them.
    std::shared_ptr<platform::FakeSystemActions> system = std::make_shared<platform::FakeSystemActions>();
    std::shared_ptr<platform::FakeInputInjector> injector = std::make_shared<platform::FakeInputInjector>();
    // The seven seconds are the limit for shortcuts: the shortcut test looks for this value in the
    // recorded call, while system controls are expected with kControlTimeout.
    ActionExecutor executor{system, injector, "/data/shortcuts", std::chrono::seconds(7)};
};

TEST_F(ActionExecutorTest, LaunchesInstalledApplicationsAndNamesMissingOnes) {
    system->install("org.example.Editor");
    EXPECT_EQ(outcome(TileAction::LaunchApp{"org.example.Editor"}), "");
    EXPECT_EQ(outcome(TileAction::LaunchApp{"org.example.Missing"}), "appNotFound(\"org.example.Missing\")");
    // outcome() flattens a failure to its text, so the typed side, kind and application id, needs
    // a catch of its own.
    try {
        executor.perform(TileAction::LaunchApp{"org.example.Missing"});
        FAIL();
    } catch (const ActionError& error) {
        EXPECT_EQ(error.kind(), ActionError::Kind::appNotFound);
        EXPECT_EQ(error.appID(), "org.example.Missing");
    }
    // The desktop's own reason an installed application did not start reaches the phone as is.
    system->failWith("Failed to execute child process \"editor\" (No such file or directory)");
    // The application is still installed, so the lookup succeeds and it is the start that fails;
    // the text arrives without an appNotFound wrapper.
    EXPECT_EQ(outcome(TileAction::LaunchApp{"org.example.Editor"}),
              "Failed to execute child process \"editor\" (No such file or directory)");
}

TEST_F(ActionExecutorTest, ShortcutsRunFromTheirFolderAndAreJudgedByTheirStatus) {
    // The key is the full path of the script, and the pair holds the exit status and whether the
    // time-out ended the run. "Morning routine" has no entry and counts as a success.
    system->setExit("/data/shortcuts/fails", {1, false});
    system->setExit("/data/shortcuts/hangs", {137, true});
    EXPECT_EQ(outcome(TileAction::RunShortcut{"Morning routine"}), "");
    EXPECT_EQ(outcome(TileAction::RunShortcut{"fails"}), "shortcutFailed(1)");
    // A shortcut stopped by the time-out takes the same shortcutFailed form as one that exits with
    // an error; only the number differs.
    EXPECT_EQ(outcome(TileAction::RunShortcut{"hangs"}), "shortcutFailed(137)");
    const auto calls = system->calls();
    ASSERT_EQ(calls.size(), 3u);
    // The name is joined to the folder as one path with an empty argument list, so its space does
    // not split it into a program and an argument.
    EXPECT_EQ(calls[0],
              (Call{Call::Kind::run, "/data/shortcuts/Morning routine", {}, std::chrono::seconds(7)}));
}

TEST_F(ActionExecutorTest, RefusesShortcutNamesThatAreNotPlainFileNames) {
    // Refused are the empty name, a slash anywhere, a leading "." or "-", and an embedded NUL. The
    // last needs its explicit length of 3: built from the bare literal, the string would end at
    // the NUL and be the plain name "a".
    const std::vector<std::string> refused = {"",        "../bin/sh", "a/b", "/bin/sh",
                                              ".hidden", "..",        "-rf", std::string("a\0b", 3)};
    for (const auto& name : refused) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(ActionExecutor::isShortcutName(name));
        EXPECT_NE(outcome(TileAction::RunShortcut{name}).find("is not a shortcut name"), std::string::npos);
    }
    // The refusal comes before anything is run: none of the names above reached the desktop.
    EXPECT_TRUE(system->calls().empty());
    // A dot or dash counts only at the start, so "a.b" and "x-1" pass, and so do letters outside
    // ASCII.
    for (const char* name : {"Backup", "a.b", "x-1", "Grüße"})
        EXPECT_TRUE(ActionExecutor::isShortcutName(name));
}

TEST_F(ActionExecutorTest, MediaKeysArePressedAndReleasedAsTheirKeys) {
    struct Case {
        kit::MediaKey key;
        platform::KeySymbol symbol;
    };
    const Case cases[] = {
        {kit::MediaKey::playPause, XF86XK_AudioPlay},
        {kit::MediaKey::next, XF86XK_AudioNext},
        {kit::MediaKey::previous, XF86XK_AudioPrev},
        {kit::MediaKey::volumeUp, XF86XK_AudioRaiseVolume},
        {kit::MediaKey::volumeDown, XF86XK_AudioLowerVolume},
        {kit::MediaKey::mute, XF86XK_AudioMute},
        {kit::MediaKey::brightnessUp, XF86XK_MonBrightnessUp},
        {kit::MediaKey::brightnessDown, XF86XK_MonBrightnessDown},
    };
    // A key added to allMediaKeys without a row in this table stops the build instead of going
    // untested.
    static_assert(std::size(cases) == kit::allMediaKeys.size());
    for (const auto& c : cases) {
        // Without this the second key would find four events, two of them from the first, and fail
        // the size check.
        injector->clearEvents();
        EXPECT_EQ(outcome(TileAction::MediaKey{c.key}), "");
        const auto events = injector->events();
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].symbol, c.symbol);
        EXPECT_TRUE(events[0].down);
        EXPECT_EQ(events[1].symbol, c.symbol);
        EXPECT_FALSE(events[1].down);
        EXPECT_TRUE(events[0].modifiers.empty());
    }
    // A press without its release would leave the key held down on the desktop.
    EXPECT_TRUE(injector->keysDown().empty());
}

TEST_F(ActionExecutorTest, AMediaKeyThatCannotBePostedIsAFailure) {
    injector->setUnavailable(true);
    EXPECT_EQ(outcome(TileAction::MediaKey{kit::MediaKey::mute}),
              "The key could not be posted to the display.");
}

TEST_F(ActionExecutorTest, SystemControls) {
    using kit::SystemControl;
    EXPECT_EQ(outcome(TileAction::SystemControl{SystemControl::sleep}), "");
    EXPECT_EQ(outcome(TileAction::SystemControl{SystemControl::lock}), "");
    EXPECT_EQ(outcome(TileAction::SystemControl{SystemControl::screensaver}), "");
    EXPECT_EQ(outcome(TileAction::SystemControl{SystemControl::showDesktop}), "");
    EXPECT_EQ(outcome(TileAction::SystemControl{SystemControl::missionControl}), "unsupported");
    const auto timeout = ActionExecutor::kControlTimeout;
    // The whole list is compared in order, so it also shows that missionControl left no call.
    // Suspending is started without a time limit and not waited for; the other two programs are
    // run to their end under kControlTimeout.
    EXPECT_EQ(system->calls(), (std::vector<Call>{
                                   {Call::Kind::start, "systemctl", {"suspend"}, {}},
                                   {Call::Kind::run, "loginctl", {"lock-session"}, timeout},
                                   {Call::Kind::run, "xdg-screensaver", {"activate"}, timeout},
                                   {Call::Kind::showDesktop, {}, {}, {}},
                               }));

    system->setExit("loginctl", {1, false});
    EXPECT_EQ(outcome(TileAction::SystemControl{SystemControl::lock}),
              "\"loginctl lock-session\" ended with status 1.");
    // With the time-out flag set, the message speaks of time and leaves out the status 137.
    system->setExit("xdg-screensaver", {137, true});
    EXPECT_EQ(outcome(TileAction::SystemControl{SystemControl::screensaver}),
              "\"xdg-screensaver activate\" did not finish in time.");
    system->failWith("No such file or directory (os error 2)");
    EXPECT_EQ(outcome(TileAction::SystemControl{SystemControl::sleep}),
              "No such file or directory (os error 2)");
}

TEST_F(ActionExecutorTest, ActingOnAppsAndWindowsIsUnsupportedAndTouchesNothing) {
    const TileAction actions[] = {TileAction::ActivateApp{"org.example.Editor", 4}, TileAction::HideApp{"x"},
                                  TileAction::QuitApp{"org.example.Editor"}, TileAction::CloseWindow{9}};
    for (const auto& action : actions) {
        try {
            executor.perform(action);
            // ADD_FAILURE does not end the test, so the remaining actions are still tried.
            ADD_FAILURE() << "performed";
        } catch (const ActionError& error) {
            EXPECT_EQ(error.kind(), ActionError::Kind::unsupported);
            EXPECT_STREQ(error.what(), "unsupported");
        }
    }
    EXPECT_TRUE(system->calls().empty());
    EXPECT_TRUE(injector->events().empty());
}

}  // namespace

namespace {

TEST(ActionExecutorShortcutsFolder, IsAPrivateFolderInTheDataFolder) {
    test_support::TempDir home;
    const char* old = std::getenv("XDG_DATA_HOME");
    // The value is copied because setenv may invalidate the pointer from getenv; after that, `old`
    // only tells whether the variable was set.
    const std::string saved = old ? old : "";
    setenv("XDG_DATA_HOME", home.path().c_str(), 1);
    // The environment is put back before the checks, since a failed ASSERT returns at once and
    // would leave later tests with the temporary folder.
    const auto folder = ActionExecutor::defaultShortcutsFolder();
    if (old)
        setenv("XDG_DATA_HOME", saved.c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(folder, home.path() / "Halcyrine" / "shortcuts");
    ASSERT_TRUE(std::filesystem::is_directory(folder));
    // perms::all covers the nine read, write and execute bits, so this asks for exactly 0700:
    // everything for the owner, nothing for group or others.
    EXPECT_EQ(std::filesystem::status(folder).permissions() & std::filesystem::perms::all,
              std::filesystem::perms::owner_all);
}

}  // namespace
