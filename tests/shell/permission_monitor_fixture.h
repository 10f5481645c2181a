#pragma once
// A permission monitor on fakes for the shell's tests: a probe the test sets, the settings in a
// "settings.json" of a temporary folder, a main thread turned by hand, a scheduler whose time moves only when
// told, system events the test fires, and the settings URLs opened.

#include "app/host/fake_deadline_scheduler.h"
#include "app/shell/permission_monitor.h"
#include "platform/fake/fake_permission_probe.h"
#include "tests/shell/shell_test_harness.h"
#include "tests/support/temp_dir.h"

#include <nlohmann/json.hpp>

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

    // Replaces the settings file with `text`.
    void storeSettings(const std::string& text) const { test_support::writeFile(settingsFile(), text); }
    // The stored "permissionsEverGranted" as JSON (null when missing; discarded when the file is
    // no JSON object).
    nlohmann::json storedEverGranted() const {
        if (!std::filesystem::exists(settingsFile())) return nullptr;
        const auto settings = nlohmann::json::parse(test_support::readFile(settingsFile()), nullptr, false);
        if (!settings.is_object()) return nlohmann::json(nlohmann::json::value_t::discarded);
        return settings.value("permissionsEverGranted", nlohmann::json());
    }
    std::filesystem::path settingsFile() const { return folder / "settings.json"; }

    test_support::TempDir folder;
    std::shared_ptr<host::UserDefaults> defaults = std::make_shared<host::UserDefaults>(settingsFile());
    std::shared_ptr<platform::FakePermissionProbe> probe = std::make_shared<platform::FakePermissionProbe>();
    std::shared_ptr<ManualMainThread> mainThread = std::make_shared<ManualMainThread>();
    std::shared_ptr<host::FakeDeadlineScheduler> scheduler = std::make_shared<host::FakeDeadlineScheduler>();
    std::shared_ptr<FakeSystemEvents> events = std::make_shared<FakeSystemEvents>();
    std::vector<std::string> opened;
};

}  // namespace shell_test
