// Velmora's entry point: the tray application. It adopts the login shell's PATH first (before
// any thread exists, so every later lookup and child process sees it), then runs the tray
// application with the remote-control host and the agent's services beside the Qt loop.
// Arguments: "--pair" opens a pairing window and the panel; "--relay <url>" chooses the relay
// for this run; "--moved-to-applications" marks the start after a move; "--virtual-display" (from
// scripts/run.sh, on the virtual display it started) prints each pairing window as well.

#include "app/agent/shell_environment.h"
#include "app/application_services.h"
#include "app/shell/tray_application.h"

#include <string>
#include <vector>

int main(int argc, char** argv) {
    agent_host::ShellEnvironment::adoptLoginPath();
    const std::vector<std::string> arguments(argv + 1, argv + argc);
    return shell::runTrayApplication(argc, argv,
                                     [&arguments](std::shared_ptr<host::MainThread> mainThread,
                                                  std::shared_ptr<platform::Pasteboard> pasteboard) {
                                         return app::startApplicationServices(
                                             std::move(mainThread), std::move(pasteboard), arguments);
                                     });
}
