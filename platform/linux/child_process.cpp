// Child processes on Linux: posix_spawn with close-on-exec pipes and every other descriptor
// closed in the child, a waiter thread per child that sees the exit without reaping (waitid with
// WNOWAIT) and reaps under the lock that signals are sent under, and poll loops over
// non-blocking pipe ends with an eventfd that interrupts them. A child that ends what it leaves
// runs under the helper velmora-reaper (platform/linux/child_reaper.h), which is its parent.
#include "platform/child_process.h"

#include "platform/app_bundle.h"
#include "platform/linux/child_reaper.h"
#include "platform/linux/process_tree.h"
#include "platform/linux/subreaper.h"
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
#include <cstdint>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <shared_mutex>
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

// A pipe whose two ends are close-on-exec and numbered `lowest` or above, so that placing an end
// on a standard stream of the child always makes a copy (which drops close-on-exec), even when
// this process runs with a standard stream closed. The helper's own pipes start above its two
// descriptors (3 and 4), for the same reason.
std::pair<Fd, Fd> makePipe(int lowest = 3) {
    int ends[2];
    if (pipe2(ends, O_CLOEXEC) != 0) fail(errno);
    Fd read(ends[0]), write(ends[1]);
    for (Fd* end : {&read, &write}) {
        if (end->get() >= lowest) continue;
        const int moved = fcntl(end->get(), F_DUPFD_CLOEXEC, lowest);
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

// What the parent knows of one child; shared by the handle and the child's waiter thread.
// A child that ends what it leaves (ChildSpec::endDescendants) is the helper's child, not this
// process's: the helper reaps it, signals it on request and reports its end.
struct ChildState {
    std::mutex mutex;
    std::condition_variable ended;
    pid_t pid = -1;
    bool group = false;
    std::optional<ExitStatus> status;  // set under `mutex` when the child has ended
    // Set under `mutex`: the child is reaped; under the helper, also everything below it has
    // ended and the helper itself is reaped.
    bool reaped = false;
    bool underReaper = false;
    pid_t reaperPid = -1;
    Fd commands;  // to the helper; its end, this process's end included, ends everything

    // Blocks until the child has ended, then reaps it. Reaping happens under `mutex`, the lock
    // that signals are sent under, so a signal never reaches a process that reused the id.
    static void waitAndReap(const std::shared_ptr<ChildState>& state) {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(state->pid), &info, WEXITED | WNOWAIT) != 0) {
            if (errno != EINTR) {
                // Cannot happen for our own unreaped child; count it as ended so waits end.
                std::lock_guard lock(state->mutex);
                state->status = ExitStatus{false, 0, SIGKILL, false};
                state->reaped = true;
                state->ended.notify_all();
                return;
            }
        }
        std::lock_guard lock(state->mutex);
        int ignored = 0;
        while (waitpid(state->pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        subreaper::withdraw(state->pid);
        state->status = statusFrom(info);
        state->reaped = true;
        state->ended.notify_all();
    }

    // Reads the helper's reports until everything below it has ended (or the helper has gone),
    // then reaps the helper.
    static void watchReaper(const std::shared_ptr<ChildState>& state, Fd reports) {
        bool endedAll = false;
        for (;;) {
            reaper::Report report;
            if (!readReport(reports.get(), report)) break;
            if (report.kind == reaper::Report::AllEnded) {
                endedAll = true;
                break;
            }
            if (report.kind != reaper::Report::Exited) continue;
            siginfo_t info{};
            info.si_code = report.a;
            info.si_status = report.b;
            std::lock_guard lock(state->mutex);
            state->status = statusFrom(info);
            state->ended.notify_all();
        }
        reapHelper(state->reaperPid, endedAll);
        {
            std::lock_guard lock(state->mutex);
            // A helper that went without a word (killed from outside) took its child's news along.
            if (!state->status) state->status = ExitStatus{false, 0, SIGKILL, false};
            state->reaped = true;
            state->commands.reset();
            state->ended.notify_all();
        }
        std::lock_guard lock(registryMutex());
        registry().erase(state);
    }

    // Reaps the helper `pid` once it has ended; `endedAll`: it ended everything below it first.
    // Once it is a zombie whatever it still held has come up to this process (a helper killed
    // from below, by a process it ran, leaves it here), and its id is not reused before it is
    // reaped.
    static void reapHelper(pid_t pid, bool endedAll) {
        siginfo_t info{};
        while (waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
        }
        subreaper::helperEnded(pid, endedAll);
        int ignored = 0;
        while (waitpid(pid, &ignored, 0) < 0 && errno == EINTR) {
        }
        subreaper::withdraw(pid);
    }

    // Children under the helper that have not all ended yet. When this process exits (exit or
    // quick_exit) they are ended before it goes, as far as kGroupKillDelay allows; should it end
    // in any other way, each helper sees its command pipe close and ends its own.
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
            std::atexit(endAllAtExit);
            std::at_quick_exit(endAllAtExit);
        });
        std::lock_guard lock(registryMutex());
        registry().insert(state);
    }
    static void endAllAtExit() {
        std::vector<std::shared_ptr<ChildState>> children;
        {
            std::lock_guard lock(registryMutex());
            children.assign(registry().begin(), registry().end());
        }
        const auto grace = std::chrono::duration_cast<milliseconds>(kGroupKillDelay);
        for (const auto& child : children) {
            std::lock_guard lock(child->mutex);
            child->command(reaper::Command::End, static_cast<std::int32_t>(grace.count()));
        }
        // A helper that cannot finish in time still ends everything once this process has gone.
        const auto deadline = steady_clock::now() + grace + std::chrono::seconds(1);
        for (const auto& child : children) {
            std::unique_lock lock(child->mutex);
            child->ended.wait_until(lock, deadline, [&] { return child->reaped; });
        }
        // What a killed helper left has no helper to end it once this process has gone.
        subreaper::awaitEnding(grace + std::chrono::seconds(1));
    }

    // One whole report; false at the end of the pipe or on a failure.
    static bool readReport(int fd, reaper::Report& report) {
        std::size_t got = 0;
        auto* bytes = reinterpret_cast<char*>(&report);
        while (got < sizeof report) {
            const ssize_t read = ::read(fd, bytes + got, sizeof report - got);
            if (read < 0 && errno == EINTR) continue;
            if (read <= 0) return false;
            got += static_cast<std::size_t>(read);
        }
        return true;
    }

    // Tells the helper `kind` with `value`; under `mutex`. Eight bytes are written whole or not
    // at all; a helper that has gone no longer needs telling.
    void command(reaper::Command::Kind kind, std::int32_t value) {
        if (!commands) return;
        const reaper::Command record{kind, value};
        while (writeWithoutSigpipe(commands.get(), reinterpret_cast<const char*>(&record), sizeof record) < 0 &&
               errno == EINTR) {
        }
    }

    void send(int signal) {
        std::lock_guard lock(mutex);
        if (reaped) return;
        if (underReaper) {
            if (!status) command(reaper::Command::Signal, signal);
            return;
        }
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

    // Under the helper: asks it to end everything (SIGKILL `grace` after SIGTERM) and waits
    // until it has.
    ExitStatus endEverything(milliseconds grace) {
        std::unique_lock lock(mutex);
        command(reaper::Command::End, static_cast<std::int32_t>(std::min<long long>(grace.count(), INT32_MAX)));
        ended.wait(lock, [&] { return reaped; });
        return *status;
    }

    // After the handle was dropped: the child, when it outlives `grace`, gets SIGTERM, and
    // SIGKILL kGroupKillDelay later.
    static void endAfterRelease(const std::shared_ptr<ChildState>& state, milliseconds grace) {
        if (state->waitUntil(steady_clock::now() + grace)) return;
        state->send(SIGTERM);
        if (!state->waitUntil(steady_clock::now() + kGroupKillDelay)) state->send(SIGKILL);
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
        if (state_->underReaper) {
            std::lock_guard lock(state_->mutex);
            const long long grace = terminateAfterRelease_ ? terminateAfterRelease_->count() : -1;
            state_->command(reaper::Command::Release, static_cast<std::int32_t>(std::min<long long>(grace, INT32_MAX)));
        } else if (terminateAfterRelease_ && !exitStatus()) {
            std::thread([state = state_, grace = *terminateAfterRelease_] {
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
        if (state_->underReaper) return state_->endEverything(grace);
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

// The helper that runs a child which ends what it leaves: beside this process's executable (the
// application bundle), else where this build tree made it.
std::optional<std::string> reaperProgram() {
    const auto runnable = [](const std::filesystem::path& path) {
        return ::access(path.c_str(), X_OK) == 0 && std::filesystem::is_regular_file(path);
    };
    if (const auto folder = runningExecutableFolder()) {
        const auto beside = *folder / reaper::kProgramName;
        if (runnable(beside)) return beside.string();
    }
#ifdef VELMORA_REAPER_BUILD_PATH
    if (runnable(VELMORA_REAPER_BUILD_PATH)) return std::string(VELMORA_REAPER_BUILD_PATH);
#endif
    return std::nullopt;
}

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
    std::optional<std::string> helper;
    if (spec.endDescendants) {
        helper = reaperProgram();
        if (!helper)
            throw ChildError(ENOENT, std::string("the helper ") + reaper::kProgramName +
                                         ", which ends what a child leaves running, is not installed beside "
                                         "the application");
    }
    Fd inputRead, inputWrite, outputRead, outputWrite;
    if (spec.input == ChildStream::Pipe) std::tie(inputRead, inputWrite) = makePipe();
    if (spec.output == ChildStream::Pipe) std::tie(outputRead, outputWrite) = makePipe();
    Fd commandRead, commandWrite, reportRead, reportWrite;
    if (helper) {
        std::tie(commandRead, commandWrite) = makePipe(reaper::kReportFd + 1);
        std::tie(reportRead, reportWrite) = makePipe(reaper::kReportFd + 1);
    }

    SpawnSetup setup;
    setup.stream(STDIN_FILENO, spec.input, inputRead, O_RDONLY);
    setup.stream(STDOUT_FILENO, spec.output, outputWrite, O_WRONLY);
    if (spec.discardErrors)
        posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    if (spec.workingDirectory)
        posix_spawn_file_actions_addchdir_np(&setup.actions, spec.workingDirectory->c_str());
    if (helper) {
        posix_spawn_file_actions_adddup2(&setup.actions, commandRead.get(), reaper::kCommandFd);
        posix_spawn_file_actions_adddup2(&setup.actions, reportWrite.get(), reaper::kReportFd);
    }
    // Whatever another thread opened without close-on-exec stays here too.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, helper ? reaper::kReportFd + 1 : 3);

    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    // The helper stays in this process's group and puts the child in a group of its own.
    if (spec.ownProcessGroup && !helper) flags |= POSIX_SPAWN_SETPGROUP;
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

    std::vector<std::string> helperArguments;
    if (helper) {
        helperArguments = {*helper};
        if (spec.ownProcessGroup) helperArguments.push_back("--group");
        helperArguments.push_back("--");
    }
    std::vector<char*> argv;
    for (const auto& argument : helperArguments) argv.push_back(const_cast<char*>(argument.c_str()));
    for (const auto& argument : spec.argv) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    std::vector<char*> environment = environmentFor(spec);

    const std::string& program = helper ? *helper : spec.argv.front();
    // This process is the subreaper above its helpers: what a killed helper held comes up here.
    if (helper) subreaper::adopt();
    pid_t pid = -1;
    {
        // The child is known as this process's own before anything can see it as its child.
        std::shared_lock starting(subreaper::startingLock());
        const int result = program.find('/') == std::string::npos
                               ? posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                              argv.data(), environment.data())
                               : posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attributes,
                                             argv.data(), environment.data());
        if (result != 0) fail(result);
        subreaper::started(pid);
        // The helper's start, read while it cannot be reaped, tells what came up from it from
        // what was here before.
        process_tree::Process started;
        if (helper) subreaper::helperStarted(pid, process_tree::read(pid, started) ? started.startTime : 0);
    }
    inputRead.reset();
    outputWrite.reset();

    auto state = std::make_shared<ChildState>();
    state->group = spec.ownProcessGroup;
    if (helper) {
        commandRead.reset();
        reportWrite.reset();
        // The helper answers once the program runs, or with why it could not be started.
        reaper::Report first;
        const bool told = ChildState::readReport(reportRead.get(), first);
        if (!told || first.kind != reaper::Report::Started) {
            // A program that ran may have killed the helper before it could say so.
            ChildState::reapHelper(pid, told && first.kind == reaper::Report::Failed);
            if (told && first.kind == reaper::Report::Failed) fail(first.a);
            throw ChildError(ECHILD, std::string("the helper ") + reaper::kProgramName +
                                         " ended before it started the program");
        }
        state->pid = first.a;
        state->underReaper = true;
        state->reaperPid = pid;
        state->commands = std::move(commandWrite);
        setNonBlocking(state->commands.get());
        ChildState::remember(state);
        std::thread([state, reports = std::move(reportRead)]() mutable {
            ChildState::watchReaper(state, std::move(reports));
        }).detach();
    } else {
        state->pid = pid;
        std::thread([state] { ChildState::waitAndReap(state); }).detach();
    }

    if (inputWrite) setNonBlocking(inputWrite.get());
    if (outputRead) setNonBlocking(outputRead.get());
    return std::make_unique<LinuxChildProcess>(std::move(state), std::move(inputWrite), std::move(outputRead),
                                               spec.terminateAfterRelease);
}

}  // namespace platform
