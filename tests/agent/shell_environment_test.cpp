/*
 * Runs ShellEnvironment against small scripts posing as login shells, and against the shells
 * installed on the machine, to check which PATH is taken from them and what is logged. The fixture
 * holds what the tests share: a temporary folder for scripts and pid files, a fake log sink, and
 * guards that restore PATH and HOME, since adoptLoginPath changes the environment of the test
 * process itself. Each test writes its script, sets the variables it depends on, makes the call,
 * then compares the result with the "environment" log lines. Tests that use the pid file also wait
 * until the processes listed in it have ended.
 */
#include "app/agent/shell_environment.h"

#include "kit/login_shell_path.h"
#include "platform/fake/fake_log_sink.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <sys/types.h>

namespace {

using agent_host::ShellEnvironment;
using test_support::writeScript;

// Puts an environment variable back as it was when the test ends.
class SavedVariable {
public:
    explicit SavedVariable(const char* name) : name_(name) {
        // The value is copied because a later setenv may invalidate the pointer getenv returned.
        // An unset variable leaves value_ empty, which is distinct from a variable set to "".
        if (const char* value = std::getenv(name)) value_ = value;
    }
    ~SavedVariable() {
        if (value_) {
            ::setenv(name_, value_->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }

private:
    // Only the pointer is kept, so the name must outlive this object; the uses here pass string
    // literals.
    const char* name_;
    std::optional<std::string> value_;
};

class ShellEnvironmentTest : public testing::Test {
protected:
    // A fake login shell: `body` runs with the print command as "$5", as the real shell gets it
    // ("+m -l -i -c command").
    std::string fakeShell(const std::string& name, const std::string& body) {
        const auto path = dir_ / name;
        writeScript(path, body);
        return path.string();
    }
    // The process ids a fake shell wrote into "pids" (its own first).
    std::vector<pid_t> pids() {
        // A missing file gives an empty list, so callers can loop over it even when the script
        // wrote no pids.
        std::vector<pid_t> result;
        std::ifstream file(dir_ / "pids");
        for (pid_t pid; file >> pid;) result.push_back(pid);
        return result;
    }
    std::string pidsFile() const { return (dir_ / "pids").string(); }
    std::vector<std::string> lines() const { return sink_->messages("environment"); }

    // Members are destroyed in reverse order: log capture ends first, then HOME and PATH are
    // restored, and the folder goes last, so the variables never outlive a folder they point into.
    test_support::TempDir dir_;
    SavedVariable path_{"PATH"};
    SavedVariable home_{"HOME"};
    std::shared_ptr<platform::FakeLogSink> sink_ = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped_{sink_};
};

TEST_F(ShellEnvironmentTest, FakeShellsGiveThePathBetweenTheMarkersOrNone) {
    // Far longer than any case should need. A case that ran into it would log a time-out line and
    // fail the check for no lines below.
    const auto timeout = std::chrono::seconds(20);
    const struct {
        const char* name;
        std::string body;
        std::optional<std::string> expected;
    } cases[] = {
        {"greeting-then-markers", "echo 'Welcome, owner!'\nPATH=/login/a:/login/b\neval \"$5\"\necho '% '\n",
         "/login/a:/login/b"},
        {"markers-then-stays",
         "echo $$ > " + pidsFile() + "\nPATH=/stay\neval \"$5\"\nwhile :; do sleep 1; done\n", "/stay"},
        {"exits-without-markers", "echo 'nothing to see'\n", std::nullopt},
        {"markers-around-blanks", "printf '%s   %s' __VELMORA_PATH_START__ __VELMORA_PATH_END__\n",
         std::nullopt},
        // 256 KiB before any marker: given up on without waiting for the time-out.
        {"floods", "head -c 300000 /dev/zero | tr '\\0' x\nPATH=/late\neval \"$5\"\nsleep 60\n",
         std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the pids of the previous case, which would otherwise be read again for a script
        // that writes none.
        std::filesystem::remove(pidsFile());
        const auto shell = fakeShell(c.name, c.body);
        EXPECT_EQ(ShellEnvironment::loginShellPath(shell, timeout), c.expected);
        // The shell may still be ending when the path is returned, so its end is waited for rather
        // than checked once.
        for (const auto pid : pids()) {
            EXPECT_TRUE(test_support::waitUntil([pid] { return test_support::processEnded(pid); })) << pid;
        }
        // The message is evaluated only when the check fails, so front() is never called on an
        // empty list.
        EXPECT_TRUE(lines().empty()) << lines().front();
    }
}

TEST_F(ShellEnvironmentTest, ShellThatIgnoresTerminationIsEndedWithItsBackgroundChild) {
    // Like an interactive dash: SIGTERM is ignored, and a child started in the background keeps
    // the output pipe open. Both printing and never printing.
    for (const bool prints : {true, false}) {
        SCOPED_TRACE(prints ? "prints" : "never prints");
        std::filesystem::remove(pidsFile());
        // "$$" is the shell and "$!" its background sleep, so the file holds two pids. They are
        // written before anything is printed, so the silent variant has them too.
        const auto shell =
            fakeShell(prints ? "stubborn-printing" : "stubborn-silent",
                      "trap '' TERM\nsleep 300 &\necho $$ $! > " + pidsFile() + "\n" +
                          (prints ? "PATH=/stubborn\neval \"$5\"\n" : "") + "while :; do sleep 1; done\n");
        // The printing variant gets a long limit, because its answer must come from the markers
        // although the shell never exits. The silent one can only end by time-out, so one second
        // keeps the test short.
        const auto path =
            ShellEnvironment::loginShellPath(shell, std::chrono::milliseconds(prints ? 20000 : 1000));
        EXPECT_EQ(path, prints ? std::optional<std::string>("/stubborn") : std::nullopt);
        const auto started = pids();
        // Stops here if a pid is missing, since the loop below would otherwise pass without
        // checking both processes.
        ASSERT_EQ(started.size(), 2u);
        for (const auto pid : started) {
            EXPECT_TRUE(test_support::waitUntil([pid] { return test_support::processEnded(pid); })) << pid;
        }
        if (!prints) {
            EXPECT_EQ(lines(), std::vector<std::string>{shell + " did not print a PATH within 1.000000 s"});
        }
    }
}

// HOME points at the temporary folder, so startup files in the real home folder can't affect the
// result. Shells that aren't installed are skipped.
TEST_F(ShellEnvironmentTest, RealShellsPrintTheirPath) {
    ::setenv("HOME", dir_.path().c_str(), 1);
    for (const std::string shell : {"/bin/sh", "/bin/dash", "/bin/bash", "/bin/zsh"}) {
        if (!std::filesystem::exists(shell)) continue;
        const auto path = ShellEnvironment::loginShellPath(shell, std::chrono::seconds(20));
        ASSERT_TRUE(path.has_value()) << shell;
        EXPECT_NE(path->find("/bin"), std::string::npos) << shell << ": " << *path;
    }
}

TEST_F(ShellEnvironmentTest, AdoptionMergesTheLoginPathDropsRelativeEntriesAndFindsClaude) {
    const auto home = dir_ / "home";
    std::filesystem::create_directories(home / ".local" / "bin");
    writeScript(home / ".local" / "bin" / "claude", "exit 0\n");
    ::setenv("HOME", home.c_str(), 1);
    ::setenv("PATH", "/current:/login/a:.", 1);
    // Traced: the login PATH gives /login/a and /login/b, since "bin" is relative and the "::"
    // entry is empty. The process PATH then adds only /current, because /login/a is already there
    // and "." is relative. The folder under HOME that holds claude comes after these.
    const auto shell = fakeShell("login", "PATH=bin:/login/a::/login/b\neval \"$5\"\n");

    ShellEnvironment::adoptLoginPath({shell, std::chrono::seconds(20)});

    std::string expected = "/login/a:/login/b:/current:" + (home / ".local" / "bin").string();
    std::size_t entries = 4;
    // These folders are expected only where they exist, so the expected text and count depend on
    // the machine: with just /usr/local/bin present there are 5 entries.
    for (const char* fallback : {"/opt/homebrew/bin", "/usr/local/bin"}) {
        if (std::filesystem::exists(fallback)) {
            expected += std::string(":") + fallback;
            ++entries;
        }
    }
    EXPECT_EQ(std::string(std::getenv("PATH")), expected);
    EXPECT_EQ(lines(),
              std::vector<std::string>{"PATH from " + shell + ": " + std::to_string(entries) +
                                       " entries; claude " + (home / ".local" / "bin" / "claude").string()});
}

// HOME names a folder that doesn't exist, so no entry from it is added and claude isn't found
// there.
TEST_F(ShellEnvironmentTest, WithoutALoginPathTheCurrentOneOrTheDefaultIsKept) {
    ::setenv("HOME", (dir_ / "nowhere").c_str(), 1);
    std::string fallbacks;
    std::size_t fallbackCount = 0;
    for (const char* fallback : {"/opt/homebrew/bin", "/usr/local/bin"}) {
        if (std::filesystem::exists(fallback)) {
            fallbacks += std::string(":") + fallback;
            ++fallbackCount;
        }
    }
    const struct {
        const char* name;
        std::optional<std::string> processPath;  // none: unset
        std::string shell;
        // Lines expected before the closing summary. A shell that runs and exits without markers
        // adds none, unlike one that can't start or times out.
        std::vector<std::string> errors;
        std::string expected;
        // Entries in `expected` alone; the fallback folders found above are added when comparing.
        std::size_t entries;
    } cases[] = {
        {"shell missing, PATH unset",
         std::nullopt,
         (dir_ / "no-such-shell").string(),
         {"could not start " + (dir_ / "no-such-shell").string() +
          ": No such file or directory (os error 2)"},
         "/usr/bin:/bin:/usr/sbin:/sbin",
         4},
        {"shell silent, PATH empty",
         "",
         fakeShell("silent", "/bin/sleep 60\n"),
         {(dir_ / "silent").string() + " did not print a PATH within 0.500000 s"},
         "/usr/bin:/bin:/usr/sbin:/sbin",
         4},
        {"shell prints nothing usable, PATH kept",
         "/only/mine",
         fakeShell("useless", "echo hello\n"),
         {},
         "/only/mine",
         1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new sink for each case keeps the lines of earlier cases out of the exact comparison
        // below.
        auto sink = std::make_shared<platform::FakeLogSink>();
        platform::ScopedLogSink scoped(sink);
        if (c.processPath) {
            ::setenv("PATH", c.processPath->c_str(), 1);
        } else {
            ::unsetenv("PATH");
        }
        ShellEnvironment::adoptLoginPath({c.shell, std::chrono::milliseconds(500)});
        EXPECT_EQ(std::string(std::getenv("PATH")), c.expected + fallbacks);
        auto expectedLines = c.errors;
        expectedLines.push_back("PATH from fallback: " + std::to_string(c.entries + fallbackCount) +
                                " entries; claude not found");
        EXPECT_EQ(sink->messages("environment"), expectedLines);
    }
}

// A recorded shell is used only if it can be run and is of a supported kind: fish gives /bin/sh
// whether or not it is installed. The two files named bash differ in their execute permission, so
// the name alone isn't enough.
TEST_F(ShellEnvironmentTest, TheShellAskedIsTheUserDatabasesWhenItRunsElseBinSh) {
    const auto bash = fakeShell("bash", "exit 0\n");
    std::filesystem::create_directories(dir_ / "gone");
    std::filesystem::create_directories(dir_ / "plain");
    test_support::writeFile(dir_ / "plain" / "bash", "exit 0\n");  // not executable
    const struct {
        std::optional<std::string> recorded;
        std::string asked;
    } cases[] = {
        {bash, bash},
        {std::nullopt, "/bin/sh"},
        {"", "/bin/sh"},
        {"/usr/bin/fish", "/bin/sh"},
        {(dir_ / "gone" / "zsh").string(), "/bin/sh"},  // uninstalled since
        {(dir_ / "plain" / "bash").string(), "/bin/sh"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(ShellEnvironment::shellFor(c.recorded), c.asked) << c.recorded.value_or("(none)");
}

TEST_F(ShellEnvironmentTest, WithoutSHELLTheLoginShellOfTheUserDatabaseGivesThePath) {
    // The fixture restores only PATH and HOME, so SHELL needs its own guard.
    SavedVariable shellVariable("SHELL");
    ::unsetenv("SHELL");
    ::setenv("HOME", dir_.path().c_str(), 1);
    ShellEnvironment::adoptLoginPath({std::nullopt, std::chrono::seconds(20)});
    ASSERT_EQ(lines().size(), 1u);
    // The shell differs between machines, so only the start is compared. The "/" tells a shell's
    // path from "PATH from fallback", and the single line shows that no error was logged before
    // it.
    EXPECT_EQ(lines()[0].rfind("PATH from /", 0), 0u) << lines()[0];
}

TEST(ShellEnvironment, ExecutableFileIsARunnableNonFolder) {
    test_support::TempDir dir;
    writeScript(dir / "runnable", "exit 0\n");
    test_support::writeFile(dir / "plain", "data");
    ::chmod((dir / "plain").c_str(), 0644);
    EXPECT_TRUE(ShellEnvironment::isExecutableFile((dir / "runnable").string()));
    EXPECT_FALSE(ShellEnvironment::isExecutableFile((dir / "plain").string()));
    // Folders usually carry execute permission too, so a check of permissions alone would accept
    // this one.
    EXPECT_FALSE(ShellEnvironment::isExecutableFile(dir.path().string()));
    EXPECT_FALSE(ShellEnvironment::isExecutableFile((dir / "missing").string()));
}

}  // namespace
