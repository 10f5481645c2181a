#pragma once
// A permission monitor on fakes for the shell's tests: a probe the test sets, the stored list in
// memory, a main thread turned by hand, a scheduler whose time moves only when told, system
// events the test fires, and the settings URLs opened.

#include "app/host/fake_deadline_scheduler.h"
#include "app/shell/permission_monitor.h"
#include "platform/fake/fake_permission_probe.h"
#include "tests/shell/fake_permission_defaults.h"
#include "tests/shell/shell_test_harness.h"

#include <memory>
#include <string>
#include <vector>

namespace shell_test {

struct FakeSystemEvents final : shell::SystemEvents {
    void subscribe(Handlers handlers) override { subscribers.push_back(std::move(handlers)); }
    std::vector<Handlers> subscribers;
};

struct PermissionMonitorParts {
    // A monitor made now from the parts (it probes and reads the stored list at once).
    std::shared_ptr<shell::PermissionMonitor> makeMonitor() {
        return shell::PermissionMonitor::create(shell::PermissionMonitor::Services{
            defaults, probe, mainThread, scheduler, events,
            [this](const std::string& url) { opened.push_back(url); },
            [scheduler = scheduler] { return host::BootClock::time_point(scheduler->now()); }});
    }

    std::shared_ptr<FakePermissionDefaults> defaults = std::make_shared<FakePermissionDefaults>();
    std::shared_ptr<platform::FakePermissionProbe> probe = std::make_shared<platform::FakePermissionProbe>();
    std::shared_ptr<ManualMainThread> mainThread = std::make_shared<ManualMainThread>();
    std::shared_ptr<host::FakeDeadlineScheduler> scheduler = std::make_shared<host::FakeDeadlineScheduler>();
    std::shared_ptr<FakeSystemEvents> events = std::make_shared<FakeSystemEvents>();
    std::vector<std::string> opened;
};

}  // namespace shell_test
