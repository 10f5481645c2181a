#pragma once
// Where the phones' prompts become agent runs: one prompt runs at a time, later ones wait in a
// first-in, first-out queue, and every task event of the running prompt goes to every connected
// phone and into the active task's newest 120 events. Its state sits behind one lock; frames go
// out from its strand, in event order for each phone. Each run occupies a thread of its own
// (blocked in the bridge), so no caller ever waits for a run or for a phone.

#include "app/agent/agent_bridge.h"
#include "app/host/agent_services.h"
#include "kit/active_task_snapshot.h"

#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/strand.hpp>

namespace agent_host {

class AgentCoordinator final : public host::AgentCoordinator,
                               public std::enable_shared_from_this<AgentCoordinator> {
public:
    struct Services {
        std::shared_ptr<PromptRunner> bridge;
        std::shared_ptr<host::ProviderStore> providers;
        // The key for the active provider: none when it needs one and none is stored; empty for a
        // provider that needs none.
        std::function<std::optional<std::string>()> apiKey;
        // The persona text of a run (the stored default, else the built-in text).
        std::function<std::string()> persona;
    };

    static constexpr std::size_t kEventHistory = 120;
    static constexpr std::int64_t kSnapshotBudget = 65249;

    static std::shared_ptr<AgentCoordinator> create(const boost::asio::any_io_executor& executor,
                                                    Services services);

    kit::Uuid addListener(std::shared_ptr<kit::SecureSession> session) override;
    void removeListener(const kit::Uuid& id) override;
    void submit(const std::string& prompt, const std::string& scope, kit::TaskReach reach) override;
    void cancelAll() override;
    std::string snapshotJSON() override;

    // Runs whose thread has not ended yet (for tests that must not end while one still does).
    int runThreadsAlive() const { return liveRuns_->load(); }

private:
    struct Pending {
        std::string prompt;
        std::string scope;
        kit::TaskReach reach;
    };

    AgentCoordinator(const boost::asio::any_io_executor& executor, Services services);

    // Under `lock_`: makes the prompt the running one and returns its run number.
    std::uint64_t beginLocked(const Pending& pending);
    // Cancels the runtime's runs and starts the run's thread.
    void launch(Pending pending, std::uint64_t run);
    // The body of a run's thread.
    static void runTask(std::weak_ptr<AgentCoordinator> weak, Services services, Pending pending,
                        std::uint64_t run);
    // Records the event and sends it to every listener, unless a newer prompt has started.
    void broadcast(std::uint64_t run, kit::TaskEventKind kind, const std::string& text);
    // The run has ended: when it is still the current one, the coordinator goes idle or starts
    // the oldest queued prompt.
    void finishAndDrain(std::uint64_t run);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Services services_;
    std::shared_ptr<std::atomic<int>> liveRuns_ = std::make_shared<std::atomic<int>>(0);

    std::mutex lock_;
    std::map<kit::Uuid, std::shared_ptr<kit::SecureSession>> listeners_;
    bool isRunning_ = false;
    std::uint64_t currentRun_ = 0;  // the number of the newest prompt started; 0 before any
    std::deque<Pending> queued_;
    std::optional<std::string> activePrompt_;
    std::deque<kit::ActiveTaskSnapshot::Event> activeEvents_;
};

}  // namespace agent_host
