#pragma once
// The agent host's services while the agent runtime is not joined to the application yet:
// sessions still register as listeners and brain sinks and leave cleanly, but no task runs,
// every list is empty and every edit is ignored (and logged). Any thread. The provider store
// and the credentials are real already: inactiveAgentServices() leaves them for main() to set.

#include "app/host/agent_services.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <map>
#include <mutex>

namespace app {

class InactiveAgentCoordinator final : public host::AgentCoordinator {
public:
    kit::Uuid addListener(std::shared_ptr<kit::SecureSession> session) override {
        const auto id = kit::Uuid::random();
        std::lock_guard guard(lock_);
        listeners_[id] = std::move(session);
        return id;
    }
    void removeListener(const kit::Uuid& id) override {
        std::lock_guard guard(lock_);
        listeners_.erase(id);
    }
    void submit(const std::string&, const std::string&, kit::TaskReach) override {
        log_.info("a prompt arrived, but the agent is not part of this build");
    }
    void cancelAll() override {}
    std::string snapshotJSON() override { return "{}"; }

private:
    platform::Logger log_{"agent"};
    std::mutex lock_;
    std::map<kit::Uuid, std::shared_ptr<kit::SecureSession>> listeners_;
};

class InactiveBrainBroadcast final : public host::BrainBroadcast {
public:
    std::int64_t registerSink(host::BrainSink sink) override {
        std::lock_guard guard(lock_);
        sinks_[next_] = std::move(sink);
        return next_++;
    }
    void unregisterSink(std::int64_t token) override {
        std::lock_guard guard(lock_);
        sinks_.erase(token);
    }

private:
    std::mutex lock_;
    std::int64_t next_ = 0;
    std::map<std::int64_t, host::BrainSink> sinks_;
};

class InactiveBrainWatcher final : public host::BrainWatcher {
public:
    void start() override {}
};

class InactiveAgentDataStore final : public host::AgentDataStore {
public:
    std::filesystem::path root() const override { return platform::dataFolder(); }
    std::string memoryJSON() override { return "[]"; }
    void forget(const std::string&) override { ignored(); }
    void remember(const std::string&, const std::string&) override { ignored(); }
    std::string workspacesJSON() override { return R"({"workspaces":[]})"; }
    std::string historyJSON(int) override { return "[]"; }

private:
    void ignored() const { platform::Logger("agent").info("a memory edit was ignored: the agent is not part of this build"); }
};

class InactiveBriefingRunner final : public host::BriefingRunner {
public:
    std::string recentJSON(int) override { return "[]"; }
};

class InactiveFollowupStore final : public host::FollowupStore {
public:
    std::string listJSON() override { return "[]"; }
    void upsert(const std::string&, const std::string&, bool) override {}
    void remove(const std::string&) override {}
};

class InactiveScheduleRunner final : public host::ScheduleRunner {
public:
    void start() override {}
    void upsert(const std::string&) override {}
    void remove(const std::string&) override {}
};

inline host::AgentServices inactiveAgentServices() {
    return host::AgentServices{std::make_shared<InactiveAgentCoordinator>(), std::make_shared<InactiveBrainBroadcast>(),
                               std::make_shared<InactiveBrainWatcher>(),     std::make_shared<InactiveAgentDataStore>(),
                               std::make_shared<InactiveBriefingRunner>(),   std::make_shared<InactiveFollowupStore>(),
                               nullptr,  // providers: set by main()
                               std::make_shared<InactiveScheduleRunner>(),
                               nullptr};  // credentials: set by main()
}

}  // namespace app
