// velmora-reaper: runs one child of the application and ends everything the child starts,
// wherever it moved (see platform/linux/child_reaper.h for how the two sides speak). It is the
// child subreaper of everything below it, so a process that calls setsid or is left behind by a
// double fork is adopted here instead of by init, and every process below it is found by
// walking the parent links in /proc. Ending means SIGTERM to all of them, then SIGKILL to what
// still runs after the grace, again until nothing is left, and reaping all.
//
// One thread; every wait is a poll on the command pipe and a signalfd for SIGCHLD. All signals
// stay blocked here, so that a Ctrl+C or a SIGTERM meant for the application's process group
// cannot end the helper and leave what it holds to run on; the application's end closes the
// command pipe, and that ends everything.

#include "platform/child_process.h"
#include "platform/linux/child_reaper.h"
#include "platform/linux/process_tree.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace {

using platform::reaper::Command;
using platform::reaper::Report;

// How often the processes below are looked at while they are being ended.
constexpr int kEndingPollMs = 20;

long long nowMs() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<long long>(now.tv_sec) * 1000 + now.tv_nsec / 1'000'000;
}

void report(Report::Kind kind, std::int32_t a = 0, std::int32_t b = 0) {
    const Report record{kind, a, b};
    // Twelve bytes: one write, never split. An application that has gone reads nothing.
    while (::write(platform::reaper::kReportFd, &record, sizeof record) < 0 && errno == EINTR) {
    }
}

// Everything below this process: its children (those it started, and those it adopted) and
// theirs.
std::vector<platform::process_tree::Process> processesBelow() {
    return platform::process_tree::below(platform::process_tree::all(), {::getpid()});
}

// True while anything below this process still runs.
bool signalAllBelow(int signal) {
    bool any = false;
    for (const auto& process : processesBelow()) {
        if (!process.running) continue;
        any = true;
        platform::process_tree::signal(process, signal);
    }
    return any;
}

bool anythingRunsBelow() {
    for (const auto& process : processesBelow())
        if (process.running) return true;
    return false;
}

// The files that may hold the program `program`, in the order posix_spawnp tries them: the name
// itself when it holds a "/", else the name in each folder of PATH ("." for an empty entry).
// Made before the fork, so that the forked copy allocates nothing.
std::vector<std::string> programFiles(std::string_view program) {
    if (program.find('/') != std::string_view::npos) return {std::string(program)};
    const char* path = std::getenv("PATH");
    const std::string_view dirs = path ? path : "/bin:/usr/bin";
    std::vector<std::string> files;
    std::size_t start = 0;
    for (;;) {
        const std::size_t colon = dirs.find(':', start);
        const std::string_view dir =
            dirs.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start);
        files.push_back((dir.empty() ? std::string(".") : std::string(dir)) + "/" + std::string(program));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    return files;
}

// Runs the first of `files` that starts, with `argv`, in place of this process; returns the errno
// of the failure. Runs between fork and exec: async-signal-safe calls only.
int execute(const std::vector<std::string>& files, char** argv) {
    int failure = ENOENT;
    bool denied = false;
    for (const std::string& file : files) {
        ::execv(file.c_str(), argv);
        failure = errno;
        if (failure == EACCES) denied = true;
        // Another entry may hold the program; any other failure ends the search, as it does for
        // posix_spawnp.
        if (failure != ENOENT && failure != ENOTDIR && failure != EACCES && failure != ESTALE &&
            failure != ENODEV && failure != ETIMEDOUT)
            return failure;
    }
    return denied ? EACCES : failure;
}

void replaceStandardStreamsWithNull() {
    const int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
    if (null < 0) return;
    for (int fd = 0; fd <= 2; ++fd) ::dup2(null, fd);
    if (null > 2) ::close(null);
}

}  // namespace

int main(int argc, char** argv) {
    bool group = false;
    int first = 1;
    for (; first < argc; ++first) {
        const std::string_view argument = argv[first];
        if (argument == "--") {
            ++first;
            break;
        }
        if (argument == "--group") group = true;
    }
    if (first >= argc) {
        report(Report::Failed, EINVAL);
        return 2;
    }

    if (::prctl(PR_SET_CHILD_SUBREAPER, 1) != 0) {
        report(Report::Failed, errno);
        return 1;
    }
    sigset_t all, none;
    sigfillset(&all);
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &all, nullptr);

    int started[2];
    if (::pipe2(started, O_CLOEXEC) != 0) {
        report(Report::Failed, errno);
        return 1;
    }
    // A fork of our own rather than the child-process module: this program is that module's
    // helper, and must itself be the child's parent to adopt what the child leaves. It runs one
    // thread, and the forked copy makes only async-signal-safe calls until exec: what it needs
    // (the files to try) is made before the fork.
    const std::vector<std::string> files = programFiles(argv[first]);
    const pid_t child = ::fork();
    if (child < 0) {
        report(Report::Failed, errno);
        return 1;
    }
    if (child == 0) {
        if (group) ::setpgid(0, 0);
        ::close(platform::reaper::kCommandFd);
        ::close(platform::reaper::kReportFd);
        ::close(started[0]);
        sigprocmask(SIG_SETMASK, &none, nullptr);
        const int error = execute(files, argv + first);
        while (::write(started[1], &error, sizeof error) < 0 && errno == EINTR) {
        }
        _exit(127);
    }
    ::close(started[1]);
    int error = 0;
    ssize_t got;
    do {
        got = ::read(started[0], &error, sizeof error);
    } while (got < 0 && errno == EINTR);
    ::close(started[0]);
    if (got == static_cast<ssize_t>(sizeof error)) {
        while (::waitpid(child, nullptr, 0) < 0 && errno == EINTR) {
        }
        report(Report::Failed, error);
        _exit(0);
    }
    report(Report::Started, child);
    // The child's pipes must end when the child's own ends do: this process keeps none of them.
    replaceStandardStreamsWithNull();

    sigset_t childSignals;
    sigemptyset(&childSignals);
    sigaddset(&childSignals, SIGCHLD);
    const int childEnded = ::signalfd(-1, &childSignals, SFD_CLOEXEC | SFD_NONBLOCK);

    bool childRuns = true;
    bool released = false;
    std::optional<long long> releaseDeadline;  // a released child still running then is ended
    bool commandsOpen = true;
    bool ending = false;
    long long killAt = 0;
    const auto startEnding = [&](long long graceMs) {
        const long long at = nowMs() + graceMs;
        if (ending) {
            if (at < killAt) killAt = at;
            return;
        }
        ending = true;
        killAt = at;
        signalAllBelow(SIGTERM);
    };

    Command pending{};
    std::size_t pendingBytes = 0;
    for (;;) {
        // Reap whatever ended below: the child, and whatever was adopted.
        for (;;) {
            siginfo_t info{};
            if (::waitid(P_ALL, 0, &info, WEXITED | WNOHANG) != 0 || info.si_pid == 0) break;
            if (info.si_pid == child && childRuns) {
                childRuns = false;
                report(Report::Exited, info.si_code, info.si_status);
            }
        }
        if (released && !childRuns) startEnding(platform::kGroupKillDelay.count() * 1000);
        if (released && childRuns && releaseDeadline && nowMs() >= *releaseDeadline)
            startEnding(platform::kGroupKillDelay.count() * 1000);
        if (ending) {
            const bool past = nowMs() >= killAt;
            const bool left = past ? signalAllBelow(SIGKILL) : anythingRunsBelow();
            if (!left && !childRuns) {
                // Zombies of processes that ended before their parents are reaped above once the
                // parents are gone; wait for the last of them.
                if (processesBelow().empty()) {
                    report(Report::AllEnded);
                    _exit(0);
                }
            }
        }

        int timeout = -1;
        if (ending) {
            timeout = kEndingPollMs;
        } else if (released && releaseDeadline) {
            timeout = static_cast<int>(std::max(0LL, *releaseDeadline - nowMs()));
        }
        pollfd fds[2] = {{commandsOpen ? platform::reaper::kCommandFd : -1, POLLIN, 0},
                         {childEnded, POLLIN, 0}};
        if (::poll(fds, 2, timeout) < 0 && errno != EINTR) timeout = kEndingPollMs;
        if (fds[1].revents & POLLIN) {
            signalfd_siginfo drained[16];
            while (::read(childEnded, drained, sizeof drained) > 0) {
            }
        }
        if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t read = ::read(platform::reaper::kCommandFd,
                                        reinterpret_cast<char*>(&pending) + pendingBytes,
                                        sizeof pending - pendingBytes);
            if (read == 0 || (read < 0 && errno != EINTR && errno != EAGAIN)) {
                // The application has gone (quit, crashed or killed): end everything.
                commandsOpen = false;
                startEnding(platform::kGroupKillDelay.count() * 1000);
                continue;
            }
            if (read < 0) continue;
            pendingBytes += static_cast<std::size_t>(read);
            if (pendingBytes < sizeof pending) continue;
            pendingBytes = 0;
            switch (pending.kind) {
                case Command::Signal:
                    // The child is not reaped before this process reaps it, so its id (and its
                    // group's) still names it.
                    if (childRuns) {
                        if (group) ::kill(-child, pending.value);
                        ::kill(child, pending.value);
                    }
                    break;
                case Command::Release:
                    released = true;
                    if (pending.value >= 0) releaseDeadline = nowMs() + pending.value;
                    break;
                case Command::End:
                    startEnding(pending.value);
                    break;
                default:
                    break;
            }
        }
    }
}
