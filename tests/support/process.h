#pragma once
// Child processes for tests: run a program to its end, or keep one running (a server, Xvfb)
// and stop it when the owner goes away.

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace test_support {

struct ProcessResult {
    int exitCode = -1;   // -1 when it was killed by a signal or could not start
    std::string output;  // standard output and standard error, interleaved
};

// Runs argv[0] (searched on PATH) with the given extra environment and waits for it.
ProcessResult runProcess(const std::vector<std::string>& argv,
                         const std::map<std::string, std::string>& env = {},
                         std::chrono::seconds timeout = std::chrono::seconds(60));

// A program left running in its own process group; the destructor sends SIGTERM to the
// group, then SIGKILL after a second.
class BackgroundProcess {
public:
    BackgroundProcess(const std::vector<std::string>& argv,
                      const std::map<std::string, std::string>& env = {});
    ~BackgroundProcess();
    BackgroundProcess(const BackgroundProcess&) = delete;
    BackgroundProcess& operator=(const BackgroundProcess&) = delete;

    pid_t pid() const { return pid_; }
    bool running();
    void stop();
    // Waits up to `ceiling` for the program to end by itself and reaps it: its exit status; none
    // when a signal ended it, or when it still runs after `ceiling` (it is left running then).
    // Whatever it left running in its process group is killed.
    std::optional<int> waitForExit(std::chrono::milliseconds ceiling);

private:
    pid_t pid_ = -1;
};

// Whether no process with this id exists, not even one that has ended and waits to be reaped.
bool processGone(pid_t pid);

// Whether a process has ended: it is gone, waits only to be reaped by whoever adopted it, or is
// being reaped.
bool processEnded(pid_t pid);

// The processes of process group `group` that still run (one that has ended and waits for its
// reaper does not), each as "pid (name) state, waiting in <kernel function>".
std::vector<std::string> runningInGroup(pid_t group);

// Whether a program of that name is on PATH.
bool haveProgram(const std::string& name);

}  // namespace test_support
