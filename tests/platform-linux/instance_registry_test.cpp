// The registry of running copies against real processes: what counts as running (a zombie, a
// process that took over the id, an entry nobody could have written do not), the pruning of
// stale entries, and the quit request.

#include <gtest/gtest.h>

#include "platform/child_process.h"
#include "platform/linux/instance_registry.h"

#include "tests/support/process.h"
#include "tests/support/ready_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <memory>

namespace {

using platform::InstanceRegistry;
using platform::RunningApplication;
using test_support::TempDir;
using namespace std::chrono_literals;

const std::string kId = "com.corvanta.halcyrine.helper";

std::unique_ptr<platform::ChildProcess> startShell(const std::string& script) {
    platform::ChildSpec spec;
    spec.argv = {"sh", "-c", script};
    spec.input = platform::ChildStream::Null;
    spec.output = platform::ChildStream::Null;
    return platform::startChild(spec);
}

TEST(InstanceRegistry, ListsTheLiveCopiesOfOneIdentifierOldestFirstInAPrivateFolder) {
    TempDir temp;
    InstanceRegistry registry(temp / "instances");
    EXPECT_TRUE(registry.running(kId).empty());  // no folder yet

    auto older = startShell("sleep 60");
    auto newer = startShell("sleep 60");
    auto foreign = startShell("sleep 60");
    registry.add(newer->pid(), kId, "/opt/Velmora");
    registry.add(older->pid(), kId, "/home/u/Applications/Velmora");
    registry.add(foreign->pid(), "org.example.other", "/opt/Other");
    registry.registerCurrentProcess(kId, "/build/Velmora");

    struct stat info {};
    ASSERT_EQ(::stat((temp / "instances").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0700u);

    const auto copies = registry.running(kId);
    ASSERT_EQ(copies.size(), 3u);
    // Oldest first: the two children in the order they started, this process before both.
    EXPECT_EQ(copies[0].pid, getpid());
    EXPECT_EQ(copies[1].pid, older->pid());
    EXPECT_EQ(copies[2].pid, newer->pid());
    EXPECT_EQ(copies[1].bundlePath, std::filesystem::path("/home/u/Applications/Velmora"));
    EXPECT_EQ(copies[1].bundleIdentifier, kId);
    for (auto* child : {older.get(), newer.get(), foreign.get()}) child->terminate(1s);
}

TEST(InstanceRegistry, CopiesThatEndedOrWhoseIdWasTakenOverAreNotRunningAndTheirEntriesGo) {
    TempDir temp;
    const auto folder = temp / "instances";
    InstanceRegistry registry(folder);

    // Ended and reaped: it waits for its input to end.
    platform::ChildSpec waiting;
    waiting.argv = {"sh", "-c", "read line"};
    waiting.output = platform::ChildStream::Null;
    auto ended = platform::startChild(waiting);
    registry.add(ended->pid(), kId, "/opt/Velmora");
    ended->closeInput();
    ended->wait();

    // Ended but not reaped: a zombie still answers signal 0.
    const pid_t zombie = fork();
    ASSERT_GE(zombie, 0);
    if (zombie == 0) {
        pause();  // ended by the test
        _exit(0);
    }
    registry.add(zombie, kId, "/opt/Velmora");
    ASSERT_EQ(registry.running(kId).size(), 1u);
    kill(zombie, SIGKILL);
    ASSERT_TRUE(test_support::waitUntil([&] { return test_support::processEnded(zombie); }));

    // A live process whose start time is not the one recorded: the id was given to another.
    auto live = startShell("sleep 60");
    registry.add(live->pid(), kId, "/opt/Velmora");
    const auto entry = folder / (std::to_string(live->pid()) + ".json");
    auto text = test_support::readFile(entry);
    const auto at = text.find("\"startTime\":");
    ASSERT_NE(at, std::string::npos);
    text.insert(at + 12, "1");  // a different start time
    test_support::writeFile(entry, text);
    // And entries that are not ours to read.
    test_support::writeFile(folder / "garbage.json", "{not json");
    test_support::writeFile(folder / "123.json", R"({"pid": 456, "startTime": 1, "bundleIdentifier": "x"})");

    EXPECT_TRUE(registry.running(kId).empty());
    EXPECT_TRUE(registry.hasTerminated(RunningApplication{zombie, kId, std::nullopt, 0}));
    EXPECT_TRUE(std::filesystem::is_empty(folder));

    // Asking a copy that is not running (the recorded start time is wrong) sends nothing.
    const auto stat = platform::readProcessStat(live->pid());
    ASSERT_TRUE(stat);
    registry.requestQuit(RunningApplication{live->pid(), kId, std::nullopt, stat->startTime + 1});
    EXPECT_FALSE(live->waitFor(300ms));
    live->terminate(1s);
    waitpid(zombie, nullptr, 0);
}

TEST(InstanceRegistry, TheQuitRequestIsSigtermThatACopyMayIgnore) {
    TempDir temp;
    InstanceRegistry registry(temp / "instances");
    // Each says it is ready once its trap is set: a SIGTERM before that would end it unhandled.
    auto quits =
        test_support::startShellWhenReady("trap 'exit 7' TERM; echo ready; while :; do sleep 0.1; done");
    auto ignores = test_support::startShellWhenReady("trap '' TERM; echo ready; while :; do sleep 0.1; done");
    registry.add(quits->pid(), kId, "/opt/Velmora");
    registry.add(ignores->pid(), kId, "/opt/Velmora");
    for (const auto& copy : registry.running(kId)) registry.requestQuit(copy);

    const auto status = quits->waitFor(20s);
    ASSERT_TRUE(status);
    EXPECT_EQ(status->code, 7);  // its own TERM handler ran: the request was SIGTERM
    const auto left = registry.running(kId);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].pid, ignores->pid());
    EXPECT_FALSE(registry.hasTerminated(left[0]));
    ignores->signal(SIGKILL);
    ignores->wait();
    EXPECT_TRUE(registry.hasTerminated(left[0]));
}

TEST(InstanceRegistry, ReadsAProcessStatWhoseNameHoldsSpacesAndParentheses) {
    TempDir temp;
    const auto program = temp / "odd) (name";
    std::filesystem::copy_file("/bin/sleep", program);
    platform::ChildSpec spec;
    spec.argv = {program.string(), "60"};
    spec.input = platform::ChildStream::Null;
    spec.output = platform::ChildStream::Null;
    auto child = platform::startChild(spec);
    const auto stat = platform::readProcessStat(child->pid());
    ASSERT_TRUE(stat);
    EXPECT_NE(stat->state, 'Z');
    EXPECT_GT(stat->startTime, 0u);
    EXPECT_EQ(stat->processGroup, getpgrp());
    EXPECT_TRUE(platform::processRunning(child->pid(), stat->startTime));
    child->terminate(1s);
    EXPECT_FALSE(platform::processRunning(child->pid(), stat->startTime));
}

}  // namespace
