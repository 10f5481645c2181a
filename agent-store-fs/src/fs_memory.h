#pragma once
// The Memory every agent run uses: the facts live in one JSON file ("memory.json"), read anew by
// every operation so that the application's rewrites are seen at once, and rewritten whole
// (through a uniquely named temporary sibling and a rename) by every change, owner facts first
// and at most 200 entries besides the owner's facts, which are never dropped. A file that
// exists but cannot be read or parsed is never replaced by a change: remember and forget fail
// and leave it for the owner to mend.
// One store object runs its operations one at a time; changes of one file are also serialised
// with every other store object of this process. Nothing is locked against other processes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/src/memory.h"

namespace agent_store_fs {

class FsMemory : public agent_core::Memory {
public:
    // Whole seconds since the Unix epoch (0 before it); the system clock unless a test gives one.
    using Clock = std::function<std::uint64_t()>;

    // The most entries a write of the runtime keeps, unless the owner's facts alone are more.
    static constexpr std::size_t kMaxEntries = 200;

    // A store on the file at `path` (kept as given). Creates the file's folder and its missing
    // parents, not the file; StoreError with the system's text when that fails. Removes the
    // file's temporary siblings that a crash left behind more than a day ago.
    static agent_core::Result<std::shared_ptr<FsMemory>> open(std::filesystem::path path);
    static agent_core::Result<std::shared_ptr<FsMemory>> open(std::filesystem::path path, Clock clock);

    // The entries of the file in file order; empty when the file is missing, unreadable or not
    // valid memory JSON. Never fails.
    static std::vector<agent_core::MemoryEntry> load(const std::filesystem::path& path);
    // Writes the entries in the order and number `arrange` gives them. StoreError with the
    // system's text when the write or the rename fails; the file is then unchanged.
    static agent_core::Result<void> save(const std::filesystem::path& path,
                                         std::vector<agent_core::MemoryEntry> entries);

    FsMemory(const FsMemory&) = delete;
    FsMemory& operator=(const FsMemory&) = delete;

    const std::filesystem::path& path() const { return path_; }

    // Never fails and never writes; not cut to kMaxEntries.
    agent_core::Result<std::vector<agent_core::MemoryEntry>> recall(std::size_t limit) override;
    // Owner facts first, newest first within each group (stable); then cut to kMaxEntries,
    // or to the number of owner facts when they are more.
    static void arrange(std::vector<agent_core::MemoryEntry>& entries);

    // Both save even when nothing changed (a forget of an absent key writes "[]" to a missing
    // file). A fact that the cap would drop at once is not saved: remember fails with "memory is
    // full, so '{key}' was not kept" and the file stays as it was.
    agent_core::Result<void> remember(std::string_view key, std::string_view value,
                                      agent_core::Provenance provenance,
                                      std::optional<std::string> scope) override;
    agent_core::Result<void> forget(std::string_view key) override;

private:
    FsMemory(std::filesystem::path path, Clock clock);

    // Load, change and save under this object's mutex and the file's lock; a change that fails
    // saves nothing.
    agent_core::Result<void> update(
        const std::function<agent_core::Result<void>(std::vector<agent_core::MemoryEntry>&)>& change);

    const std::filesystem::path path_;
    const Clock clock_;
    std::mutex lock_;  // guards no data: this object's operations run one at a time
};

}  // namespace agent_store_fs
