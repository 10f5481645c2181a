#pragma once
// An exclusive advisory lock between processes (flock) on a lock file, for read-modify-write
// cycles of files that more than one process changes. The object that took it holds it for its
// lifetime; a process that dies lets go of its locks. Two objects on one lock file exclude each
// other also within one process. Any thread may take one; an object belongs to its thread.

#include <chrono>
#include <filesystem>

#include "platform/unique_fd.h"

namespace platform {

class FileLock {
public:
    enum class State {
        Held,         // this object holds the lock
        Busy,         // another holder kept it for the whole wait
        Unavailable,  // the lock file cannot be made or opened, or its file system has no locks
    };

    // Makes the lock file at `path` when it is missing (owner read-write only, never through a
    // symbolic link; its folder must exist) and takes the lock, waiting at most `wait` while
    // another holder has it.
    FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait);
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    State state() const { return state_; }
    // Unavailable: the errno value of what failed.
    int error() const { return error_; }

private:
    UniqueFd file_;
    State state_ = State::Unavailable;
    int error_ = 0;
};

}  // namespace platform
