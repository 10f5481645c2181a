// Child processes against real programs (sh, cat, printf, sleep): argument vectors without a
// shell, the descriptors and streams a child gets, runs to completion with caps and cancels,
// line-by-line conversations, exits and signals, and reaping.

#include <gtest/gtest.h>

#include "platform/child_process.h"

#include "tests/support/process.h"
#include "tests/support/scenario_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

namespace {

using platform::ChildError;
using platform::ChildSpec;
using platform::ChildStream;
using platform::Exchange;
using platform::ExitStatus;
using platform::LineRead;
using platform::startChild;
using test_support::processGone;
using test_support::waitUntil;
using namespace std::chrono_literals;

constexpr std::size_t kMiB = 1024 * 1024;

ChildSpec shell(const std::string& script) {
    ChildSpec spec;
    spec.argv = {"sh", "-c", script};
    return spec;
}

Exchange run(const ChildSpec& spec, std::string_view input = {}, std::size_t cap = kMiB) {
    return startChild(spec)->communicate(input, cap, {});
}

TEST(ChildProcess, ArgumentsReachTheProgramAsTheyAreWithoutAShell) {
    ChildSpec spec;
    spec.argv = {"printf", "%s|", "$HOME", "a b", "*", "; echo no", ""};
    const Exchange result = run(spec);
    ASSERT_EQ(result.ending, Exchange::Ending::Exited);
    EXPECT_EQ(result.output, "$HOME|a b|*|; echo no||");
    EXPECT_TRUE(result.status->success());
}

TEST(ChildProcess, AProgramThatCannotBeStartedIsAnErrorWithTheSystemsWords) {
    // Alike under the helper, which searches the program itself.
    for (const bool underHelper : {false, true}) {
        ChildSpec spec;
        spec.argv = {"velmora-no-such-program"};
        spec.endDescendants = underHelper;
        try {
            startChild(spec);
            ADD_FAILURE() << "started " << underHelper;
        } catch (const ChildError& error) {
            EXPECT_EQ(error.error(), ENOENT) << underHelper;
            EXPECT_STREQ(error.what(), "No such file or directory (os error 2)") << underHelper;
        }
        for (const char* program : {"/nonexistent/velmora", "/dev/null"}) {
            spec.argv = {program};
            EXPECT_THROW(startChild(spec), ChildError) << program << " " << underHelper;
        }
    }
}

TEST(ChildProcess, OnlyTheThreeStandardStreamsReachTheChildAndErrorsGoToTheNullDevice) {
    const int leaked = open("/dev/null", O_RDONLY);  // deliberately not close-on-exec
    ASSERT_GE(leaked, 3);
    // Under the helper too: nothing of its own (its pipes to this process) reaches the child.
    for (const bool underHelper : {false, true}) {
        ChildSpec spec = shell("ls /proc/$$/fd; readlink /proc/$$/fd/2; echo noise >&2");
        spec.input = ChildStream::Null;
        spec.endDescendants = underHelper;
        const Exchange result = run(spec);
        EXPECT_EQ(result.output, "0\n1\n2\n/dev/null\n") << underHelper;
    }
    close(leaked);
}

TEST(ChildProcess, StreamsEnvironmentAndWorkingDirectoryFollowTheSpec) {
    setenv("VELMORA_CHILD_SECRET", "s3cret", 1);
    setenv("VELMORA_CHILD_KEPT", "kept", 1);
    ChildSpec spec = shell(
        "echo \"${VELMORA_CHILD_SECRET-unset} $VELMORA_CHILD_KEPT $(pwd)\"; "
        "readlink /proc/$$/fd/0");
    spec.removedEnvironment = {"VELMORA_CHILD_SECRET"};
    spec.workingDirectory = "/";
    spec.input = ChildStream::Null;
    EXPECT_EQ(run(spec).output, "unset kept /\n/dev/null\n");
}

TEST(ChildProcess, OnlyAChildThatKeepsTheModelKeysSeesThem) {
    for (const std::string_view key : platform::kModelKeyVariables)
        setenv(std::string(key).c_str(), "sk-test", 1);
    ChildSpec spec =
        shell("echo \"${ANTHROPIC_API_KEY-unset} ${OPENAI_API_KEY-unset} ${XAI_API_KEY-unset}\"");
    spec.input = ChildStream::Null;
    EXPECT_EQ(run(spec).output, "unset unset unset\n");
    spec.keepsModelKeys = true;
    EXPECT_EQ(run(spec).output, "sk-test sk-test sk-test\n");
    for (const std::string_view key : platform::kModelKeyVariables) unsetenv(std::string(key).c_str());
}

TEST(ChildProcess, ARunToCompletionWritesAndReadsAtOnceSoLargeStreamsDoNotStall) {
    std::string input(4 * kMiB, '\0');
    for (std::size_t i = 0; i < input.size(); ++i) input[i] = static_cast<char>('a' + i % 26);
    ChildSpec spec;
    spec.argv = {"cat"};
    const Exchange result = run(spec, input, 8 * kMiB);
    ASSERT_EQ(result.ending, Exchange::Ending::Exited);
    EXPECT_EQ(result.output.size(), input.size());
    EXPECT_TRUE(result.output == input);
}

TEST(ChildProcess, OutputPastTheCapEndsTheRunWithTheCapKept) {
    auto child = startChild(shell("head -c 100000 /dev/zero; sleep 30"));
    const Exchange result = child->communicate({}, 1000, {});
    EXPECT_EQ(result.ending, Exchange::Ending::OutputTooLarge);
    EXPECT_EQ(result.output.size(), 1000u);
    EXPECT_EQ(child->terminate().describe(), "signal: 15 (SIGTERM)");
}

TEST(ChildProcess, ACancelEndsTheWaitAndTerminateStopsTheWholeGroup) {
    ChildSpec spec = shell("sleep 30 & echo $!; wait");
    spec.ownProcessGroup = true;
    auto child = startChild(spec);
    const LineRead line = child->readLine(100, 20s);
    ASSERT_EQ(line.kind, LineRead::Kind::Line);
    const pid_t grandchild = std::stoi(line.text);

    std::atomic<bool> stop = false;
    std::thread canceller([&] {
        std::this_thread::sleep_for(100ms);
        stop = true;
    });
    const auto started = std::chrono::steady_clock::now();
    const Exchange result = child->communicate("ignored", kMiB, [&] { return stop.load(); });
    canceller.join();
    EXPECT_EQ(result.ending, Exchange::Ending::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    EXPECT_FALSE(child->exitStatus());

    EXPECT_EQ(child->terminate(), (ExitStatus{false, 0, SIGTERM, false}));
    EXPECT_TRUE(processGone(child->pid()));
    // The grandchild is reaped by whoever adopted it; ended is enough.
    EXPECT_TRUE(waitUntil([&] { return test_support::processEnded(grandchild); }));
}

TEST(ChildProcess, TerminateKillsWhatOutlivesTheLeaderOfAGroupThatEndsWithIt) {
    // The grandchild says its id only once it ignores SIGTERM; the leader dies of the signal.
    ChildSpec spec = shell("sh -c 'trap \"\" TERM; echo $$; exec sleep 60' & wait");
    spec.ownProcessGroup = true;
    spec.endDescendants = true;
    auto child = startChild(spec);
    const LineRead line = child->readLine(100, 20s);
    ASSERT_EQ(line.kind, LineRead::Kind::Line);
    const pid_t stubborn = std::stoi(line.text);

    EXPECT_EQ(child->terminate(100ms), (ExitStatus{false, 0, SIGTERM, false}));
    // While the handle is still held, so nothing but terminate ended it.
    EXPECT_TRUE(waitUntil([&] { return test_support::processEnded(stubborn); }));
}

// A child that ignores SIGTERM and leaves two processes that ignore it too, out of its group's
// reach: one in a session of its own, one left behind by a double fork. Each says its id.
ChildSpec escaping(const std::string& then) {
    ChildSpec spec = shell(
        "trap '' TERM; "
        "setsid sh -c 'trap \"\" TERM; echo $$; exec sleep 60 >/dev/null' & "
        "(sh -c 'trap \"\" TERM; echo $$; exec sleep 60 >/dev/null' &); " +
        then);
    spec.input = ChildStream::Null;
    spec.ownProcessGroup = true;
    spec.endDescendants = true;
    return spec;
}

TEST(ChildProcess, NothingAChildStartedOutlivesItWhereverItMoved) {
    enum class Ending { Terminate, ReleasedWhileRunning, ReleasedAfterItsExit };
    for (const Ending ending : {Ending::Terminate, Ending::ReleasedWhileRunning, Ending::ReleasedAfterItsExit}) {
        ChildSpec spec = escaping(ending == Ending::ReleasedAfterItsExit ? "exit 0" : "wait");
        if (ending == Ending::ReleasedWhileRunning) spec.terminateAfterRelease = 0ms;
        auto child = startChild(spec);
        std::vector<pid_t> escaped;
        for (int i = 0; i < 2; ++i) {
            const LineRead line = child->readLine(100, 20s);
            ASSERT_EQ(line.kind, LineRead::Kind::Line) << static_cast<int>(ending);
            escaped.push_back(std::stoi(line.text));
        }
        const auto allEnded = [&] {
            return test_support::processEnded(escaped[0]) && test_support::processEnded(escaped[1]);
        };
        switch (ending) {
            case Ending::Terminate:
                EXPECT_EQ(child->terminate(100ms), (ExitStatus{false, 0, SIGKILL, false}));
                // terminate returns once all of it has ended.
                EXPECT_TRUE(allEnded());
                break;
            case Ending::ReleasedWhileRunning:
                child.reset();
                EXPECT_TRUE(waitUntil(allEnded));
                break;
            case Ending::ReleasedAfterItsExit:
                EXPECT_TRUE(child->wait().success());
                // What it left runs on while its handle is held...
                std::this_thread::sleep_for(100ms);
                EXPECT_FALSE(test_support::processEnded(escaped[0]) || test_support::processEnded(escaped[1]));
                child.reset();
                // ...and is ended once it goes.
                EXPECT_TRUE(waitUntil(allEnded));
                break;
        }
    }
}

// A child under the helper that leaves two processes that ignore SIGTERM, out of its group's
// reach as `escaping` leaves them, and then kills the helper, as a program it ran might. It says
// the two ids and the helper's once both have started, and kills the helper when told to on its
// input; `dir` holds the files through which they tell it.
ChildSpec killingItsHelper(const std::filesystem::path& dir) {
    ChildSpec spec;
    spec.argv = {"sh", "-c",
                 "trap '' TERM; "
                 "tell='trap \"\" TERM; echo $$ > \"$0.new\" && mv \"$0.new\" \"$0\"; exec sleep 60'; "
                 "setsid sh -c \"$tell\" \"$1/a\" >/dev/null & "
                 "(sh -c \"$tell\" \"$1/b\" >/dev/null &); "
                 "while [ ! -s \"$1/a\" ] || [ ! -s \"$1/b\" ]; do sleep 0.01; done; "
                 "cat \"$1/a\" \"$1/b\"; echo $PPID; read go; kill -KILL $PPID; wait",
                 "sh", dir.string()};
    spec.ownProcessGroup = true;
    spec.endDescendants = true;
    return spec;
}

// The ids of the processes `killingItsHelper` left, the child's own first, once its helper has
// gone; empty when a line did not come.
std::vector<pid_t> leftByHelperKiller(platform::ChildProcess& child) {
    std::vector<pid_t> left{child.pid()};
    for (int i = 0; i < 3; ++i) {
        const LineRead line = child.readLine(100, 20s);
        if (line.kind != LineRead::Kind::Line) return {};
        const pid_t pid = std::stoi(line.text);
        if (i < 2) {
            left.push_back(pid);
            continue;
        }
        if (child.write("go\n") || !waitUntil([&] { return test_support::processEnded(pid); })) return {};
    }
    return left;
}

// The ids among `pids` whose processes still run, for a failure to name; empty once all ended.
std::string stillRunning(const std::vector<pid_t>& pids) {
    std::string running;
    for (const pid_t pid : pids)
        if (!test_support::processEnded(pid)) running += " " + std::to_string(pid);
    return running;
}

constexpr const char* kScenario = "VELMORA_TEST_CHILD_SCENARIO";
constexpr const char* kScenarioFile = "VELMORA_TEST_CHILD_FILE";

// Leaves the process as the application quits while a child that killed its helper and what it
// left still run; their ids go to the file the test names.
int exitAfterTheHelperWasKilled() {
    const std::filesystem::path file = std::getenv(kScenarioFile);
    auto child = startChild(killingItsHelper(file.parent_path()));
    const std::vector<pid_t> left = leftByHelperKiller(*child);
    SCENARIO_CHECK(left.size() == 3);
    std::ofstream out(file);
    for (const pid_t pid : left) out << pid << "\n";
    out.close();
    std::exit(0);
}

const int scenarioRun =
    test_support::runScenarioIfAsked(kScenario, {{"exit", [] { return exitAfterTheHelperWasKilled(); }}});

TEST(ChildProcess, NothingOutlivesAHelperThatAChildKilled) {
    using Clock = std::chrono::steady_clock;
    // This process becomes the subreaper above its helpers with the first of them.
    ChildSpec first = shell("exit 0");
    first.endDescendants = true;
    ASSERT_TRUE(startChild(first)->wait().success());
    // Left running by another child before the helper started, by a double fork: it comes up to
    // this process too, and it is not the helper's to end.
    ChildSpec other = shell("(exec sleep 60 </dev/null >/dev/null 2>&1 & echo $!)");
    other.input = ChildStream::Null;
    const Exchange launched = run(other);
    ASSERT_EQ(launched.ending, Exchange::Ending::Exited);
    const pid_t launchedElsewhere = std::stoi(launched.output);

    enum class Ending { Terminate, Release };
    for (const Ending ending : {Ending::Terminate, Ending::Release}) {
        SCOPED_TRACE(static_cast<int>(ending));
        test_support::TempDir dir;
        auto child = startChild(killingItsHelper(dir.path()));
        const std::vector<pid_t> left = leftByHelperKiller(*child);
        ASSERT_EQ(left.size(), 3u);
        const auto stopped = Clock::now();
        if (ending == Ending::Terminate)
            child->terminate(100ms);
        else
            child.reset();
        EXPECT_TRUE(waitUntil([&] { return stillRunning(left).empty(); }, 30s))
            << "waited for the child and what it left to end; still running:" << stillRunning(left);
        // What came up from the killed helper is stopped and killed at once, without a grace.
        EXPECT_LT(Clock::now() - stopped, 3s);
    }
    EXPECT_FALSE(test_support::processEnded(launchedElsewhere));
    ::kill(launchedElsewhere, SIGKILL);

    // This process quits while they run: it ends them on its way out.
    test_support::TempDir dir;
    const auto file = dir.path() / "left";
    const auto quit = test_support::runProcess({test_support::selfExecutable()},
                                               {{kScenario, "exit"}, {kScenarioFile, file.string()}}, 60s);
    const auto quitAt = Clock::now();
    ASSERT_EQ(quit.exitCode, 0) << quit.output;
    std::vector<pid_t> left;
    std::ifstream pids(file);
    for (pid_t pid; pids >> pid;) left.push_back(pid);
    ASSERT_EQ(left.size(), 3u);
    EXPECT_TRUE(waitUntil([&] { return stillRunning(left).empty(); }, 30s))
        << "waited for the child and what it left to end; still running:" << stillRunning(left);
    EXPECT_LT(Clock::now() - quitAt, 3s);
}

TEST(ChildProcess, ASignalReachesAChildUnderTheHelper) {
    ChildSpec spec = shell("exec sleep 60");
    spec.endDescendants = true;
    auto child = startChild(spec);
    child->signal(SIGUSR1);
    EXPECT_EQ(child->wait(), (ExitStatus{false, 0, SIGUSR1, false}));
}

TEST(ChildProcess, ExitsAndSignalsAreDescribedAsTheyHappened) {
    EXPECT_EQ(run(shell("exit 3")).status->describe(), "exit status: 3");
    EXPECT_EQ(run(shell("exit 0")).status->describe(), "exit status: 0");
    EXPECT_EQ(run(shell("kill -KILL $$")).status->describe(), "signal: 9 (SIGKILL)");
    EXPECT_EQ(run(shell("kill -KILL $$")).status->shellCode(), 137);
    EXPECT_EQ((ExitStatus{false, 0, SIGSEGV, true}).describe(), "signal: 11 (SIGSEGV) (core dumped)");
}

TEST(ChildProcess, WritingToAChildThatHasGoneIsAnErrorAndRaisesNoSignal) {
    ASSERT_EQ(signal(SIGPIPE, SIG_DFL), SIG_DFL);  // a SIGPIPE would end this test program
    auto child = startChild(shell("exit 0"));
    ASSERT_TRUE(child->wait().success());
    EXPECT_EQ(child->write("hello\n"), "Broken pipe (os error 32)");
    EXPECT_EQ(child->write(std::string(kMiB, 'x')), "Broken pipe (os error 32)");

    auto gone = startChild(shell("exit 0"));
    gone->wait();
    const Exchange result = gone->communicate(std::string(kMiB, 'x'), kMiB, {});
    EXPECT_EQ(result.ending, Exchange::Ending::InputFailed);
    EXPECT_EQ(result.error, "Broken pipe (os error 32)");
}

TEST(ChildProcess, ALongLivedChildIsWrittenFromOneThreadWhileAnotherReadsItsLines) {
    ChildSpec spec;
    spec.argv = {"cat"};
    auto child = startChild(spec);
    constexpr int kLines = 2000;
    std::thread writer([&] {
        for (int i = 0; i < kLines; ++i) ASSERT_FALSE(child->write("line " + std::to_string(i) + "\n"));
        ASSERT_FALSE(child->write(std::string(5000, 'L') + "\nafter the long one\nlast without feed"));
        child->closeInput();
    });
    for (int i = 0; i < kLines; ++i) {
        const LineRead line = child->readLine(100);
        ASSERT_EQ(line.kind, LineRead::Kind::Line);
        ASSERT_EQ(line.text, "line " + std::to_string(i));
    }
    EXPECT_EQ(child->readLine(100).kind, LineRead::Kind::TooLong);
    EXPECT_EQ(child->readLine(100).text, "after the long one");
    EXPECT_EQ(child->readLine(100).text, "last without feed");
    EXPECT_EQ(child->readLine(100).kind, LineRead::Kind::End);
    writer.join();
    EXPECT_TRUE(child->wait().success());
}

TEST(ChildProcess, ALineReadWaitsNoLongerThanAskedAndEndsOnInterrupt) {
    ChildSpec spec;
    spec.argv = {"cat"};
    auto child = startChild(spec);
    ASSERT_FALSE(child->write("partial"));
    EXPECT_EQ(child->readLine(100, 50ms).kind, LineRead::Kind::TimedOut);
    ASSERT_FALSE(child->write(" line\n"));
    EXPECT_EQ(child->readLine(100, 20s).text, "partial line");

    std::thread reader([&] { EXPECT_EQ(child->readLine(100).kind, LineRead::Kind::Stopped); });
    std::this_thread::sleep_for(50ms);
    child->interrupt();
    reader.join();
    EXPECT_EQ(child->write("x"), "interrupted");
    child->closeInput();
    EXPECT_TRUE(child->wait().success());
}

TEST(ChildProcess, ADroppedHandleLeavesTheChildToItsWaiterWhichReapsIt) {
    pid_t quick, lingering;
    {
        auto child = startChild(shell("read line; exit 0"));
        quick = child->pid();
    }  // the closed input ends it
    EXPECT_TRUE(waitUntil([&] { return processGone(quick); }));

    ChildSpec spec = shell("exec sleep 30");
    spec.input = ChildStream::Null;
    spec.terminateAfterRelease = 100ms;
    {
        auto child = startChild(spec);
        lingering = child->pid();
    }
    EXPECT_TRUE(waitUntil([&] { return processGone(lingering); }));
}

}  // namespace
