// The start-up order with recording steps on the Qt main thread: with no other copy the model
// starts before the login item is looked at; with an older copy (a real process) the model
// starts only once it has exited, or after the wait when it ignores the request, both copies
// then running; onboarding always comes on a later turn of the loop.

#include "app/shell/application_startup.h"
#include "app/shell/qt_main_thread.h"
#include "tests/shell/shell_test_harness.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Runs the Qt loop until `condition` holds; false when it still does not after `ceiling`.
template <typename Condition>
bool spinUntil(Condition condition, std::chrono::milliseconds ceiling = 30s) {
    const auto deadline = Clock::now() + ceiling;
    while (!condition()) {
        if (Clock::now() > deadline) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        std::this_thread::sleep_for(2ms);
    }
    return true;
}

// The application's other copies as real processes: the request is SIGTERM, and the wait checks
// every 0.1 s without blocking the loop.
struct OtherCopies {
    std::vector<pid_t> pids;
    int requests = 0;

    bool any() const {
        for (const pid_t pid : pids)
            if (!test_support::processEnded(pid)) return true;
        return false;
    }
    void quit(std::chrono::milliseconds timeout, std::function<void()> done) {
        for (const pid_t pid : pids) ::kill(pid, SIGTERM);
        ++requests;
        const auto deadline = Clock::now() + timeout;
        auto check = std::make_shared<std::function<void()>>();
        *check = [this, deadline, done, check] {
            if (!any() || Clock::now() >= deadline) {
                done();
                *check = nullptr;  // ends the cycle of the shared function
                return;
            }
            QTimer::singleShot(100, [check] { (*check)(); });
        };
        (*check)();
    }
};

struct Recorder {
    std::vector<std::string> steps;
    std::optional<Clock::time_point> startedAt;
    std::shared_ptr<shell::QtMainThread> mainThread = std::make_shared<shell::QtMainThread>();

    shell::ApplicationStartup::Services services(OtherCopies& copies) {
        shell::ApplicationStartup::Services s;
        s.mainThread = mainThread;
        s.touchSharedObjects = [this] { steps.push_back("shared objects"); };
        s.hasOtherRunningCopies = [&copies] { return copies.any(); };
        s.registerRunningCopy = [this] { steps.push_back("registered"); };
        s.quitOtherRunningCopies = [this, &copies](std::chrono::milliseconds timeout,
                                                   std::function<void()> done) {
            steps.push_back("quit others");
            copies.quit(timeout, std::move(done));
        };
        s.startModel = [this] {
            steps.push_back("start model");
            startedAt = Clock::now();
        };
        s.adoptLoginItemAfterMove = [this] { steps.push_back("login item"); };
        s.startPermissionMonitor = [this] { steps.push_back("permission monitor"); };
        s.presentOnboardingIfNeeded = [this] { steps.push_back("onboarding"); };
        return s;
    }
};

TEST(ApplicationStartup, WithNoOtherCopyTheModelStartsAtOnceBeforeTheLoginItemAndOnboardingComesLater) {
    OtherCopies none;
    Recorder recorder;
    shell::ApplicationStartup::run(recorder.services(none));
    EXPECT_EQ(recorder.steps, (std::vector<std::string>{"shared objects", "registered", "start model", "login item",
                                                        "permission monitor"}));
    ASSERT_TRUE(spinUntil([&] { return recorder.steps.size() == 6; }));
    EXPECT_EQ(recorder.steps.back(), "onboarding");
    EXPECT_EQ(none.requests, 0);
}

// An older copy that quits a second after it is asked; one that ignores the request.
struct OlderCopyCase {
    const char* name;
    const char* script;
    std::chrono::milliseconds earliestStart;  // after the request
    bool keepsRunning;
};

TEST(ApplicationStartup, WithAnOlderCopyTheModelStartsOnceItHasGoneOrTheWaitHasEnded) {
    const OlderCopyCase cases[] = {
        {"quits after a second", "trap 'sleep 1; exit 0' TERM; while :; do sleep 0.05; done", 1s, false},
        {"ignores the request", "trap '' TERM; while :; do sleep 0.05; done", 3s, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::BackgroundProcess older({"sh", "-c", c.script});
        OtherCopies copies{{older.pid()}};
        // The shell must have set its trap before it is asked to quit.
        std::this_thread::sleep_for(300ms);
        Recorder recorder;
        const auto launched = Clock::now();
        shell::ApplicationStartup::run(recorder.services(copies));
        // Nothing waits in start-up itself: the model has not started when it returns.
        EXPECT_EQ(recorder.steps,
                  (std::vector<std::string>{"shared objects", "registered", "login item", "permission monitor"}));
        ASSERT_TRUE(spinUntil([&] { return recorder.startedAt.has_value(); }));
        EXPECT_EQ(copies.requests, 1);
        EXPECT_EQ(recorder.steps,
                  (std::vector<std::string>{"shared objects", "registered", "login item", "permission monitor",
                                            "quit others", "onboarding", "start model"}));
        EXPECT_GE(*recorder.startedAt - launched, c.earliestStart);
        if (c.keepsRunning) {
            EXPECT_TRUE(older.running()) << "the older copy is never forced";
        } else {
            EXPECT_TRUE(test_support::processEnded(older.pid()));
        }
    }
}

}  // namespace
