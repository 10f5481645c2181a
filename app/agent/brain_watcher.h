#pragma once
// Keeps the phones' agent lists fresh: watches the agent data folder and its "tasks" folder
// (entries created, deleted or moved, the folder itself deleted or moved; an atomic rewrite is
// a create and a move) and, 400 ms after the last change of a burst, pushes memory, history and
// schedules to every registered sink, once. One thread of its own does the set-up, waits for
// events and runs the pushes, so pushes never overlap.

#include "app/agent/brain_broadcast.h"
#include "app/host/agent_services.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <mutex>
#include <thread>

namespace agent_host {

class BrainWatcher final : public host::BrainWatcher {
public:
    static constexpr std::chrono::milliseconds kPushDelay{400};

    BrainWatcher(std::shared_ptr<BrainBroadcast> broadcast, std::filesystem::path dataFolder);
    // Ends the thread (the application's watcher lives until the process ends).
    ~BrainWatcher() override;
    BrainWatcher(const BrainWatcher&) = delete;
    BrainWatcher& operator=(const BrainWatcher&) = delete;

    // Starts the thread on the first call; later calls change nothing.
    void start() override;

private:
    void loop(std::stop_token stop);
    void push();

    std::shared_ptr<BrainBroadcast> broadcast_;
    std::filesystem::path dataFolder_;
    std::mutex lock_;
    int wakeFd_ = -1;  // written to end the thread
    std::jthread thread_;
};

}  // namespace agent_host
