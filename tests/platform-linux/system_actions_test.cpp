// The desktop's own actions on Linux: applications found through XDG_DATA_DIRS and started,
// programs run with a bounded wait, and the window manager asked to show the desktop.

#include <gtest/gtest.h>

#include "platform/linux/linux_system_actions.h"

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"
#include "tests/support/wait.h"

#include <X11/Xlib.h>

#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <thread>

namespace {

using platform::LinuxSystemActions;
using platform::ProgramExit;
using platform::SystemActionError;
using test_support::readFile;
using test_support::TempDir;
using test_support::waitUntil;
using test_support::writeFile;
using test_support::writeScript;
namespace fs = std::filesystem;

// GIO reads the data folders once per process, so one set of them serves every test here.
class DesktopApplications : public ::testing::Test {
protected:
    // Runs once, before the first test's body, so the environment is in place before any lookup
    // through `actions`.
    static void SetUpTestSuite() {
        folder_ = new TempDir;
        fs::create_directories(*folder_ / "share/applications");
        // Left empty, so the applications of whoever runs the tests cannot be found by accident.
        fs::create_directories(*folder_ / "home-share");
        setenv("XDG_DATA_DIRS", (*folder_ / "share").c_str(), 1);
        setenv("XDG_DATA_HOME", (*folder_ / "home-share").c_str(), 1);
        // No session bus: GIO's launch announcement must not start one.
        setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (*folder_ / "no-bus").string()).c_str(), 1);
        // The script writes its arguments to a side file and renames it. A test that sees
        // editor.ran therefore sees it complete, never half written.
        writeScript(*folder_ / "editor", "echo \"$@\" > \"$0.tmp\" && mv \"$0.tmp\" \"$0.ran\"\n");
        // Exec carries an argument of its own, so the recorded output proves that the entry's
        // whole command line was used.
        writeFile(*folder_ / "share/applications/org.example.Editor.desktop",
                  "[Desktop Entry]\nType=Application\nName=Editor\nExec=" + (*folder_ / "editor").string() +
                      " --new-window\n");
    }
    static void TearDownTestSuite() {
        delete folder_;
        folder_ = nullptr;
    }

    // Owned by the suite: made in SetUpTestSuite, freed in TearDownTestSuite, and valid in the
    // test bodies between them.
    static TempDir* folder_;
    LinuxSystemActions actions;
};

TempDir* DesktopApplications::folder_ = nullptr;

TEST_F(DesktopApplications, AnApplicationFoundThroughTheDataFoldersIsStarted) {
    EXPECT_TRUE(actions.launchApplication("org.example.Editor"));
    // The launched script runs on its own, so its mark is polled for. ASSERT stops here because
    // the read below needs the file.
    ASSERT_TRUE(waitUntil([&] { return fs::exists(*folder_ / "editor.ran"); }));
    EXPECT_EQ(readFile(*folder_ / "editor.ran"), "--new-window\n");
    // Without this removal the mark of the first launch would satisfy the second wait, and the
    // suffixed id would prove nothing.
    fs::remove(*folder_ / "editor.ran");
    EXPECT_TRUE(actions.launchApplication("org.example.Editor.desktop"));
    EXPECT_TRUE(waitUntil([&] { return fs::exists(*folder_ / "editor.ran"); }));
}

TEST_F(DesktopApplications, UnknownIdsAndPathsFindNothing) {
    // Seen from the share folder, the third id plus ".desktop" leads to the real entry, so it
    // shows that an id is not followed as a path. The empty id would turn into ".desktop" once the
    // suffix is added, and that name is tried as well.
    for (const char* id : {"org.example.Missing", "", "../share/applications/org.example.Editor",
                           "/org.example.Editor", ".desktop"}) {
        SCOPED_TRACE(id);
        EXPECT_FALSE(actions.launchApplication(id));
    }
}

class Programs : public ::testing::Test {
protected:
    TempDir folder;
    LinuxSystemActions actions;
};

TEST_F(Programs, TheExitStatusIsReportedAfterTheProgramHasEnded) {
    writeScript(folder / "ok", "echo \"$1|$2\" > \"$(dirname \"$0\")/args\"\n");
    writeScript(folder / "three", "exit 3\n");
    // The shell signals itself, so it ends by a signal and has no exit status of its own to give.
    writeScript(folder / "signalled", "kill -TERM $$\n");
    // The 60 seconds are an upper bound, not a delay. The file is read below without polling,
    // which is right only because runProgram returns after the program has ended.
    EXPECT_EQ(actions.runProgram(folder / "ok", {"a b", "$HOME;*"}, std::chrono::seconds(60)),
              (ProgramExit{0, false}));
    // Arguments reach the program as they are: no shell splits or expands them.
    EXPECT_EQ(readFile(folder / "args"), "a b|$HOME;*\n");
    EXPECT_EQ(actions.runProgram(folder / "three", {}, std::chrono::seconds(60)), (ProgramExit{3, false}));
    // A death by signal is reported the way shells do it, as 128 plus the signal number: SIGTERM
    // is 15, so 143. The false says that the time-out played no part.
    EXPECT_EQ(actions.runProgram(folder / "signalled", {}, std::chrono::seconds(60)),
              (ProgramExit{128 + SIGTERM, false}));
}

TEST_F(Programs, AtTheTimeOutTheProgramAndWhatItStartedAreKilled) {
    // The script starts a helper in the background, says which, and never ends by itself. The
    // time-out leaves the script ample time to get that far.
    writeScript(folder / "hangs", "sleep 600 &\necho $! > \"$0.tmp\" && mv \"$0.tmp\" \"$0.child\"\nwait\n");
    // The script waits for a sleep of 600 seconds, so the limit of 3 seconds is what ends it.
    const auto exit = actions.runProgram(folder / "hangs", {}, std::chrono::seconds(3));
    // SIGKILL is 9, so the status is 137. The true tells this end apart from a kill that came from
    // elsewhere.
    EXPECT_EQ(exit, (ProgramExit{128 + SIGKILL, true}));
    ASSERT_TRUE(fs::exists(folder / "hangs.child"));
    // The script renamed this file into place, so the process id in it is complete.
    const pid_t child = std::stoi(readFile(folder / "hangs.child"));
    // The helper is the script's child, not this process's, so it cannot be waited for directly.
    // Its end is polled for instead.
    EXPECT_TRUE(waitUntil([&] { return test_support::processEnded(child); }));
}

TEST_F(Programs, AProgramThatCannotStartIsTheSystemsError) {
    writeFile(folder / "not-executable", "#!/bin/sh\n");
    struct Case {
        fs::path program;
        const char* text;
    };
    // The texts join the system's wording to its number: ENOENT is 2 and EACCES is 13 on Linux.
    // The last program is a bare name without a folder, and it must fail just like a missing path.
    const Case cases[] = {
        {folder / "missing", "No such file or directory (os error 2)"},
        {folder / "not-executable", "Permission denied (os error 13)"},
        {"velmora-no-such-program", "No such file or directory (os error 2)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.program);
        try {
            actions.runProgram(c.program, {}, std::chrono::seconds(60));
            // ADD_FAILURE lets the loop go on, so one wrong case does not hide the others.
            ADD_FAILURE() << "ran";
        } catch (const SystemActionError& error) {
            EXPECT_STREQ(error.what(), c.text);
        }
        // startProgram does not wait for the program to end, yet a failure to start must still
        // reach the caller as an exception.
        EXPECT_THROW(actions.startProgram(c.program.string(), {}), SystemActionError);
    }
}

TEST_F(Programs, StartedProgramsAreSearchedOnThePathAndNotWaitedFor) {
    writeScript(folder / "starter",
                "echo \"$@\" > \"$(dirname \"$0\")/started.tmp\"\nmv \"$(dirname \"$0\")/started.tmp\" "
                "\"$(dirname \"$0\")/started\"\n");
    // Copied into a string, because the pointer from getenv may not outlive the setenv below.
    const std::string oldPath = std::getenv("PATH") ? std::getenv("PATH") : "";
    // The folder goes in front so that "starter" is found there. The old value stays behind it
    // because the script itself needs dirname and mv.
    setenv("PATH", (folder.path().string() + ":" + oldPath).c_str(), 1);
    actions.startProgram("starter", {"one", "two words"});
    // Can be put back at once: the started program has its own copy of the environment.
    setenv("PATH", oldPath.c_str(), 1);
    ASSERT_TRUE(waitUntil([&] { return fs::exists(folder / "started"); }));
    // echo joins its arguments with blanks, so this checks the words and their order, not where
    // one argument ends.
    EXPECT_EQ(readFile(folder / "started"), "one two words\n");
}

TEST(ShowDesktop, TheWindowManagerIsAskedToShowTheDesktop) {
    test_support::VirtualDisplay display(320, 240);
    Display* manager = XOpenDisplay(display.name().c_str());
    ASSERT_NE(manager, nullptr);
    // Stands in for the window manager: it listens on the root window for client messages.
    XSelectInput(manager, DefaultRootWindow(manager), SubstructureNotifyMask);
    const Atom showing = XInternAtom(manager, "_NET_SHOWING_DESKTOP", False);
    // The server must have handled the selection before the request is sent. Events go to the
    // clients that have selected them by then, so a late selection would miss the message.
    XSync(manager, False);

    LinuxSystemActions(display.name()).showDesktop();

    // Each poll empties the queue and skips unrelated events. XPending is asked first because
    // XNextEvent would block on an empty queue.
    bool asked = waitUntil([&] {
        while (XPending(manager) > 0) {
            XEvent event;
            XNextEvent(manager, &event);
            // In the window manager protocol, 1 in the first data field asks for the desktop to be
            // shown and 0 asks to leave that mode.
            if (event.type == ClientMessage && event.xclient.message_type == showing &&
                event.xclient.data.l[0] == 1)
                return true;
        }
        return false;
    });
    XCloseDisplay(manager);
    EXPECT_TRUE(asked);
}

TEST(ShowDesktop, NoDisplayIsAnError) {
    try {
        // Construction and call both stand inside the try, so the test holds whichever of them
        // opens the display.
        LinuxSystemActions(":65001").showDesktop();
        FAIL();
    } catch (const SystemActionError& error) {
        EXPECT_STREQ(error.what(), "Cannot open the X display \":65001\".");
    }
}

}  // namespace
