#pragma once
// This user's running copies of the application, kept as a registry of small files: one
// "<pid>.json" per copy ({"pid", "startTime", "bundleIdentifier", "bundlePath"}) in a private
// (0700) folder, "$XDG_RUNTIME_DIR/halcyrine-instances", else "instances" in the private
// temporary folder. A copy counts as running while a process of its id exists, is not a zombie
// and started when its entry says (so a later process given the same id is never taken for it);
// entries of copies that have gone are removed when they are found. The quit request is SIGTERM,
// sent only to a copy that still runs. Main thread only.

#include "platform/running_applications.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

// What /proc/<pid>/stat says of a process: its state letter ('R', 'S', 'Z', ...), its process
// group and when it started (clock ticks after boot). None when there is no such process.
struct ProcessStat {
    char state = '?';
    pid_t processGroup = 0;
    std::uint64_t startTime = 0;
};
std::optional<ProcessStat> readProcessStat(pid_t pid);

// Whether the process `pid` that started at `startTime` still runs: it exists, this user may
// signal it, and it is not a zombie waiting to be reaped.
bool processRunning(pid_t pid, std::uint64_t startTime);

class InstanceRegistry final : public RunningApplications {
public:
    // The registry folder for this user (not created yet); empty when no private place exists.
    static std::filesystem::path defaultFolder();

    explicit InstanceRegistry(std::filesystem::path folder = defaultFolder());

    void registerCurrentProcess(const std::string& bundleIdentifier,
                                const std::filesystem::path& bundlePath) override;
    std::vector<RunningApplication> running(const std::string& bundleIdentifier) override;
    void requestQuit(const RunningApplication& copy) override;
    bool hasTerminated(const RunningApplication& copy) override;

    // Records the running process `pid` as a copy from `bundlePath`. Throws std::system_error
    // when the process is not there (ESRCH) or the entry cannot be written.
    void add(pid_t pid, const std::string& bundleIdentifier, const std::filesystem::path& bundlePath);

    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
};

}  // namespace platform
