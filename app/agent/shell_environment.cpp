#include "app/agent/shell_environment.h"

#include "kit/login_shell_path.h"
#include "platform/child_process.h"
#include "platform/log.h"
#include "platform/unicode.h"

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace agent_host {

namespace {

using Clock = std::chrono::steady_clock;
using kit::LoginShellPath;

const platform::Logger& log() {
    static const platform::Logger logger("environment");
    return logger;
}

// The user database entry of the real user: its login shell (none without an entry) and home.
struct UserEntry {
    std::optional<std::string> shell;
    std::optional<std::string> home;
};

UserEntry userEntry() {
    UserEntry entry;
    std::vector<char> buffer(16384);
    passwd record{};
    passwd* found = nullptr;
    if (::getpwuid_r(::getuid(), &record, buffer.data(), buffer.size(), &found) == 0 && found) {
        entry.shell = found->pw_shell ? std::string(found->pw_shell) : std::string();
        if (found->pw_dir && *found->pw_dir) entry.home = found->pw_dir;
    }
    return entry;
}

// What reading the shell's output came to.
struct Reading {
    bool timedOut = false;
    std::optional<std::string> path;
};

// Reads the pipe until the end marker arrives (then parses everything read so far), the output
// ends, outputLimit bytes have come without the marker, or the deadline passes.
Reading readUntilMarker(int fd, Clock::time_point deadline) {
    Reading reading;
    std::string output;
    std::array<char, 4096> chunk{};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            reading.timedOut = true;
            return reading;
        }
        pollfd entry{fd, POLLIN, 0};
        const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
        if (ready < 0 && errno == EINTR) continue;
        if (ready < 0) return reading;
        if (ready == 0) continue;  // the deadline is checked at the top
        const ssize_t count = ::read(fd, chunk.data(), chunk.size());
        if (count < 0 && errno == EINTR) continue;
        if (count <= 0) return reading;  // the end of the output, or a read error: no PATH
        const auto searchFrom = output.size() >= LoginShellPath::endMarker.size()
                                    ? output.size() - LoginShellPath::endMarker.size() + 1
                                    : 0;
        output.append(chunk.data(), static_cast<std::size_t>(count));
        if (output.find(LoginShellPath::endMarker, searchFrom) != std::string::npos) {
            reading.path = LoginShellPath::parse(platform::fromUtf8Lossy(output));
            return reading;
        }
        if (output.size() >= ShellEnvironment::outputLimit) return reading;
    }
}

// Ends what is left of the shell's process group: SIGTERM, then SIGKILL after the grace (an
// interactive dash ignores SIGTERM, and a background child of the start-up files may hold the
// pipe), then reaps the shell. The shell stays unreaped until the group has had its SIGKILL, so
// the group id cannot have been handed to anybody else meanwhile.
void endProcessGroup(pid_t shell) {
    ::kill(-shell, SIGTERM);
    const auto graceEnd = Clock::now() + ShellEnvironment::terminationGrace;
    while (Clock::now() < graceEnd) {
        siginfo_t info{};
        if (::waitid(P_PID, static_cast<id_t>(shell), &info, WEXITED | WNOHANG | WNOWAIT) != 0) break;
        if (info.si_pid == shell) break;  // it has ended
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::kill(-shell, SIGKILL);
    int status = 0;
    while (::waitpid(shell, &status, 0) < 0 && errno == EINTR) {
    }
}

std::string describeErrno(int error) {
    return std::string(std::strerror(error)) + " (os error " + std::to_string(error) + ")";
}

}  // namespace

bool ShellEnvironment::isExecutableFile(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0 || S_ISDIR(info.st_mode)) return false;
    return ::access(path.c_str(), X_OK) == 0;
}

std::optional<std::string> ShellEnvironment::loginShellPath(const std::string& shell,
                                                            std::chrono::milliseconds timeout) {
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0) {
        log().error("could not start " + shell + ": " + describeErrno(errno));
        return std::nullopt;
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, pipeEnds[1], STDOUT_FILENO);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A process group of its own, so that whatever the start-up files leave running can be ended
    // with the shell; signals as a freshly started program expects them.
    posix_spawnattr_setflags(&attributes,
                             POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    posix_spawnattr_setpgroup(&attributes, 0);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);

    const std::string command = LoginShellPath::printCommand;
    std::vector<std::string> arguments = {shell, "+m", "-l", "-i", "-c", command};
    std::vector<char*> argv;
    for (auto& argument : arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    // The owner's start-up files run in it: no model API key goes along.
    std::vector<char*> environment;
    for (char** entry = environ; entry && *entry; ++entry) {
        const std::string_view text(*entry);
        if (!platform::isModelKeyVariable(text.substr(0, text.find('=')))) environment.push_back(*entry);
    }
    environment.push_back(nullptr);
    pid_t pid = 0;
    const int started =
        ::posix_spawn(&pid, shell.c_str(), &actions, &attributes, argv.data(), environment.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    // Our copy of the write end goes, so that the end of the output reaches us when the shell ends.
    ::close(pipeEnds[1]);
    if (started != 0) {
        ::close(pipeEnds[0]);
        log().error("could not start " + shell + ": " + describeErrno(started));
        return std::nullopt;
    }

    const auto reading = readUntilMarker(pipeEnds[0], Clock::now() + timeout);
    endProcessGroup(pid);
    ::close(pipeEnds[0]);
    if (reading.timedOut) {
        log().error(shell + " did not print a PATH within " +
                    std::to_string(std::chrono::duration<double>(timeout).count()) + " s");
        return std::nullopt;
    }
    return reading.path;
}

std::string ShellEnvironment::shellFor(const std::optional<std::string>& recorded) {
    const std::string chosen = LoginShellPath::shell(recorded);
    // A recorded shell that was since uninstalled would leave the owner without a login PATH.
    return isExecutableFile(chosen) ? chosen : std::string(LoginShellPath::defaultShell);
}

void ShellEnvironment::adoptLoginPath(const Options& options) {
    const auto user = userEntry();
    const auto shell = options.shell ? *options.shell : shellFor(user.shell);
    const auto login = loginShellPath(shell, options.timeout);

    const char* processPath = std::getenv("PATH");
    const std::string current = processPath && *processPath ? processPath : defaultPath;
    std::vector<std::string> fallbacks;
    const char* homeVariable = std::getenv("HOME");
    const auto home = homeVariable && *homeVariable ? std::optional<std::string>(homeVariable) : user.home;
    if (home) fallbacks.push_back(*home + "/.local/bin");
    fallbacks.push_back("/opt/homebrew/bin");
    fallbacks.push_back("/usr/local/bin");
    const auto merged = LoginShellPath::merge(login, current, fallbacks, [](const std::string& path) {
        struct stat info {};
        return ::stat(path.c_str(), &info) == 0;
    });
    // A relative entry would look programs up in whatever folder a child happens to start in.
    std::string adopted;
    std::size_t count = 0;
    for (const auto& entry : LoginShellPath::entries(merged)) {
        if (entry.front() != '/') continue;
        if (!adopted.empty()) adopted += ':';
        adopted += entry;
        ++count;
    }
    ::setenv("PATH", adopted.c_str(), 1);

    const auto claude = LoginShellPath::find("claude", adopted, isExecutableFile);
    log().info("PATH from " + (login ? shell : std::string("fallback")) + ": " + std::to_string(count) +
               " entries; claude " + claude.value_or("not found"));
}

}  // namespace agent_host
