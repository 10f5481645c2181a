#pragma once
// The running copies of an application, found by bundle identifier, and the ordinary request to
// quit that a copy may ignore. A copy makes itself known with registerCurrentProcess() when it
// starts. Real implementation: platform/linux/instance_registry.h. Main thread only.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <sys/types.h>

namespace platform {

// One running copy.
struct RunningApplication {
    pid_t pid = 0;
    std::string bundleIdentifier;
    // The bundle it runs from, links resolved; none when unknown.
    std::optional<std::filesystem::path> bundlePath;
    // When the process started, in the system's own units: tells this copy apart from a later
    // process that was given the same id.
    std::uint64_t startTime = 0;
};

class RunningApplications {
public:
    virtual ~RunningApplications() = default;
    // Makes this process known as a running copy of `bundleIdentifier` from `bundlePath`.
    // Throws std::system_error when it cannot be recorded.
    virtual void registerCurrentProcess(const std::string& bundleIdentifier,
                                        const std::filesystem::path& bundlePath) = 0;
    // The copies of `bundleIdentifier` running now (this process among them when registered),
    // oldest first.
    virtual std::vector<RunningApplication> running(const std::string& bundleIdentifier) = 0;
    // Asks the copy to quit (never forcing it); nothing when it has already gone.
    virtual void requestQuit(const RunningApplication& copy) = 0;
    // Whether the copy has ended.
    virtual bool hasTerminated(const RunningApplication& copy) = 0;
};

}  // namespace platform
