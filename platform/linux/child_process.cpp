// Child processes on Linux: posix_spawn with close-on-exec pipes and every other descriptor
// closed in the child, a waiter thread per child that sees the exit without reaping (waitid with
// WNOWAIT) and reaps under the lock that signals are sent under, and poll loops over
// non-blocking pipe ends with an eventfd that interrupts them.
#include "platform/child_process.h"

#include "platform/linux/instance_registry.h"
#include "platform/os_error.h"
#include "platform/unique_fd.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <thread>
#include <tuple>
#include <utility>

extern char** environ;

namespace platform {

namespace {

using std::chrono::milliseconds;
using std::chrono::steady_clock;

// How often a run to completion asks its cancel predicate.
constexpr milliseconds kCancelPoll{20};
// Bytes taken from a pipe per read.
constexpr std::size_t kReadChunk = 64 * 1024;

using Fd = UniqueFd;

[[noreturn]] void fail(int error) {
    throw ChildError(error, osErrorText(error));
}

// A pipe whose two ends are close-on-exec and numbered 3 or above, so that placing an end on a
// standard stream of the child always makes a copy (which drops close-on-exec), even when this
// process runs with a standard stream closed.
std::pair<Fd, Fd> makePipe() {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) fail(errno);
    Fd read(ends[0]), write(ends[1]);
    for (Fd* end : {&read, &write}) {
        if (end->get() > 2) continue;
        const int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, 3);
        if (moved < 0) fail(errno);
        *end = Fd(moved);
    }
    return {std::move(read), std::move(write)};
}

void setNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) != 0) fail(errno);
}

// write(2) with SIGPIPE blocked on this thread, and a SIGPIPE that the write raised taken back
// before the mask is restored: a library cannot count on its host ignoring the signal.
ssize_t writeWithoutSigpipe(int fd, const char* data, std::size_t size) {
    sigset_t pipeOnly, old;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &old);
    sigset_t pending;
    sigpending(&pending);
    const bool wasPending = sigismember(&pending, SIGPIPE) == 1;
    const ssize_t written = ::write(fd, data, size);
    const int error = errno;
    if (written < 0 && error == EPIPE && !wasPending) {
        const timespec none{};
        while (sigtimedwait(&pipeOnly, nullptr, &none) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    errno = error;
    return written;
}

ExitStatus statusFrom(const siginfo_t& info) {
    ExitStatus status;
    if (info.si_code == CLD_EXITED) {
        status.exited = true;
        status.code = info.si_status;
    } else {
        status.signal = info.si_status;
        status.coreDumped = info.si_code == CLD_DUMPED;
    }
    return status;
}

// True while a process other than `leader` that has not ended is in the group `leader` leads.
bool groupHasOthers(pid_t leader) {
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        pid_t pid = 0;
        const auto [end, failed] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (failed != std::errc() || end != name.data() + name.size() || pid == leader) continue;
        const auto stat = readProcessStat(pid);
        if (stat && stat->processGroup == leader && stat->state != 'Z' && stat->state != 'X') return true;
    }
    return false;
}

// What the parent knows of one child; shared by the handle and the child's waiter thread.
struct ChildState {
    std::mutex mutex;
    std::condition_variable ended;
    pid_t pid = -1;
    bool group = false;
    bool endGroup = false;
    std::optional<ExitStatus> status;  // set under `mutex` when reaped, or for endGroup when seen
    bool reaped = false;
    bool groupEnded = false;  // endGroup: what the child left is dealt with, it may be reaped

    // Blocks until the child has ended, then reaps it. Reaping happens under `mutex`, the lock
    // that signals are sent under, so a signal never reaches a process that reused the id. A
    // child that ends its group stays unreaped, holding the group's id, until the group is ended.
    static void waitAndReap(const std::shared_ptr<ChildState>& state) {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) {
                // Cannot happen for our own unreaped child; count it as ended so waits end.
                std::lock_guard lock(state->mutex);
                state->status = ExitStatus{false, 0, SIGKILL, false};
                state->reaped = true;
                state->ended.notify_all();
                forget(state);
                return;
            }
        }
        std::unique_lock lock(state->mutex);
        if (state->endGroup) {
            state->status = statusFrom(info);
            state->ended.notify_all();
            state->ended.wait(lock, [&] { return state->groupEnded; });
        }
        int ignored = 0;
        while (waitpid(state->pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        state->status = statusFrom(info);
        state->reaped = true;
        state->ended.notify_all();
        lock.unlock();
        forget(state);
    }

    void send(int signal) {
        std::lock_guard lock(mutex);
        if (reaped) return;
        if (group) ::kill(-pid, signal);
        ::kill(pid, signal);  // also when it has left its group
    }

    std::optional<ExitStatus> waitUntil(std::optional<steady_clock::time_point> deadline) {
        std::unique_lock lock(mutex);
        if (deadline)
            ended.wait_until(lock, *deadline, [&] { return status.has_value(); });
        else
            ended.wait(lock, [&] { return status.has_value(); });
        return status;
    }

    // True once the child and everything in its group have ended.
    bool allEnded() {
        {
            std::lock_guard lock(mutex);
            if (!status) return false;
            if (!group || reaped) return true;
        }
        return !groupHasOthers(pid);
    }

    // Children whose groups end with this process.
    static std::mutex& registryMutex() {
        static auto* mutex = new std::mutex;  // never destroyed: the exit handler may need it last
        return *mutex;
    }
    static std::set<std::shared_ptr<ChildState>>& registry() {
        static auto* children = new std::set<std::shared_ptr<ChildState>>;
        return *children;
    }
    static void remember(const std::shared_ptr<ChildState>& state) {
        static std::once_flag installed;
        std::call_once(installed, [] {
            std::atexit(endGroupsAtExit);
            std::at_quick_exit(endGroupsAtExit);
        });
        std::lock_guard lock(registryMutex());
        registry().insert(state);
    }
    static void forget(const std::shared_ptr<ChildState>& state) {
        if (!state->endGroup) return;
        std::lock_guard lock(registryMutex());
        registry().erase(state);
    }

    // SIGTERM to each child and its group, SIGKILL to what still runs `delay` later.
    static void endGroups(const std::vector<std::shared_ptr<ChildState>>& children,
                          milliseconds delay = kGroupKillDelay) {
        if (children.empty()) return;
        for (const auto& child : children) child->send(SIGTERM);
        const auto deadline = steady_clock::now() + delay;
        const auto running = [&] {
            return std::any_of(children.begin(), children.end(),
                               [](const auto& child) { return !child->allEnded(); });
        };
        while (running() && steady_clock::now() < deadline) std::this_thread::sleep_for(milliseconds(20));
        for (const auto& child : children) child->send(SIGKILL);
    }

    static void endGroupsAtExit() {
        std::vector<std::shared_ptr<ChildState>> children;
        {
            std::lock_guard lock(registryMutex());
            children.assign(registry().begin(), registry().end());
        }
        endGroups(children);
    }

    // After the handle was dropped: the child, when it outlives `grace`, and then what it left in
    // its group.
    static void endAfterRelease(const std::shared_ptr<ChildState>& state, std::optional<milliseconds> grace) {
        if (grace && !state->waitUntil(steady_clock::now() + *grace)) {
            if (state->endGroup) {
                endGroups({state});
            } else {
                state->send(SIGTERM);
                if (!state->waitUntil(steady_clock::now() + kGroupKillDelay)) state->send(SIGKILL);
            }
        }
        if (!state->endGroup) return;
        state->waitUntil(std::nullopt);
        if (!state->allEnded()) endGroups({state});
        std::lock_guard lock(state->mutex);
        state->groupEnded = true;
        state->ended.notify_all();
    }
};

class LinuxChildProcess : public ChildProcess {
public:
    LinuxChildProcess(std::shared_ptr<ChildState> state, Fd input, Fd output,
                      std::optional<milliseconds> terminateAfterRelease)
        : state_(std::move(state)),
          input_(std::move(input)),
          output_(std::move(output)),
          wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
          terminateAfterRelease_(terminateAfterRelease) {
        if (!wake_) fail(errno);
    }

    ~LinuxChildProcess() override {
        input_.reset();
        output_.reset();
        if (state_->endGroup || (terminateAfterRelease_ && !exitStatus())) {
            std::thread([state = state_, grace = terminateAfterRelease_] {
                ChildState::endAfterRelease(state, grace);
            }).detach();
        }
    }

    pid_t pid() const override { return state_->pid; }

    std::optional<std::string> write(std::string_view bytes) override {
        std::lock_guard lock(inputMutex_);
        if (interrupted_) return std::string("interrupted");
        if (!input_) return osErrorText(EBADF);
        while (!bytes.empty()) {
            const ssize_t written = writeWithoutSigpipe(input_.get(), bytes.data(), bytes.size());
            if (written >= 0) {
                bytes.remove_prefix(static_cast<std::size_t>(written));
                continue;
            }
            if (errno == EINTR) continue;
            if (errno != EAGAIN) return osErrorText(errno);
            pollfd fds[2] = {{input_.get(), POLLOUT, 0}, {wake_.get(), POLLIN, 0}};
            if (::poll(fds, 2, -1) < 0 && errno != EINTR) return osErrorText(errno);
            if (fds[1].revents & POLLIN) return std::string("interrupted");
        }
        return std::nullopt;
    }

    void closeInput() override {
        std::lock_guard lock(inputMutex_);
        input_.reset();
    }

    LineRead readLine(std::size_t maxBytes, std::optional<milliseconds> timeout) override {
        std::lock_guard lock(outputMutex_);
        // A plain time point beside the optional timeout: g++ 12 cannot see that an optional
        // time point is only read once set and warns that it may be uninitialized.
        const auto deadline = steady_clock::now() + timeout.value_or(milliseconds::zero());
        for (;;) {
            if (interrupted_) return {LineRead::Kind::Stopped, {}};
            if (skipping_) {
                const auto feed = buffered_.find('\n');
                if (feed == std::string::npos) {
                    buffered_.clear();
                } else {
                    buffered_.erase(0, feed + 1);
                    skipping_ = false;
                }
                scanned_ = 0;
            }
            if (!skipping_) {
                const auto feed = buffered_.find('\n', scanned_);
                if (feed != std::string::npos) {
                    if (feed > maxBytes) return tooLong(feed);
                    LineRead line{LineRead::Kind::Line, buffered_.substr(0, feed)};
                    buffered_.erase(0, feed + 1);
                    scanned_ = 0;
                    return line;
                }
                scanned_ = buffered_.size();
                if (buffered_.size() > maxBytes) return tooLong(std::string::npos);
                if (outputEnded_) {
                    if (buffered_.empty()) return {LineRead::Kind::End, {}};
                    LineRead last{LineRead::Kind::Line, std::move(buffered_)};
                    buffered_.clear();
                    scanned_ = 0;
                    return last;
                }
            } else if (outputEnded_) {
                return {LineRead::Kind::End, {}};
            }
            if (!output_) return {LineRead::Kind::Failed, osErrorText(EBADF)};
            int wait = -1;
            if (timeout) {
                const auto left = std::chrono::ceil<milliseconds>(deadline - steady_clock::now()).count();
                if (left <= 0) return {LineRead::Kind::TimedOut, {}};
                wait = static_cast<int>(std::min<long long>(left, 60'000));
            }
            pollfd fds[2] = {{output_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 2, wait);
            if (ready < 0 && errno != EINTR) return {LineRead::Kind::Failed, osErrorText(errno)};
            if (fds[1].revents & POLLIN) return {LineRead::Kind::Stopped, {}};
            if (ready <= 0) continue;
            if (auto error = fill(buffered_, kReadChunk)) return {LineRead::Kind::Failed, *error};
        }
    }

    void interrupt() override {
        interrupted_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] const ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    }

    Exchange communicate(std::string_view input, std::size_t maxOutput,
                         const std::function<bool()>& cancelled) override {
        Exchange result;
        const auto stop = [&] { return cancelled && cancelled(); };
        if (input.empty()) closeInput();
        std::unique_lock inputLock(inputMutex_);
        std::lock_guard outputLock(outputMutex_);
        std::string& output = result.output;
        output = std::move(buffered_);
        buffered_.clear();
        if (!output_) outputEnded_ = true;
        while (!outputEnded_) {
            if (stop()) return ending(result, Exchange::Ending::Cancelled);
            pollfd fds[3] = {{output_.get(), POLLIN, 0},
                             {input_ ? input_.get() : -1, POLLOUT, 0},
                             {wake_.get(), POLLIN, 0}};
            const int ready = ::poll(fds, 3, cancelled ? static_cast<int>(kCancelPoll.count()) : -1);
            if (ready < 0 && errno != EINTR) return failure(result, Exchange::Ending::OutputFailed, errno);
            if (fds[2].revents & POLLIN) return ending(result, Exchange::Ending::Cancelled);
            if (ready <= 0) continue;
            if (fds[1].revents & (POLLOUT | POLLERR | POLLHUP)) {
                const ssize_t written = writeWithoutSigpipe(input_.get(), input.data(), input.size());
                if (written >= 0) {
                    input.remove_prefix(static_cast<std::size_t>(written));
                    if (input.empty()) input_.reset();
                } else if (errno != EINTR && errno != EAGAIN) {
                    return failure(result, Exchange::Ending::InputFailed, errno);
                }
            }
            if (fds[0].revents & (POLLIN | POLLHUP | POLLERR)) {
                const std::size_t room = maxOutput - std::min(maxOutput, output.size());
                if (auto error = fill(output, std::min(kReadChunk, room + 1)))
                    return failure(result, Exchange::Ending::OutputFailed, 0, *error);
                if (output.size() > maxOutput) {
                    output.resize(maxOutput);
                    return ending(result, Exchange::Ending::OutputTooLarge);
                }
            }
        }
        // The output ended: a child that still has input to read gets the end of it now.
        input_.reset();
        inputLock.unlock();
        for (;;) {
            if (stop()) return ending(result, Exchange::Ending::Cancelled);
            const auto status = cancelled ? waitFor(kCancelPoll) : std::optional(wait());
            if (status) {
                result.status = status;
                return result;
            }
        }
    }

    std::optional<ExitStatus> exitStatus() override {
        std::lock_guard lock(state_->mutex);
        return state_->status;
    }
    ExitStatus wait() override { return *state_->waitUntil(std::nullopt); }
    std::optional<ExitStatus> waitFor(milliseconds timeout) override {
        return state_->waitUntil(steady_clock::now() + timeout);
    }
    void signal(int signal) override { state_->send(signal); }
    ExitStatus terminate(milliseconds grace) override {
        // The leader of a group that ends with it stays unreaped meanwhile, so the group's id
        // still names its group when whatever outlived the leader gets SIGKILL.
        if (state_->endGroup) {
            ChildState::endGroups({state_}, grace);
            return wait();
        }
        state_->send(SIGTERM);
        if (auto status = waitFor(grace)) return *status;
        state_->send(SIGKILL);
        return wait();
    }

private:
    // Reads what the output pipe holds, at most `limit` bytes, onto `into`; notes the end of the
    // output. The system's description of a failure.
    std::optional<std::string> fill(std::string& into, std::size_t limit) {
        const std::size_t before = into.size();
        into.resize(before + limit);
        ssize_t got;
        do {
            got = ::read(output_.get(), into.data() + before, limit);
        } while (got < 0 && errno == EINTR);
        const int error = errno;
        into.resize(before + (got > 0 ? static_cast<std::size_t>(got) : 0));
        if (got == 0) outputEnded_ = true;
        if (got < 0 && error != EAGAIN) return osErrorText(error);
        return std::nullopt;
    }

    // Drops the line that is too long: what is buffered of it now, the rest as it comes.
    LineRead tooLong(std::size_t feed) {
        if (feed == std::string::npos) {
            buffered_.clear();
            skipping_ = true;
        } else {
            buffered_.erase(0, feed + 1);
        }
        scanned_ = 0;
        return {LineRead::Kind::TooLong, {}};
    }

    static Exchange ending(Exchange& result, Exchange::Ending ending) {
        result.ending = ending;
        return std::move(result);
    }
    static Exchange failure(Exchange& result, Exchange::Ending ending, int error, std::string text = {}) {
        result.ending = ending;
        result.error = error ? osErrorText(error) : std::move(text);
        return std::move(result);
    }

    std::shared_ptr<ChildState> state_;
    std::mutex inputMutex_;
    Fd input_;
    std::mutex outputMutex_;
    Fd output_;
    std::string buffered_;     // read from the output, not yet handed out
    std::size_t scanned_ = 0;  // bytes of buffered_ known to hold no line feed
    bool skipping_ = false;    // inside a line that was too long
    bool outputEnded_ = false;
    Fd wake_;  // readable once interrupted
    std::atomic<bool> interrupted_ = false;
    std::optional<milliseconds> terminateAfterRelease_;
};

// This process's environment less the variables the child is started without.
std::vector<char*> environmentFor(const ChildSpec& spec) {
    std::vector<char*> entries;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        const std::string_view name = text.substr(0, text.find('='));
        if (std::find(spec.removedEnvironment.begin(), spec.removedEnvironment.end(), name) !=
            spec.removedEnvironment.end())
            continue;
        if (!spec.keepsModelKeys && isModelKeyVariable(name)) continue;
        entries.push_back(*entry);
    }
    entries.push_back(nullptr);
    return entries;
}

// File actions and attributes of one spawn, released when it is done.
struct SpawnSetup {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attributes;
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attributes);
    }
    ~SpawnSetup() {
        posix_spawnattr_destroy(&attributes);
        posix_spawn_file_actions_destroy(&actions);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    void stream(int target, ChildStream how, const Fd& pipeEnd, int nullMode) {
        if (how == ChildStream::Pipe) posix_spawn_file_actions_adddup2(&actions, pipeEnd.get(), target);
        if (how == ChildStream::Null)
            posix_spawn_file_actions_addopen(&actions, target, "/dev/null", nullMode, 0);
    }
};

}  // namespace

std::string ExitStatus::describe() const {
    if (exited) return "exit status: " + std::to_string(code);
    std::string text = "signal: " + std::to_string(signal);
    if (const char* name = sigabbrev_np(signal)) text += std::string(" (SIG") + name + ")";
    if (coreDumped) text += " (core dumped)";
    return text;
}

std::unique_ptr<ChildProcess> startChild(const ChildSpec& spec) {
    if (spec.argv.empty()) throw std::invalid_argument("a child process needs a program");
    Fd inputRead, inputWrite, outputRead, outputWrite;
    if (spec.input == ChildStream::Pipe) std::tie(inputRead, inputWrite) = makePipe();
    if (spec.output == ChildStream::Pipe) std::tie(outputRead, outputWrite) = makePipe();

    SpawnSetup setup;
    setup.stream(STDIN_FILENO, spec.input, inputRead, O_RDONLY);
    setup.stream(STDOUT_FILENO, spec.output, outputWrite, O_WRONLY);
    if (spec.discardErrors)
        posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (spec.workingDirectory)
        posix_spawn_file_actions_addchdir_np(&setup.actions, spec.workingDirectory->c_str());
    // Whatever another thread opened without close-on-exec stays here too.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.ownProcessGroup) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&setup.attributes, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&setup.attributes, &defaults);
    posix_spawnattr_setpgroup(&setup.attributes, 0);

    std::vector<char*> argv;
    for (const auto& argument : spec.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> environment = environmentFor(spec);

    const std::string& program = spec.argv.front();
    pid_t pid = -1;
    const int result = program.find('/') == std::string::npos
                           ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                          argv.data(), environment.data())
                           : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                         argv.data(), environment.data());
    if (result != 0) fail(result);
    inputRead.reset();
    outputWrite.reset();

    auto state = std::make_shared<ChildState>();
    state->pid = pid;
    state->group = spec.ownProcessGroup;
    state->endGroup = spec.ownProcessGroup && spec.endGroup;
    if (state->endGroup) ChildState::remember(state);
    std::thread([state] { ChildState::waitAndReap(state); }).detach();

    if (inputWrite) setNonBlocking(inputWrite.get());
    if (outputRead) setNonBlocking(outputRead.get());
    return std::make_unique<LinuxChildProcess>(std::move(state), std::move(inputWrite), std::move(outputRead),
                                               spec.terminateAfterRelease);
}

}  // namespace platform
