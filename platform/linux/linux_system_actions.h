#pragma once
// The desktop's own actions on Linux: applications opened through their desktop entries (GIO's
// desktop app info, found along XDG_DATA_HOME and XDG_DATA_DIRS), programs spawned directly with
// an argument vector (never through a shell), and the EWMH "show desktop" request sent to the
// window manager of the X display. Stateless apart from the display's name; any thread.

#include "platform/system_actions.h"

#include <string>

namespace platform {

class LinuxSystemActions : public SystemActions {
public:
    // displayName: the X display whose window manager shows the desktop; empty means $DISPLAY.
    explicit LinuxSystemActions(std::string displayName = {});

    bool launchApplication(const std::string& desktopID) override;
    void startProgram(const std::string& program, const std::vector<std::string>& arguments) override;
    ProgramExit runProgram(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           std::chrono::milliseconds timeout) override;
    void showDesktop() override;

private:
    const std::string displayName_;
};

}  // namespace platform
