#pragma once
// The agent's data folder and the views of its files that the phone reads and edits: the
// remembered facts ("memory.json"), the task history (the "tasks" folder, kept at its newest 200
// files and every file of the last day) and the workspace registry ("workspaces.json"). Every
// call reads its files anew; keys a view does not name pass through unchanged; failures end in a
// fixed fallback text or a log line (category "agent-data"), never in an error for the caller.
//
// The owner's memory edits and the runtime's memory store (FsMemory) write "memory.json" under
// one per-file lock, so within this process neither undoes the other. Any thread.

#include "app/host/agent_services.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace agent_host {

class AgentDataStore final : public host::AgentDataStore {
public:
    // Whole seconds since 1970-01-01 UTC.
    using Clock = std::function<std::uint64_t()>;

    static constexpr std::size_t kKeptTaskFiles = 200;
    // Task files modified this recently are never pruned: the daily spending ceiling sums the
    // records of that window.
    static constexpr std::chrono::hours kSpendWindow{24};
    static constexpr std::size_t kOutcomeCharacters = 180;

    // Views of the files in `root` (not created here); the system clock unless a test gives one.
    explicit AgentDataStore(std::filesystem::path root);
    AgentDataStore(std::filesystem::path root, Clock clock);

    std::filesystem::path root() const override { return root_; }
    std::filesystem::path memoryFile() const { return root_ / "memory.json"; }
    std::filesystem::path tasksFolder() const { return root_ / "tasks"; }

    // The entries of "memory.json" newest "updated_at_unix" first (entries without an integer
    // time count as 0; equal times keep file order), compact; "[]" when missing or not an array
    // of objects.
    std::string memoryJSON() override;
    // Removes every entry whose "key" equals `key` (untrimmed) and rewrites the file, also when
    // none matched; a file that cannot be read or parsed is left alone, silently.
    void forget(const std::string& key) override;
    // Stores the fact under the trimmed key, stated by the owner, now: the first entry with that
    // key takes the new value, time and provenance and keeps its other keys (its "scope"), or a
    // new entry is appended. A blank key does nothing. A file that exists but cannot be read or
    // parsed is refused with an error line instead of being replaced.
    void remember(const std::string& key, const std::string& value) override;
    // The text of "workspaces.json" as stored, or {"workspaces":[]} when missing, unreadable or
    // empty.
    std::string workspacesJSON() override;
    // Prunes the "tasks" folder to its 200 most recently modified task files (and any other
    // modified in the last kSpendWindow, by the store's clock), then summarises
    // each task file ({"id", "prompt", "status", "createdAt", "steps", "outcome"}), newest
    // "created_at_unix" first, and returns the first `limit` as a compact array; "[]" when the
    // folder cannot be listed. The task store's temporary files are neither listed nor counted.
    std::string historyJSON(int limit) override;

private:
    // Deletes the least recently modified task files beyond kKeptTaskFiles of `names` (the
    // folder's listing) that were not modified within kSpendWindow; logs how many it tried to
    // delete.
    void pruneTaskFiles(const std::vector<std::string>& names) const;

    const std::filesystem::path root_;
    const Clock clock_;
};

}  // namespace agent_host
