#include "platform/file_lock.h"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <thread>

namespace platform {

namespace {

// How often a lock that another holder has is tried again. A holder lets go and may take it
// again within microseconds, so a waiter that tried seldom could miss every gap.
constexpr std::chrono::milliseconds kRetry{2};

}  // namespace

FileLock::FileLock(const std::filesystem::path& path, std::chrono::milliseconds wait) {
    constexpr int kFlags = O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK;
    file_ = UniqueFd(::open(path.c_str(), O_RDWR | O_CREAT | kFlags, 0600));
    // A lock file this process may not write (made by someone else) still locks.
    if (!file_ && errno == EACCES) file_ = UniqueFd(::open(path.c_str(), O_RDONLY | kFlags));
    if (!file_) {
        error_ = errno;
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + wait;
    for (;;) {
        if (::flock(file_.get(), LOCK_EX | LOCK_NB) == 0) {
            state_ = State::Held;
            return;
        }
        if (errno == EINTR) continue;
        if (errno != EWOULDBLOCK) {
            error_ = errno;
            file_.reset();
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline) {
            state_ = State::Busy;
            file_.reset();
            return;
        }
        std::this_thread::sleep_for(kRetry);
    }
}

}  // namespace platform
