#pragma once
// The real "velmora" executable as the shell benchmarks run it: its folders under a temporary
// folder of the benchmark's own, its output read line by line, a test relay on 127.0.0.1
// (tests/kit/relay_server.py) and no session bus. Header-only: the benchmarks are built
// without the tests and their support library.

#include <benchmark/benchmark.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

namespace bench_shell {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// A temporary folder, removed with the object.
class TempFolder {
public:
    TempFolder() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
        if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp");
        path_ = pattern;
    }
    ~TempFolder() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// A child process in its own process group, its output read line by line on a thread of ours
// (so that it never blocks on a full pipe). Ended with SIGTERM (SIGKILL after 10 s).
class Child {
public:
    Child(const std::vector<std::string>& argv, const std::map<std::string, std::string>& env,
          std::function<void(const std::string&)> onLine = {}) {
        int fds[2];
        if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        pid_ = fork();
        if (pid_ == 0) {
            setpgid(0, 0);
            dup2(fds[1], 1);
            dup2(fds[1], 2);
            for (const auto& [name, value] : env) setenv(name.c_str(), value.c_str(), 1);
            std::vector<char*> args;
            for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
            args.push_back(nullptr);
            execvp(args[0], args.data());
            _exit(127);
        }
        close(fds[1]);
        reader_ = std::thread([fd = fds[0], onLine = std::move(onLine)] {
            std::string pending;
            char buffer[4096];
            for (;;) {
                const auto n = read(fd, buffer, sizeof buffer);
                if (n <= 0) break;
                pending.append(buffer, static_cast<size_t>(n));
                for (auto end = pending.find('\n'); end != std::string::npos; end = pending.find('\n')) {
                    if (onLine) onLine(pending.substr(0, end));
                    pending.erase(0, end + 1);
                }
            }
            close(fd);
        });
    }
    ~Child() { stop(); }
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // SIGTERM to the process; its exit status (-1 when a signal ended it).
    int stop() {
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            int raw = 0;
            const auto deadline = Clock::now() + 10s;
            while (waitpid(pid_, &raw, WNOHANG) == 0) {
                if (Clock::now() > deadline) {
                    kill(-pid_, SIGKILL);
                    waitpid(pid_, &raw, 0);
                    break;
                }
                std::this_thread::sleep_for(10ms);
            }
            kill(-pid_, SIGKILL);  // whatever it left behind
            status_ = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
            pid_ = -1;
        }
        if (reader_.joinable()) reader_.join();
        return status_;
    }

private:
    pid_t pid_ = -1;
    int status_ = -1;
    std::thread reader_;
};

// The test relay on 127.0.0.1, its port read from the file it writes once it listens.
class Relay {
public:
    explicit Relay(const std::filesystem::path& folder)
        : child_({"/usr/bin/python3", std::string(VELMORA_SOURCE_DIR) + "/tests/kit/relay_server.py",
                  "--port-file", (folder / "relay.ports").string()},
                 {}) {
        const auto deadline = Clock::now() + 30s;
        while (!std::filesystem::exists(folder / "relay.ports") ||
               std::filesystem::file_size(folder / "relay.ports") == 0) {
            if (Clock::now() > deadline) throw std::runtime_error("the test relay did not start");
            std::this_thread::sleep_for(10ms);
        }
        std::ifstream(folder / "relay.ports") >> port_;
    }
    std::string url() const { return "ws://127.0.0.1:" + std::to_string(port_) + "/ws"; }

private:
    Child child_;
    int port_ = 0;
};

// The application on `display`, with its data, settings and home under `folder`; the time its
// login-shell PATH was adopted is taken from its log line.
class Application {
public:
    // `env` adds to (or replaces in) the application's environment.
    Application(const std::filesystem::path& folder, const std::string& display, const std::string& relayURL,
                const std::map<std::string, std::string>& env = {})
        : started_(Clock::now()),
          child_({VELMORA_APP, "--relay", relayURL}, environment(folder, display, env),
                 [this](const std::string& line) {
                     std::lock_guard lock(mutex_);
                     if (!pathAdopted_ && line.find("PATH from ") != std::string::npos)
                         pathAdopted_ = Clock::now();
                     lines_.push_back(line);
                     printed_.notify_all();
                 }) {}

    pid_t pid() const { return child_.pid(); }
    Clock::time_point started() const { return started_; }
    // When the PATH was adopted (the start when its line never came, as with a journal).
    Clock::time_point pathAdopted() {
        std::lock_guard lock(mutex_);
        return pathAdopted_.value_or(started_);
    }
    int stop() { return child_.stop(); }
    // Whether a line starting with `prefix` was printed within `ceiling`.
    bool waitForLine(const std::string& prefix, std::chrono::milliseconds ceiling) {
        std::unique_lock lock(mutex_);
        return printed_.wait_for(lock, ceiling, [&] {
            for (const auto& line : lines_)
                if (line.rfind(prefix, 0) == 0) return true;
            return false;
        });
    }

private:
    static std::map<std::string, std::string> environment(const std::filesystem::path& folder,
                                                          const std::string& display,
                                                          std::map<std::string, std::string> env) {
        env.insert({{"DISPLAY", display},
                    {"QT_QPA_PLATFORM", "xcb"},
                    {"HOME", (folder / "home").string()},
                    {"XDG_DATA_HOME", (folder / "data").string()},
                    {"XDG_CONFIG_HOME", (folder / "config").string()},
                    {"XDG_RUNTIME_DIR", (folder / "runtime").string()},
                    {"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (folder / "no-bus").string()},
                    {"DBUS_SYSTEM_BUS_ADDRESS", "unix:path=" + (folder / "no-system-bus").string()}});
        return env;
    }

    std::mutex mutex_;
    std::condition_variable printed_;
    std::vector<std::string> lines_;
    std::optional<Clock::time_point> pathAdopted_;
    Clock::time_point started_;
    Child child_;
};

// The folders of one start; `setUp`: a computer whose owner finished the set-up window, so that
// it does not open at start.
inline void prepare(const std::filesystem::path& folder, bool setUp = false) {
    for (const char* sub : {"home", "data", "config", "runtime"})
        std::filesystem::create_directories(folder / sub);
    std::filesystem::permissions(folder / "runtime", std::filesystem::perms::owner_all);
    if (setUp) {
        std::filesystem::create_directories(folder / "config" / "Halcyrine");
        std::ofstream(folder / "config" / "Halcyrine" / "settings.json")
            << R"({"onboardingCompleted": true})";
    }
}

// A field of /proc/<pid>/status in kB ("VmRSS", "VmHWM", "Threads" as a count).
inline long long statusField(pid_t pid, const std::string& name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);)
        if (line.rfind(name + ":", 0) == 0) return std::stoll(line.substr(name.size() + 1));
    return 0;
}

// A benchmark whose set-up failed reports why instead of ending the run (and leaving its
// display behind).
template <void (*run)(benchmark::State&)>
void guarded(benchmark::State& state) {
    try {
        run(state);
    } catch (const std::exception& error) {
        state.SkipWithError(error.what());
    }
}

}  // namespace bench_shell
