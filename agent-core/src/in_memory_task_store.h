#pragma once
// A complete TaskStore that keeps its records in memory only: nothing is written anywhere and
// every record goes with the store. Safe to share between threads (records lock, then the
// creation-order lock; never the other way round).

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "agent-core/src/task.h"

namespace agent_core {

class InMemoryTaskStore : public TaskStore {
public:
    // Whole seconds since the Unix epoch (0 before it); the system clock unless a test gives one.
    using Clock = std::function<std::uint64_t()>;

    InMemoryTaskStore();
    explicit InMemoryTaskStore(Clock clock);

    // A random version-4 UUID as the id.
    Result<std::string> create(std::string_view prompt, const std::optional<std::string>& scope) override;
    Result<void> create_with_id(std::string_view id, std::string_view prompt,
                                const std::optional<std::string>& scope) override;
    // A missing task gives StoreError "no such task" (these three).
    Result<void> append(std::string_view id, const TaskEvent& event) override;
    Result<void> set_status(std::string_view id, TaskStatus status) override;
    Result<void> set_usage(std::string_view id, const Usage& usage, std::string_view model) override;
    Result<std::optional<TaskRecord>> get(std::string_view id) override;
    // Newest created first, by creation order (not by created_at_unix).
    Result<std::vector<TaskRecord>> list(std::size_t limit) override;

private:
    // Runs `change` on the record under the records lock, or fails with "no such task".
    Result<void> update(std::string_view id, const std::function<void(TaskRecord&)>& change);

    Clock clock_;
    std::mutex recordsMutex_;
    std::map<std::string, TaskRecord, std::less<>> records_;  // guarded by recordsMutex_
    std::mutex orderMutex_;
    std::vector<std::string> order_;  // guarded by orderMutex_; ids in creation order
};

// A random version-4 UUID from the system's random source, in its 36-character hyphenated
// lower-case form; StoreError with the system's text if the source fails.
Result<std::string> random_uuid_v4();

}  // namespace agent_core
