#pragma once
// Fresh agent lists (memory, task history, schedules) for every connected phone: a table of the
// phone sessions' sinks and the three pushes that read one list each and hand its frame to every
// sink. The table sits behind one lock, never held while files are read or sinks are called, so
// a sink may register or unregister. Any thread.

#include "app/host/agent_services.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>

namespace agent_host {

class BrainBroadcast final : public host::BrainBroadcast {
public:
    // The newest task records a history push carries.
    static constexpr int kHistoryLimit = 30;

    explicit BrainBroadcast(std::shared_ptr<host::AgentDataStore> store);

    // Tokens count up from 0 in registration order and are never reused.
    std::int64_t registerSink(host::BrainSink sink) override;
    void unregisterSink(std::int64_t token) override;

    // Each reads its list only when a sink is registered, and hands the frame to every sink
    // registered when it began.
    void memoryChanged();
    void historyChanged();
    void schedulesChanged();

    std::size_t sinkCount() const;

private:
    // The sinks registered now; none means nothing needs reading.
    std::vector<host::BrainSink> sinks() const;

    std::shared_ptr<host::AgentDataStore> store_;
    mutable std::mutex lock_;
    std::int64_t nextID_ = 0;
    std::map<std::int64_t, host::BrainSink> sinks_;
};

}  // namespace agent_host
