#pragma once
// Whole-file writes that never leave a partial file visible, the clean-up of what a write cut
// short left behind, and a per-path lock for read-modify-write cycles within one process. Safe
// to call from any thread.

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <sys/types.h>

#include "platform/regular_file.h"

namespace platform {

// Permission bits for ordinary files (before the process's file-creation mask).
inline constexpr mode_t kDefaultFileMode = 0644;
// Permission bits for files holding secrets: owner read-write only.
inline constexpr mode_t kPrivateFileMode = 0600;

// Whether a write waits for the disk. ToDisk flushes the new content before the rename and the
// folder after it, so the change survives a power cut (settings, grants, peers, memory). None
// leaves both to the system's own write-back: still never a partial file for readers, but the
// last changes before a power cut may be lost (task records, rewritten on every event).
enum class Flush { ToDisk, None };

// Writes `bytes` as the whole content of `target`: into a new temporary sibling with a unique
// name (".{name}.{pid}.{nanoseconds}.tmp", created exclusively with `mode` less the file-creation
// mask), flushed as `flush` says, then renamed over `target`. Readers see the old content or the
// new, never a mix. On any failure the temporary is removed, `target` is left as it was, and a
// std::system_error carrying the errno value is thrown.
void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                         mode_t mode = kDefaultFileMode, Flush flush = Flush::ToDisk);

// As writeFileAtomically, but only when `target` does not exist yet: the new file appears whole
// or not at all, and an existing `target` (even one made meanwhile by another process) is left
// alone and reported as std::system_error with EEXIST.
void createFileAtomically(const std::filesystem::path& target, std::string_view bytes,
                          mode_t mode = kDefaultFileMode, Flush flush = Flush::ToDisk);

// The whole content of the regular file at `path`, at most `maxBytes` of it. Throws
// std::system_error carrying the errno value when it cannot be opened or read (ENOENT when
// missing, EISDIR for a folder, EFBIG when larger), or "not a regular file" for a FIFO, a device
// or a socket, which would otherwise block or never end (readRegularFile).
std::string readWholeFile(const std::filesystem::path& path,
                          std::size_t maxBytes = kSettingsFileSizeLimit);

// Keeps a file that could not be read for a person to look at before it is replaced: renames it
// to "{name}.unreadable-{UTC time}" beside it ("peers.json.unreadable-20261217T033531Z"), adding
// "-2", "-3", ... when that name is taken. Returns the new path; throws std::system_error
// carrying the errno value when the rename fails (ENOENT when the file is gone).
std::filesystem::path setAsideUnreadable(const std::filesystem::path& file);

// The temporary sibling name writeFileAtomically would use for `target` at this moment.
std::filesystem::path temporarySiblingFor(const std::filesystem::path& target);

// The name of the file that `name` is a temporary sibling of (".memory.json.812.1765929600123456789.tmp"
// gives "memory.json"), or none when `name` is not of that form.
std::optional<std::string> temporaryTargetName(std::string_view name);

// How old a temporary sibling must be before it counts as left behind by a write cut short: no
// write takes that long.
inline constexpr std::chrono::hours kStaleTemporaryAge{24};

// Removes the temporary siblings in `folder` whose target name passes `belongs` and that were
// last modified more than `age` before `now`: what a crash in the middle of a write left
// behind. Regular files only; a file that cannot be examined or removed is left alone.
void removeStaleTemporaries(const std::filesystem::path& folder,
                            const std::function<bool(std::string_view target)>& belongs,
                            std::chrono::system_clock::time_point now = std::chrono::system_clock::now(),
                            std::chrono::system_clock::duration age = kStaleTemporaryAge);

// Holds an in-process mutex for one file path for its lifetime, so two writers in this process
// cannot interleave a read-modify-write of the same file. Paths are compared after making them
// absolute and resolving symbolic links of the parts that exist. Not a lock between processes.
// Owned by the thread that made it; not reentrant (locking a path twice on one thread deadlocks).
class PathLock {
public:
    explicit PathLock(const std::filesystem::path& path);
    ~PathLock();
    PathLock(const PathLock&) = delete;
    PathLock& operator=(const PathLock&) = delete;

    struct Entry;

private:
    std::shared_ptr<Entry> entry_;
    std::string key_;
};

}  // namespace platform
