/*
 * Gives the test process its own view of the mounts and then makes disks in it small, read-only or
 * full. enterPrivateMountNamespace has to succeed first, because the other mounts rely on the
 * privilege and the isolation it sets up. It reports failure as text, while the helpers after it
 * throw with errno.
 */
#include "tests/support/private_mounts.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <vector>

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <unistd.h>

namespace test_support {
namespace {

std::system_error systemError(const std::string& what) {
    return std::system_error(errno, std::generic_category(), what);
}

// The kernel judges the text when it is written, which happens at the flush, so the flush result
// is the one to return.
bool writeText(const char* path, const std::string& text) {
    std::ofstream out(path);
    out << text;
    return static_cast<bool>(out.flush());
}

}  // namespace

std::optional<std::string> enterPrivateMountNamespace() {
    if (::unshare(CLONE_NEWNS) != 0) {
        // Kept because later calls overwrite errno, and the message names both failures.
        const int asRoot = errno;
        // Without the privilege: a user namespace of our own, in which we are root.
        const uid_t uid = ::geteuid();
        // Both ids are read before the second unshare; inside a new user namespace they read as
        // the overflow id until the maps are written.
        const gid_t gid = ::getegid();
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) {
            return std::string("no private mount namespace here: ") + std::strerror(asRoot) +
                   ", and no user namespace: " + std::strerror(errno);
        }
        // The kernel refuses an unprivileged gid_map until setgroups is denied, so this comes
        // first.
        writeText("/proc/self/setgroups", "deny");
        // For user 1000 the line is "0 1000 1": id 0 inside is 1000 outside, for one id.
        if (!writeText("/proc/self/uid_map", "0 " + std::to_string(uid) + " 1") ||
            !writeText("/proc/self/gid_map", "0 " + std::to_string(gid) + " 1")) {
            return std::string("cannot map this user into a user namespace");
        }
    }
    // Nothing mounted from here on reaches the rest of the system.
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) {
        return std::string("cannot make the mounts private: ") + std::strerror(errno);
    }
    // Can a tmpfs be mounted at all (some containers refuse it)?
    std::string probe = (std::filesystem::temp_directory_path() / "velmora-mount-probe-XXXXXX").string();
    if (::mkdtemp(probe.data()) == nullptr) return std::string("cannot make a folder to try a mount on");
    const bool mounted = ::mount("tmpfs", probe.c_str(), "tmpfs", 0, "size=64k") == 0;
    // Saved before the clean-up calls, which may change errno.
    const int why = errno;
    if (mounted) ::umount2(probe.c_str(), MNT_DETACH);
    ::rmdir(probe.c_str());
    if (!mounted) return std::string("cannot mount a tmpfs here: ") + std::strerror(why);
    return std::nullopt;
}

void mountSmallTmpfs(const std::filesystem::path& folder, std::size_t bytes) {
    const std::string options = "size=" + std::to_string(bytes) + ",mode=0700";
    if (::mount("tmpfs", folder.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        throw systemError("mount tmpfs on " + folder.string());
    }
}

void makeReadOnly(const std::filesystem::path& folder) {
    // Binding the folder onto itself makes it a mount of its own, which the next step can change.
    if (::mount(folder.c_str(), folder.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        throw systemError("bind " + folder.string());
    }
    // The first bind ignores a read-only flag, so it takes this remount. MS_BIND limits the change
    // to this mount and leaves the rest of the file system writable.
    if (::mount(nullptr, folder.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) != 0) {
        throw systemError("remount " + folder.string() + " read-only");
    }
}

std::filesystem::path fillUp(const std::filesystem::path& folder) {
    const auto path = folder / "filler";
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) throw systemError("create " + path.string());
    const std::vector<char> block(4096, 'x');
    for (;;) {
        // A short write counts as progress; the next call then reports the full disk.
        const ssize_t wrote = ::write(fd, block.data(), block.size());
        if (wrote > 0) continue;
        if (wrote < 0 && errno == EINTR) continue;
        break;  // ENOSPC: full
    }
    // Smaller pieces for what is left of the last block.
    for (;;) {
        const ssize_t wrote = ::write(fd, block.data(), 1);
        if (wrote <= 0 && errno != EINTR) break;
    }
    ::fsync(fd);
    ::close(fd);
    return path;
}

}  // namespace test_support
