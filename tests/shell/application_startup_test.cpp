// The start-up order with recording steps on the Qt main thread, over the real install location
// and a registry of running copies of its own: with no other copy the model starts before the
// login item is looked at and this copy is registered; with an older copy (a real process in the
// registry) the model starts only once it has exited, or after the wait when it ignores the
// request, both copies then running; onboarding always comes on a later turn of the loop.

#include "app/shell/application_startup.h"
#include "app/shell/app_location.h"
#include "app/shell/qt_main_thread.h"
#include "platform/fake/fake_login_item.h"
#include "platform/linux/instance_registry.h"
#include "tests/shell/shell_test_harness.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <chrono>
#include <csignal>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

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

const std::string kId = "com.corvanta.halcyrine.helper";

// The install location over a registry of running copies in a folder of the test's own, with
// boot-clock timers on a thread beside the Qt loop (they post back to the main thread).
struct Copies {
    test_support::TempDir dir;
    std::shared_ptr<platform::InstanceRegistry> registry =
        std::make_shared<platform::InstanceRegistry>(dir / "registry");
    boost::asio::io_context io;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work =
        boost::asio::make_work_guard(io);
    std::thread timers{[this] { io.run(); }};
    std::shared_ptr<shell::QtMainThread> mainThread = std::make_shared<shell::QtMainThread>();
    std::shared_ptr<shell::AppLocation> location;

    Copies() {
        std::filesystem::create_directories(dir / "registry");
        std::filesystem::permissions(dir / "registry", std::filesystem::perms::owner_all);
        shell::AppLocation::Setup setup;
        setup.runningBundle = dir / "Velmora";
        setup.ownIdentifier = kId;
        setup.ownPid = ::getpid();
        setup.runningApplications = registry;
        setup.loginItem = std::make_shared<platform::FakeLoginItem>();
        setup.mainThread = mainThread;
        setup.scheduler = std::make_shared<host::BootClockScheduler>(io.get_executor());
        location = shell::AppLocation::create(std::move(setup));
    }
    ~Copies() {
        work.reset();
        io.stop();
        timers.join();
    }
    // Records a running process as an older copy of the application.
    void add(pid_t pid) { registry->add(pid, kId, dir / "Older" / "Velmora"); }
};

struct Recorder {
    std::vector<std::string> steps;
    std::optional<Clock::time_point> startedAt;

    shell::ApplicationStartup::Services services(Copies& copies) {
        shell::ApplicationStartup::Services s;
        s.mainThread = copies.mainThread;
        s.touchSharedObjects = [this] { steps.push_back("shared objects"); };
        s.hasOtherRunningCopies = [&copies] { return !copies.location->otherRunningCopies().empty(); };
        s.registerRunningCopy = [this, &copies] {
            steps.push_back("registered");
            copies.location->registerRunningCopy();
        };
        s.quitOtherRunningCopies = [this, &copies](std::chrono::milliseconds timeout,
                                                   std::function<void()> done) {
            steps.push_back("quit others");
            copies.location->quitOtherRunningCopies(timeout, std::move(done));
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
    Copies none;
    Recorder recorder;
    shell::ApplicationStartup::run(recorder.services(none));
    EXPECT_EQ(recorder.steps, (std::vector<std::string>{"shared objects", "registered", "start model",
                                                        "login item", "permission monitor"}));
    ASSERT_TRUE(spinUntil([&] { return recorder.steps.size() == 6; }));
    EXPECT_EQ(recorder.steps.back(), "onboarding");
    // This copy is now known to the next one.
    const auto known = none.registry->running(kId);
    ASSERT_EQ(known.size(), 1u);
    EXPECT_EQ(known[0].pid, ::getpid());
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
        Copies copies;
        copies.add(older.pid());
        // The shell must have set its trap before it is asked to quit.
        std::this_thread::sleep_for(300ms);
        Recorder recorder;
        const auto launched = Clock::now();
        shell::ApplicationStartup::run(recorder.services(copies));
        // Nothing waits in start-up itself: the model has not started when it returns.
        EXPECT_EQ(recorder.steps, (std::vector<std::string>{"shared objects", "registered", "login item",
                                                            "permission monitor"}));
        ASSERT_TRUE(spinUntil([&] { return recorder.startedAt.has_value(); }));
        EXPECT_EQ(recorder.steps, (std::vector<std::string>{"shared objects", "registered", "login item",
                                                            "permission monitor", "quit others", "onboarding",
                                                            "start model"}));
        EXPECT_GE(*recorder.startedAt - launched, c.earliestStart);
        if (c.keepsRunning) {
            EXPECT_TRUE(older.running()) << "the older copy is never forced";
        } else {
            EXPECT_TRUE(test_support::processEnded(older.pid()));
        }
    }
}

}  // namespace
