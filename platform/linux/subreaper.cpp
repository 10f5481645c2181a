#include "platform/linux/subreaper.h"

#include "platform/linux/process_tree.h"
#include "platform/unique_fd.h"

#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#ifndef P_PIDFD
#define P_PIDFD 3
#endif

namespace platform::subreaper {

namespace {

using process_tree::Process;
using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How often the children of this process are looked at: while what came up from a killed helper
// is being stopped, while it is being killed, while a helper runs (so that what another child
// left is known before a helper dies), and otherwise.
constexpr milliseconds kFreezingPoll{10};
constexpr milliseconds kKillingPoll{50};
constexpr milliseconds kHelperPoll{1000};
constexpr milliseconds kIdlePoll{10'000};
// How long an ended child that came up from elsewhere stays unreaped before this process reaps
// it: its owner in this process, if it has one, reaps it long before.
constexpr milliseconds kOwnerRest{30'000};
// How long the stopping waits for a process that does not stop (one stuck in the kernel), and
// how long the ending goes on sending SIGKILL before it leaves what still runs to be reaped
// whenever it ends.
constexpr milliseconds kFreezingCeiling{1000};
constexpr milliseconds kEndingCeiling{10'000};

UniqueFd openPidfd(pid_t pid) {
    return UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
}

// Whether the process of `pidfd` has ended: none when it has been reaped (by its owner).
std::optional<bool> hasEnded(int pidfd) {
    siginfo_t info{};
    if (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info,
                 WEXITED | WNOHANG | WNOWAIT) != 0)
        return std::nullopt;
    return info.si_pid != 0;
}

void reap(int pidfd) {
    siginfo_t info{};
    while (::waitid(static_cast<idtype_t>(P_PIDFD), static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) !=
               0 &&
           errno == EINTR) {
    }
}

// A child of this process that it did not start.
struct Orphan {
    Process process;
    UniqueFd pidfd;
    bool fromHelper = false;  // came up from a helper that was killed: ended, then reaped
    std::optional<steady_clock::time_point> endedAt;
};

struct Helper {
    std::uint64_t startTime = 0;
    UniqueFd pidfd;
};

class Keeper {
public:
    Keeper() : wake_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

    std::shared_mutex starting;

    void started(pid_t pid) {
        std::lock_guard lock(mutex_);
        ours_.insert(pid);
    }
    void withdraw(pid_t pid) {
        std::lock_guard lock(mutex_);
        if (const auto found = ours_.find(pid); found != ours_.end()) ours_.erase(found);
    }

    void helperStarted(pid_t pid, std::uint64_t startTime) {
        std::lock_guard lock(mutex_);
        helpers_[pid] = Helper{startTime, openPidfd(pid)};
        wakeUp();
    }

    void helperEnded(pid_t pid, bool endedAll) {
        std::lock_guard lock(mutex_);
        const auto found = helpers_.find(pid);
        if (found == helpers_.end()) return;
        if (!endedAll) {
            const auto now = steady_clock::now();
            endingSince_ = std::min(endingSince_.value_or(found->second.startTime), found->second.startTime);
            freezing_ = true;
            freezeUntil_ = now + kFreezingCeiling;
            giveUpAt_ = now + kFreezingCeiling + kEndingCeiling;
        }
        helpers_.erase(found);
        wakeUp();
    }

    void awaitEnding(milliseconds ceiling) {
        std::unique_lock lock(mutex_);
        wakeUp();
        settled_.wait_for(lock, ceiling, [&] { return !endingSince_; });
    }

    // The keeper thread's loop.
    void keep() {
        for (;;) {
            pollfd woken{wake_.get(), POLLIN, 0};
            ::poll(&woken, 1, static_cast<int>(nextLook().count()));
            std::uint64_t drained = 0;
            [[maybe_unused]] const ssize_t ignored = ::read(wake_.get(), &drained, sizeof drained);
            // Exclusive: no child of this process's own is between its start and started().
            std::unique_lock startingNow(starting);
            std::lock_guard lock(mutex_);
            look();
        }
    }

private:
    void wakeUp() {
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    }

    milliseconds nextLook() {
        std::lock_guard lock(mutex_);
        if (endingSince_) return freezing_ ? kFreezingPoll : kKillingPoll;
        milliseconds next = helpers_.empty() ? kIdlePoll : kHelperPoll;
        const auto now = steady_clock::now();
        for (const auto& [pid, orphan] : orphans_)
            if (orphan.endedAt)
                next = std::min(
                    next, std::max(milliseconds::zero(),
                                   std::chrono::ceil<milliseconds>(*orphan.endedAt + kOwnerRest - now)));
        return next;
    }

    // Whether a helper has ended and the child-process module has not yet said how.
    bool helperEndedUntold() const {
        for (const auto& [pid, helper] : helpers_) {
            if (!helper.pidfd) continue;
            pollfd ended{helper.pidfd.get(), POLLIN, 0};
            if (::poll(&ended, 1, 0) > 0) return true;
        }
        return false;
    }

    // Under both locks: reaps what may be reaped, takes in what came up, and ends what came up
    // from a killed helper. In that order, so that whatever came up when a process reaped here
    // died is taken in before the ending can be over.
    void look() {
        const auto now = steady_clock::now();
        for (auto it = orphans_.begin(); it != orphans_.end();) {
            const std::optional<bool> ended = hasEnded(it->second.pidfd.get());
            if (!ended) {  // its owner reaped it
                it = orphans_.erase(it);
                continue;
            }
            if (*ended && !it->second.endedAt) it->second.endedAt = now;
            if (*ended && (it->second.fromHelper || now - *it->second.endedAt >= kOwnerRest)) {
                reap(it->second.pidfd.get());
                it = orphans_.erase(it);
                continue;
            }
            ++it;
        }

        const std::vector<Process> processes = process_tree::all();
        const pid_t self = ::getpid();
        // What came up from a helper that has died is known once the module says how it died.
        const bool classify = !helperEndedUntold();
        for (const Process& process : processes) {
            if (process.parent != self || ours_.contains(process.pid)) continue;
            if (const auto known = orphans_.find(process.pid); known != orphans_.end()) {
                if (known->second.process.startTime == process.startTime) continue;
                orphans_.erase(known);  // its owner reaped it and the id went to another
            }
            if (!classify) continue;
            Orphan orphan{process, openPidfd(process.pid), false, std::nullopt};
            Process pinned;
            // Pinned, and still the same child of this process.
            if (!orphan.pidfd || !process_tree::read(process.pid, pinned) || pinned.parent != self ||
                pinned.startTime != process.startTime)
                continue;
            orphan.fromHelper = cameUpFromHelper(process);
            orphans_.emplace(process.pid, std::move(orphan));
        }
        if (endingSince_) end(processes, classify, now);
    }

    // Whether `process`, a child of this process that it did not start and did not have before,
    // came up from a killed helper. While what came up is being stopped, that is whatever started
    // after the helper (a child of a process not stopped yet that left it, or a program another
    // thread of this process started just then); once all of it has stopped, only what was seen
    // below it.
    bool cameUpFromHelper(const Process& process) const {
        if (!endingSince_) return false;
        if (freezing_) return process.startTime >= *endingSince_;
        return held_.contains({process.pid, process.startTime});
    }

    // Stops what came up from a killed helper, with everything below it, until none of it runs
    // (so none of it can start what this process would not know for its own), then kills it all.
    // Without a grace: a process that can kill its helper could use one to slip away.
    void end(const std::vector<Process>& processes, bool classify, steady_clock::time_point now) {
        std::vector<pid_t> roots;
        for (const auto& [pid, orphan] : orphans_)
            if (orphan.fromHelper) roots.push_back(pid);
        std::vector<Process> targets = process_tree::below(processes, roots);
        for (const pid_t root : roots) targets.push_back(orphans_.at(root).process);
        for (const Process& target : targets) held_.insert({target.pid, target.startTime});

        if (freezing_) {
            bool moving = false;
            for (const Process& target : targets) {
                if (!target.running || target.stopped) continue;
                moving = true;
                process_tree::signal(target, SIGSTOP);
            }
            if (!classify || (moving && now < freezeUntil_)) return;
            freezing_ = false;
        }
        for (const Process& target : targets)
            if (target.running) process_tree::signal(target, SIGKILL);
        if ((roots.empty() && classify) || now >= giveUpAt_) {
            // What still runs then is reaped whenever it ends; what comes up later is not its.
            endingSince_.reset();
            held_.clear();
            settled_.notify_all();
        }
    }

    std::mutex mutex_;
    std::condition_variable settled_;  // the ending is over
    UniqueFd wake_;
    std::unordered_multiset<pid_t> ours_;
    std::unordered_map<pid_t, Helper> helpers_;
    std::map<pid_t, Orphan> orphans_;
    // While what came up from a killed helper is ended: the earliest start of such a helper, the
    // stopping or the killing, when to stop waiting for a process to stop and when to give up,
    // and who was seen among it (id and start).
    std::optional<std::uint64_t> endingSince_;
    bool freezing_ = false;
    steady_clock::time_point freezeUntil_{};
    steady_clock::time_point giveUpAt_{};
    std::set<std::pair<pid_t, std::uint64_t>> held_;
};

// Never destroyed: the exit handlers and the keeper thread may need it last.
Keeper& keeper() {
    static auto* instance = new Keeper;
    return *instance;
}

std::atomic<bool> adopted = false;

}  // namespace

void adopt() {
    static std::once_flag once;
    std::call_once(once, [] {
        ::prctl(PR_SET_CHILD_SUBREAPER, 1);
        std::thread([] { keeper().keep(); }).detach();
        adopted = true;
    });
}

std::shared_mutex& startingLock() {
    return keeper().starting;
}

void started(pid_t pid) {
    keeper().started(pid);
}
void withdraw(pid_t pid) {
    keeper().withdraw(pid);
}
void helperStarted(pid_t pid, std::uint64_t startTime) {
    keeper().helperStarted(pid, startTime);
}
void helperEnded(pid_t pid, bool endedAll) {
    keeper().helperEnded(pid, endedAll);
}

void awaitEnding(milliseconds ceiling) {
    if (adopted) keeper().awaitEnding(ceiling);
}

}  // namespace platform::subreaper
