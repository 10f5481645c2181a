/*
 * Publishes whole files by writing a uniquely named temporary beside the target and then moving it
 * into place, which works because both names lie in one folder. The two write functions share the
 * preparation and differ in the move: one replaces, the other refuses an existing target. The
 * temporary's name format also serves the clean-up, which parses names back to find what a crash
 * left behind. PathLock is separate: it serialises threads through a process-wide table of counted
 * mutexes, and the write functions do not take it themselves.
 */
#include "platform/atomic_file.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <map>
#include <mutex>
#include <string>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/folder_entries.h"

namespace platform {
namespace {

[[noreturn]] void throwErrno(int error, const std::string& what) {
    throw std::system_error(error, std::system_category(), what);
}

// Nanoseconds since the epoch, strictly increasing within this process so that two writers
// of one target in the same nanosecond still get different temporary names.
std::uint64_t uniqueNanoseconds() {
    static std::atomic<std::uint64_t> last{0};
    auto now = std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::system_clock::now().time_since_epoch());
    std::uint64_t candidate = now.count() > 0 ? static_cast<std::uint64_t>(now.count()) : 0;
    std::uint64_t previous = last.load();
    std::uint64_t chosen = 0;
    // When the clock stands still or steps back, the last value plus one is used: with 500 stored
    // and a reading of 480, the result is 501. A failed exchange reloads previous, so the choice
    // is made again against the other thread's value.
    do {
        chosen = candidate > previous ? candidate : previous + 1;
    } while (!last.compare_exchange_weak(previous, chosen));
    return chosen;
}

// Writes every byte, retrying short writes and interruptions; false with errno set on failure.
bool writeAll(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Flushes the folder so that the rename itself survives a crash. A failure here cannot undo
// the rename, which has already made the new content visible, so it is not reported.
void syncFolder(const std::filesystem::path& folder) {
    // A target given as a bare file name has an empty parent path, which open would reject; "."
    // names the working directory instead.
    int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return;
    ::fsync(fd);
    ::close(fd);
}

}  // namespace

std::filesystem::path temporarySiblingFor(const std::filesystem::path& target) {
    std::string name = target.filename().string();
    if (name.empty()) name = "file";
    std::string temporary =
        "." + name + "." + std::to_string(::getpid()) + "." + std::to_string(uniqueNanoseconds()) + ".tmp";
    return target.parent_path() / temporary;
}

namespace {

// A temporary sibling of `target` holding `bytes`, flushed as `flush` says and closed: ready to
// be published.
// On failure nothing is left behind and std::system_error is thrown.
std::filesystem::path writeTemporary(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                                     Flush flush) {
    std::filesystem::path temporary;
    int fd = -1;
    for (int attempt = 0; fd < 0; ++attempt) {
        temporary = temporarySiblingFor(target);
        // O_EXCL refuses a name that already exists, even as a symbolic link, so another writer's
        // file is never opened. Only that clash is retried, each time under a new name, and after
        // 100 retries it is thrown like other errors.
        fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0 && (errno != EEXIST || attempt >= 100)) {
            throwErrno(errno, "cannot create " + temporary.string());
        }
    }
    // The error number comes in as an argument because close and unlink may overwrite errno.
    auto fail = [&](int error, const std::string& what) {
        if (fd >= 0) ::close(fd);
        ::unlink(temporary.c_str());
        throwErrno(error, what);
    };
    if (!writeAll(fd, bytes)) fail(errno, "cannot write " + temporary.string());
    if (flush == Flush::ToDisk && ::fsync(fd) != 0) fail(errno, "cannot flush " + temporary.string());
    int closed = ::close(fd);
    // Cleared before the result is checked so that fail does not close the number again; another
    // thread may already have been given it.
    fd = -1;
    if (closed != 0) fail(errno, "cannot close " + temporary.string());
    return temporary;
}

// Moves `temporary` to `target` only when `target` does not exist. Returns 0 or an errno value.
int publishWithoutReplacing(const std::filesystem::path& temporary, const std::filesystem::path& target) {
    // The kernel checks and moves in one step, so no other process can slip a target in between.
    if (::renameat2(AT_FDCWD, temporary.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
        return 0;
    }
    if (errno != EINVAL && errno != ENOSYS) return errno;
    // File systems without the no-replace rename: a hard link fails the same way on an existing
    // target, and the temporary name is dropped afterwards.
    if (::link(temporary.c_str(), target.c_str()) != 0) return errno;
    ::unlink(temporary.c_str());
    return 0;
}

}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                         Flush flush) {
    std::filesystem::path temporary = writeTemporary(target, bytes, mode, flush);
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        // Saved first, since the unlink may change errno.
        int error = errno;
        ::unlink(temporary.c_str());
        throwErrno(error, "cannot replace " + target.string());
    }
    if (flush == Flush::ToDisk) syncFolder(target.parent_path());
}

void createFileAtomically(const std::filesystem::path& target, std::string_view bytes, mode_t mode,
                          Flush flush) {
    std::filesystem::path temporary = writeTemporary(target, bytes, mode, flush);
    if (int error = publishWithoutReplacing(temporary, target); error != 0) {
        ::unlink(temporary.c_str());
        throwErrno(error, "cannot create " + target.string());
    }
    if (flush == Flush::ToDisk) syncFolder(target.parent_path());
}

std::optional<std::string> temporaryTargetName(std::string_view name) {
    constexpr std::string_view kSuffix = ".tmp";
    // Requires at least one character between the leading dot and the suffix, which also keeps the
    // length subtraction below from wrapping.
    if (name.size() <= 1 + kSuffix.size() || name.front() != '.' || !name.ends_with(kSuffix))
        return std::nullopt;
    std::string_view rest = name.substr(1, name.size() - 1 - kSuffix.size());
    // The last two dot-separated parts are the process id and the nanoseconds, both decimal.
    for (int part = 0; part < 2; ++part) {
        // Searching from the right lets the target name hold dots itself: ".a.b.12.99.tmp" gives
        // up 99, then 12, and leaves "a.b".
        const std::size_t dot = rest.rfind('.');
        if (dot == std::string_view::npos) return std::nullopt;
        const std::string_view digits = rest.substr(dot + 1);
        if (digits.empty() || digits.find_first_not_of("0123456789") != std::string_view::npos)
            return std::nullopt;
        rest = rest.substr(0, dot);
    }
    if (rest.empty()) return std::nullopt;
    return std::string(rest);
}

void removeStaleTemporaries(const std::filesystem::path& folder,
                            const std::function<bool(std::string_view target)>& belongs,
                            std::chrono::system_clock::time_point now,
                            std::chrono::system_clock::duration age) {
    for (const std::string& name : folderEntryNames(folder)) {
        const std::optional<std::string> target = temporaryTargetName(name);
        if (!target || !belongs(*target)) continue;
        const std::filesystem::path path = folder / name;
        struct stat info {};
        // lstat does not follow links, so a symbolic link with a matching name is skipped instead
        // of being judged by what it points to.
        if (::lstat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode)) continue;
        const auto modified = std::chrono::system_clock::time_point(
            std::chrono::duration_cast<std::chrono::system_clock::duration>(
                std::chrono::seconds(info.st_mtim.tv_sec) + std::chrono::nanoseconds(info.st_mtim.tv_nsec)));
        // A file exactly as old as the limit stays, and so does one dated after now, whose
        // difference is negative.
        if (now - modified > age) ::unlink(path.c_str());
    }
}

std::filesystem::path setAsideUnreadable(const std::filesystem::path& file) {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    std::tm parts{};
    gmtime_r(&now, &parts);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &parts);
    const std::string stem = file.filename().string() + ".unreadable-" + stamp;
    std::filesystem::path aside = file.parent_path() / stem;
    struct stat existing {};
    // lstat also sees dangling links, so whatever stands at the name makes it taken. The loop ends
    // at the first lstat that fails, and its errno then tells a free name (ENOENT) from one that
    // could not be examined.
    for (int n = 2; ::lstat(aside.c_str(), &existing) == 0; ++n) {
        if (n > 1000) throwErrno(EEXIST, "cannot keep " + file.string() + " aside");
        aside = file.parent_path() / (stem + "-" + std::to_string(n));
    }
    if (errno != ENOENT) throwErrno(errno, "cannot keep " + file.string() + " aside as " + aside.string());
    if (::rename(file.c_str(), aside.c_str()) != 0) {
        throwErrno(errno, "cannot keep " + file.string() + " aside as " + aside.string());
    }
    return aside;
}

std::string readWholeFile(const std::filesystem::path& path, std::size_t maxBytes) {
    std::string content;
    if (const int failure = readRegularFile(path, Links::Follow, content, maxBytes); failure != 0)
        throw regularFileError(failure, "cannot read " + path.string());
    return content;
}

// One entry per path in use. The mutex is the lock itself; users counts its holder and those
// waiting, and changes only under registryMutex.
struct PathLock::Entry {
    std::mutex mutex;
    int users = 0;
};

namespace {

std::mutex registryMutex;
std::map<std::string, std::shared_ptr<PathLock::Entry>>& registry() {
    static std::map<std::string, std::shared_ptr<PathLock::Entry>> entries;
    return entries;
}

// Gives different spellings of one path, such as "./b" and "b", the same key. If the file system
// cannot resolve the path, normalising the text alone still yields a key.
std::string lockKey(const std::filesystem::path& path) {
    std::error_code error;
    auto absolute = std::filesystem::absolute(path, error);
    if (error) absolute = path;
    auto canonical = std::filesystem::weakly_canonical(absolute, error);
    if (error) canonical = absolute.lexically_normal();
    return canonical.string();
}

}  // namespace

PathLock::PathLock(const std::filesystem::path& path) {
    std::string key = lockKey(path);
    {
        std::lock_guard<std::mutex> guard(registryMutex);
        auto& slot = registry()[key];
        if (!slot) slot = std::make_shared<Entry>();
        // Counted before the table is released, so the entry stays there while this thread waits.
        // Otherwise the holder could erase it on leaving, and a third thread would create a second
        // mutex for the same path.
        ++slot->users;
        entry_ = slot;
    }
    // Locked only after the table is released, so waiting for one path does not hold up locks on
    // others.
    entry_->mutex.lock();
    key_ = std::move(key);
}

PathLock::~PathLock() {
    entry_->mutex.unlock();
    std::lock_guard<std::mutex> guard(registryMutex);
    // The last user removes the entry, which keeps the table from growing with every path ever
    // locked. entry_ still owns the mutex until this object is gone.
    if (--entry_->users == 0) registry().erase(key_);
}

}  // namespace platform
