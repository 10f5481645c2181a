#pragma once
// The task store every agent run uses: one JSON file per task ("{id}.json") in one folder, each
// rewritten whole (through a uniquely named temporary sibling and a rename) on every change,
// without waiting for the disk. Operations block the calling thread for their file work. One store object
// runs its operations one at a time; updates of one task file are also serialised with every other store
// object of this process, so two runs or a run and a reader in the same process never lose a change. Nothing
// is locked against other processes.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/src/task.h"

namespace agent_store_fs {

namespace uuid_like {

// The process-wide counter that tells apart ids made in the same nanosecond. Starts at 0.
extern std::atomic<std::uint64_t> N;

// "{nanoseconds since the Unix epoch}-{counter}", both in lowercase hexadecimal without leading
// zeros; takes the next counter value.
std::string next_id(std::chrono::system_clock::time_point now);

}  // namespace uuid_like

class FsTaskStore : public agent_core::TaskStore {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    // A store on `dir`, creating the folder and its missing parents; StoreError with the
    // system's text when that fails. Removes the temporary files of task writes that a crash cut
    // short more than a day ago. The clock (the system's unless a test gives one) dates new
    // records and makes their ids.
    static agent_core::Result<std::shared_ptr<FsTaskStore>> open(const std::filesystem::path& dir);
    static agent_core::Result<std::shared_ptr<FsTaskStore>> open(const std::filesystem::path& dir,
                                                                 Clock clock);

    FsTaskStore(const FsTaskStore&) = delete;
    FsTaskStore& operator=(const FsTaskStore&) = delete;

    const std::filesystem::path& folder() const { return dir_; }

    agent_core::Result<std::string> create(std::string_view prompt,
                                           const std::optional<std::string>& scope) override;
    // The task file is created exclusively: an id in use (by any writer) is refused.
    agent_core::Result<void> create_with_id(std::string_view id, std::string_view prompt,
                                            const std::optional<std::string>& scope) override;
    // A task without a readable file gives "no such task: {id}"; an unparsable file the
    // reader's text. An id that is not a usable task id is refused as such.
    agent_core::Result<void> append(std::string_view id, const agent_core::TaskEvent& event) override;
    agent_core::Result<void> set_status(std::string_view id, agent_core::TaskStatus status) override;
    agent_core::Result<void> set_usage(std::string_view id, const agent_core::Usage& usage,
                                       std::string_view model) override;
    // None for a missing, unreadable or malformed file; never fails.
    agent_core::Result<std::optional<agent_core::TaskRecord>> get(std::string_view id) override;
    // The readable records of the folder, newest created_at_unix first; records of the same
    // second keep the folder listing's order. Entries that cannot be listed or read are left
    // out. Never fails.
    agent_core::Result<std::vector<agent_core::TaskRecord>> list(std::size_t limit) override;

private:
    FsTaskStore(std::filesystem::path dir, Clock clock);

    std::filesystem::path taskPath(std::string_view id) const;
    agent_core::Result<agent_core::TaskRecord> read_rec(std::string_view id) const;
    agent_core::Result<void> write_rec(const agent_core::TaskRecord& record) const;
    // One read-modify-write of the task's file, under this object's mutex and the file's lock.
    agent_core::Result<void> update(std::string_view id,
                                    const std::function<void(agent_core::TaskRecord&)>& change);

    const std::filesystem::path dir_;
    const Clock clock_;
    std::mutex mutex_;  // guards no data: this object's operations run one at a time
};

}  // namespace agent_store_fs
