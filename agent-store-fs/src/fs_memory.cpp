/*
 * Keeps the remembered facts by reading the whole file, changing a list in memory and writing the
 * whole list back. remember and forget only supply a callback; update holds the locks, reads the
 * file, runs the callback and saves. save passes the list through arrange, so the order and the
 * cap are applied at each write and not by the callers. A missing file counts as an empty list,
 * while one that exists but can't be used stops a change before anything is written.
 */
#include "agent-store-fs/src/fs_memory.h"

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace agent_store_fs {

using agent_core::AgentError;
using agent_core::MemoryEntry;
using agent_core::Result;

namespace {

// The memory file is written with 0666 less the process's file-creation mask.
constexpr mode_t kMemoryFileMode = 0666;

AgentError storeError(std::string text) {
    return AgentError(AgentError::StoreError, std::move(text));
}

// What reading the file found.
struct Loaded {
    std::vector<MemoryEntry> entries;  // empty unless the file read and parsed
    bool missing = false;              // no file at all: an empty list
    std::string problem;               // why an existing file could not be used; empty when it could
};

// Reports three outcomes apart: entries, no file, or a reason the file can't be used. update
// depends on the difference, because it may write over a missing file but not over an unusable
// one.
Loaded readMemoryFile(const std::filesystem::path& path) {
    Loaded loaded;
    std::string text;
    const int error = platform::readRegularFile(path, platform::Links::Follow, text);
    // ENOENT leaves problem empty, which is what lets the first change create the file.
    if (error == ENOENT) {
        loaded.missing = true;
        return loaded;
    }
    if (error == platform::kNotRegularFile) {
        loaded.problem = "it is not a regular file";
        return loaded;
    }
    if (error != 0) {
        loaded.problem = platform::osErrorText(error);
        return loaded;
    }
    // Parsed into a separate list, so a parse that fails part-way leaves loaded.entries empty.
    std::vector<MemoryEntry> entries;
    if (platform::json::Status status = agent_core::memory::parse_memory_entries(text, entries); !status) {
        loaded.problem = status.text();
        return loaded;
    }
    loaded.entries = std::move(entries);
    return loaded;
}

}  // namespace

Result<std::shared_ptr<FsMemory>> FsMemory::open(std::filesystem::path path) {
    return open(std::move(path), agent_core::memory::unix_seconds_now);
}

Result<std::shared_ptr<FsMemory>> FsMemory::open(std::filesystem::path path, Clock clock) {
    // A bare file name has an empty parent: there is no folder to create, and the cleanup below
    // looks in "." instead.
    const std::filesystem::path parent = path.parent_path();
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) return storeError(platform::osErrorText(error.value()));
    }
    const std::string name = path.filename().string();
    // Only temporaries made for this file's name are matched; those of other files in the folder
    // stay.
    platform::removeStaleTemporaries(parent.empty() ? std::filesystem::path(".") : parent,
                                     [&name](std::string_view target) { return target == name; });
    return std::shared_ptr<FsMemory>(new FsMemory(std::move(path), std::move(clock)));
}

FsMemory::FsMemory(std::filesystem::path path, Clock clock)
    : path_(std::move(path)), clock_(std::move(clock)) {}

std::vector<MemoryEntry> FsMemory::load(const std::filesystem::path& path) {
    return readMemoryFile(path).entries;
}

void FsMemory::arrange(std::vector<MemoryEntry>& entries) {
    // Owner facts dated 10 and 30 and another fact dated 50 come out as owner 30, owner 10, other
    // 50. The cut below needs this order, as it removes from the end.
    std::stable_sort(entries.begin(), entries.end(), [](const MemoryEntry& a, const MemoryEntry& b) {
        if (a.provenance.isOwner() != b.provenance.isOwner()) return a.provenance.isOwner();
        return a.updated_at_unix > b.updated_at_unix;
    });
    // The owner's facts are never dropped: the cap only cuts the others.
    const auto owners = static_cast<std::size_t>(std::count_if(
        entries.begin(), entries.end(), [](const MemoryEntry& entry) { return entry.provenance.isOwner(); }));
    // Of 250 entries with 30 owner facts, 200 stay: the 30 and the 170 newest others. Of 300 with
    // 230 owner facts, 230 stay and no others.
    const std::size_t kept = std::max(kMaxEntries, owners);
    if (entries.size() > kept) entries.resize(kept);
}

// The list is taken by value, so arranging and cutting it doesn't alter a list the caller still
// holds.
Result<void> FsMemory::save(const std::filesystem::path& path, std::vector<MemoryEntry> entries) {
    arrange(entries);
    try {
        platform::writeFileAtomically(path, agent_core::memory::write_memory_entries(entries),
                                      kMemoryFileMode);
    } catch (const std::system_error& error) {
        return storeError(platform::osErrorText(error));
    }
    return {};
}

Result<std::vector<MemoryEntry>> FsMemory::recall(std::size_t limit) {
    // The file's lock isn't taken for reading: a change replaces the file by a rename instead of
    // editing it in place.
    std::lock_guard guard(lock_);
    return agent_core::memory::newest_first(load(path_), limit);
}

Result<void> FsMemory::update(const std::function<Result<void>(std::vector<MemoryEntry>&)>& change) {
    std::lock_guard guard(lock_);
    // Held from the read to the end of the save. If it covered only the write, two stores could
    // read the same list and the later save would drop the earlier one's change.
    platform::PathLock fileLock(path_);
    Loaded loaded = readMemoryFile(path_);
    // Saving over a file that could not be read would silently wipe every fact in it. The model
    // sees this text: it names the file, never where it lives.
    if (!loaded.problem.empty()) {
        platform::writeDiagnostic("the memory file " + path_.string() +
                                  " could not be read, so it was left as it is: " + loaded.problem);
        return storeError(path_.filename().string() +
                          " could not be read, so it was left as it is: " + loaded.problem);
    }
    // The callback's error is returned before save, so the changed list is thrown away and the
    // file stays untouched.
    if (Result<void> changed = change(loaded.entries); !changed) return changed;
    return save(path_, std::move(loaded.entries));
}

Result<void> FsMemory::remember(std::string_view key, std::string_view value,
                                agent_core::Provenance provenance, std::optional<std::string> scope) {
    // The clock is read before update takes any lock, so the entry is dated by the call and not by
    // the end of a wait. The clock must therefore bear calls from several threads.
    MemoryEntry entry{std::string(key), std::string(value), clock_(), std::move(provenance),
                      std::move(scope)};
    return update([&](std::vector<MemoryEntry>& entries) -> Result<void> {
        agent_core::memory::apply_remember(entries, entry);
        // A fact the cap would drop at once is refused rather than reported as kept.
        std::vector<MemoryEntry> kept = entries;
        // Tried on a copy, with the same ordering and cut that save will apply. With 200 owner
        // facts stored, a new fact from anyone else sorts behind them and is cut, so it is
        // refused; an owner's fact can't fall to the cut.
        arrange(kept);
        if (std::find(kept.begin(), kept.end(), entry) == kept.end())
            return storeError("memory is full, so '" + entry.key + "' was not kept");
        return {};
    });
}

Result<void> FsMemory::forget(std::string_view key) {
    // The callback has no failure of its own, so only an unusable file or a failed write makes
    // forget fail.
    return update([&](std::vector<MemoryEntry>& entries) -> Result<void> {
        agent_core::memory::apply_forget(entries, key);
        return {};
    });
}

}  // namespace agent_store_fs
