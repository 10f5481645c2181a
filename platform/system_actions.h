#pragma once
// Contract for the desktop's own actions the phone can trigger: open an installed application,
// start or run a program, and ask the window manager to show the desktop. Real implementation:
// platform::LinuxSystemActions; test double: platform::FakeSystemActions. Thread-safe; every call
// may block the calling thread for as long as it says.

#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// A system action failed; what() is the system's own description, such as
// "No such file or directory (os error 2)" or the desktop's reason an application did not start.
class SystemActionError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a program that was waited for ended.
struct ProgramExit {
    // The exit status; 128 + the signal number when a signal ended it.
    int status = 0;
    // It was still running at the time-out and was killed (status then tells how it ended).
    bool timedOut = false;
    bool operator==(const ProgramExit&) const = default;
};

class SystemActions {
public:
    virtual ~SystemActions() = default;

    // Opens the installed application with this desktop id (the name of its .desktop file, with
    // or without ".desktop") and brings it forward. Returns false when no such application is
    // installed; throws SystemActionError when it is but could not be started.
    virtual bool launchApplication(const std::string& desktopID) = 0;

    // Starts `program` (searched on PATH when the name has no "/") with `arguments`, without a
    // shell and without waiting for it. Throws SystemActionError when it cannot be started.
    virtual void startProgram(const std::string& program, const std::vector<std::string>& arguments) = 0;

    // Runs the executable file `program` (searched on PATH when the name has no "/") with
    // `arguments`, without a shell, and waits until it has exited or `timeout` has passed; at the
    // time-out it and the processes it started are killed. Throws SystemActionError when it
    // cannot be started.
    virtual ProgramExit runProgram(const std::filesystem::path& program,
                                   const std::vector<std::string>& arguments,
                                   std::chrono::milliseconds timeout) = 0;

    // Asks the window manager to show the desktop (hide every window). Throws SystemActionError
    // when the display server cannot be reached.
    virtual void showDesktop() = 0;
};

}  // namespace platform
