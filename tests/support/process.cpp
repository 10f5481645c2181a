#include "tests/support/process.h"

#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <fcntl.h>
#include <spawn.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace test_support {
namespace {

// Starts argv[0] (searched on PATH) in a process group of its own with `env` added to this
// process's environment; `output` (unless -1) becomes its standard output and error, and
// /dev/null its input. posix_spawn rather than fork(): a forked copy of this multi-threaded
// process must not allocate before its exec, and one that does now and then waits for ever on an
// allocator lock another thread held at the fork (the test then waits for a program that never
// started). Everything the child needs is made here, before it exists. -1 when it cannot start.
pid_t spawn(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env, int output) {
    std::vector<std::string> variables;
    for (char** entry = environ; *entry; ++entry) {
        const std::string variable(*entry);
        if (!env.contains(variable.substr(0, variable.find('=')))) variables.push_back(variable);
    }
    for (const auto& [key, value] : env) variables.push_back(key + "=" + value);
    std::vector<char*> environment, args;
    for (auto& variable : variables) environment.push_back(variable.data());
    environment.push_back(nullptr);
    for (const auto& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (output >= 0) {
        posix_spawn_file_actions_adddup2(&actions, output, STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&actions, output, STDERR_FILENO);
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // A test run from a background job inherits SIGINT and SIGQUIT ignored; the programs it
    // starts get the dispositions a terminal would give them.
    sigset_t defaults;
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGINT);
    sigaddset(&defaults, SIGQUIT);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = -1;
    const int failed = posix_spawnp(&pid, args[0], &actions, &attributes, args.data(), environment.data());
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

}  // namespace

ProcessResult runProcess(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
                         std::chrono::seconds timeout) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = spawn(argv, env, fds[1]);
    close(fds[1]);
    if (pid < 0) {
        close(fds[0]);
        // As a shell says of a program it cannot run.
        return {127, ""};
    }
    ProcessResult result;
    auto deadline = std::chrono::steady_clock::now() + timeout;
    char buffer[4096];
    bool killed = false;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0 && !killed) {
            kill(-pid, SIGKILL);
            killed = true;
        }
        pollfd pfd{fds[0], POLLIN, 0};
        int ready = poll(&pfd, 1, killed ? 1000 : static_cast<int>(std::min<long long>(left.count(), 1000)));
        if (ready <= 0) continue;
        ssize_t n = read(fds[0], buffer, sizeof buffer);
        if (n <= 0) break;
        result.output.append(buffer, static_cast<size_t>(n));
    }
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

BackgroundProcess::BackgroundProcess(const std::vector<std::string>& argv,
                                     const std::map<std::string, std::string>& env) {
    pid_ = spawn(argv, env, -1);
    if (pid_ < 0) throw std::runtime_error("cannot start " + (argv.empty() ? std::string() : argv[0]));
}

BackgroundProcess::~BackgroundProcess() {
    stop();
}

bool BackgroundProcess::running() {
    if (pid_ <= 0) return false;
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return false;
    }
    return true;
}

void BackgroundProcess::stop() {
    if (pid_ <= 0) return;
    kill(-pid_, SIGTERM);
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        if (waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    kill(-pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

std::optional<int> BackgroundProcess::waitForExit(std::chrono::milliseconds ceiling) {
    if (pid_ <= 0) return std::nullopt;
    const auto deadline = std::chrono::steady_clock::now() + ceiling;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
        if (std::chrono::steady_clock::now() > deadline) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // The group keeps its id while members remain, so this reaches only what the program left.
    kill(-pid_, SIGKILL);
    pid_ = -1;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
}

bool processGone(pid_t pid) {
    return access(("/proc/" + std::to_string(pid)).c_str(), F_OK) != 0;
}

std::vector<std::string> runningInGroup(pid_t group) {
    std::vector<std::string> running;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string pid = entry.path().filename().string();
        if (pid.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        const auto open = line.find('('), close = line.rfind(')');
        if (open == std::string::npos || close == std::string::npos || close + 2 >= line.size()) continue;
        std::istringstream fields(line.substr(close + 2));
        char state = 0;
        pid_t parent = 0, processGroup = 0;
        if (!(fields >> state >> parent >> processGroup) || processGroup != group || state == 'Z' ||
            state == 'X')
            continue;
        std::ifstream wchan(entry.path() / "wchan");
        std::string waits;
        std::getline(wchan, waits);
        running.push_back(pid + " " + line.substr(open, close + 1 - open) + " " + state + ", waiting in " +
                          (waits.empty() || waits == "0" ? "-" : waits));
    }
    return running;
}

bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // One reaped between the open and the read gives no line.
    if (!stat || !std::getline(stat, line)) return true;
    const auto close = line.rfind(')');
    if (close == std::string::npos || close + 2 >= line.size()) return false;
    // A zombie turns dead ('X') for a moment while its parent reaps it.
    const char state = line[close + 2];
    return state == 'Z' || state == 'X';
}

bool haveProgram(const std::string& name) {
    return runProcess({"sh", "-c", "command -v " + name}, {}, std::chrono::seconds(5)).exitCode == 0;
}

}  // namespace test_support
