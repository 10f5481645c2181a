/*
 * Takes snapshots of processes from /proc, finds the descendants of given roots in such a
 * snapshot, and signals a process from it. Since a snapshot ages, signal reads the process again
 * and acts only when parent and start time are unchanged.
 */
#include "platform/linux/process_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unordered_map>

namespace platform::process_tree {

bool read(pid_t pid, Process& out) {
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", pid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // One read into a fixed buffer: the fields wanted come soon after the name, which the kernel
    // keeps short.
    char text[1024];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0) return false;
    text[got] = '\0';
    // "pid (comm) S ppid ...": the name may hold anything, ")" included; the last ")" ends it.
    const char* close = std::strrchr(text, ')');
    // Guarantees that the state letter exists, so close + 3 below still points inside the text.
    if (!close || close[1] != ' ' || close[2] == '\0') return false;
    const char state = close[2];
    char* field = nullptr;
    const long parent = std::strtol(close + 3, &field, 10);
    // The start time is field 22; the state was field 3 and the parent field 4.
    constexpr int kStartTimeField = 22;
    // Skips fields 5 to 21, 17 in all, which leaves the pointer before field 22; strtoull passes
    // over the blank itself.
    for (int skipped = 5; skipped < kStartTimeField && *field != '\0'; ++skipped) {
        while (*field == ' ') ++field;
        while (*field != ' ' && *field != '\0') ++field;
    }
    char* end = nullptr;
    const unsigned long long start = std::strtoull(field, &end, 10);
    if (end == field) return false;
    out = {pid, static_cast<pid_t>(parent), state != 'Z' && state != 'X', state == 'T' || state == 't',
           start};
    return true;
}

std::vector<Process> all() {
    std::vector<Process> processes;
    DIR* proc = ::opendir("/proc");
    if (!proc) return processes;
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        // Drops names that are not plain numbers: "self" parses as 0, and "12a" stops at the "a".
        if (pid <= 0 || *end != '\0') continue;
        Process process;
        // A process that ended since the folder was listed fails to read and is left out.
        if (read(static_cast<pid_t>(pid), process)) processes.push_back(process);
    }
    ::closedir(proc);
    return processes;
}

std::vector<Process> below(const std::vector<Process>& processes, const std::vector<pid_t>& roots) {
    // The map points into the caller's list, so the results are copied out of it.
    std::unordered_multimap<pid_t, const Process*> children;
    for (const Process& process : processes) children.emplace(process.parent, &process);
    std::vector<Process> found;
    std::vector<pid_t> next = roots;
    while (!next.empty()) {
        // Each process found becomes a parent to look up in turn: with 2 under 1 and 3 under 2,
        // root 1 yields 2, then 3.
        const pid_t parent = next.back();
        next.pop_back();
        const auto [first, last] = children.equal_range(parent);
        for (auto it = first; it != last; ++it) {
            found.push_back(*it->second);
            next.push_back(it->second->pid);
        }
    }
    return found;
}

void signal(const Process& process, int signal) {
    // Opened before the check below: the descriptor stays with one process, so the id cannot pass
    // to another between check and signal.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, process.pid, 0));
    // Saved at once, because the calls inside read may change errno.
    const int openError = errno;
    Process now;
    const bool same =
        read(process.pid, now) && now.parent == process.parent && now.startTime == process.startTime;
    if (pidfd < 0) {
        // Plain kill serves kernels without pidfd_open; after other errors nothing is sent.
        if (openError == ENOSYS && same) ::kill(process.pid, signal);
        return;
    }
    if (same) ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0);
    ::close(pidfd);
}

}  // namespace platform::process_tree
