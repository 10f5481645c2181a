#pragma once
// Running copies held in memory for tests: the test adds copies, says which of them quit when
// asked, and reads the quit requests and the registrations. Main thread only.

#include "platform/running_applications.h"

#include <algorithm>
#include <utility>
#include <vector>

namespace platform {

class FakeRunningApplications final : public RunningApplications {
public:
    struct Registration {
        std::string bundleIdentifier;
        std::filesystem::path bundlePath;
    };

    void registerCurrentProcess(const std::string& bundleIdentifier,
                                const std::filesystem::path& bundlePath) override {
        registrations_.push_back({bundleIdentifier, bundlePath});
    }
    std::vector<RunningApplication> running(const std::string& bundleIdentifier) override {
        std::vector<RunningApplication> found;
        for (const auto& copy : copies_) {
            if (!copy.terminated && copy.app.bundleIdentifier == bundleIdentifier) found.push_back(copy.app);
        }
        return found;
    }
    void requestQuit(const RunningApplication& app) override {
        quitRequests_.push_back(app.pid);
        if (auto* copy = find(app.pid); copy != nullptr && copy->quitsWhenAsked) copy->terminated = true;
    }
    bool hasTerminated(const RunningApplication& app) override {
        const auto* copy = find(app.pid);
        return copy == nullptr || copy->terminated;
    }

    // A running copy; `quitsWhenAsked` false makes it ignore quit requests.
    void add(pid_t pid, std::string bundleIdentifier, std::optional<std::filesystem::path> bundlePath,
             bool quitsWhenAsked = true) {
        copies_.push_back({RunningApplication{pid, std::move(bundleIdentifier), std::move(bundlePath), 0},
                           quitsWhenAsked, false});
    }
    // The copy ends by itself.
    void terminate(pid_t pid) {
        if (auto* copy = find(pid)) copy->terminated = true;
    }

    const std::vector<pid_t>& quitRequests() const { return quitRequests_; }
    const std::vector<Registration>& registrations() const { return registrations_; }

private:
    struct Copy {
        RunningApplication app;
        bool quitsWhenAsked;
        bool terminated;
    };
    Copy* find(pid_t pid) {
        auto it =
            std::find_if(copies_.begin(), copies_.end(), [&](const Copy& c) { return c.app.pid == pid; });
        return it == copies_.end() ? nullptr : &*it;
    }

    std::vector<Copy> copies_;
    std::vector<pid_t> quitRequests_;
    std::vector<Registration> registrations_;
};

}  // namespace platform
