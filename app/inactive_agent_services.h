#pragma once
// The agent coordinator while phone prompts are not joined to the application yet: sessions
// still register as listeners and leave cleanly, but no prompt runs (it is logged). Any thread.
// Every other agent service is real: main() sets them.

#include "app/host/agent_services.h"
#include "platform/log.h"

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

// The placeholder of the coordinator; main() sets the other services.
inline host::AgentServices inactiveAgentServices() {
    host::AgentServices services;
    services.coordinator = std::make_shared<InactiveAgentCoordinator>();
    return services;
}

}  // namespace app
