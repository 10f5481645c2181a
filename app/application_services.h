#pragma once
// The host as the tray application runs it: identity, paired phones, the local-network listener,
// the session accepter with X11 capture, x264 and XTest input, remote actions, the agent's
// services (bridge on the agent runtime library, schedules, prompts, the phone's file views) and
// the host model over them, with the network threads running beside the Qt loop. Call on the
// main thread; what it prints goes to standard output, one line at a time.

#include "app/shell/host_side.h"

#include <memory>
#include <string>
#include <vector>

namespace app {

// The launch argument by which scripts/run.sh says that the display is a virtual one it started,
// which nobody sees.
inline constexpr const char* virtualDisplayArgument = "--virtual-display";

// `arguments` without the program name ("--relay <url>" chooses the relay for this run;
// virtualDisplayArgument prints each pairing window on standard output).
shell::HostSide startApplicationServices(std::shared_ptr<host::MainThread> mainThread,
                                         std::shared_ptr<platform::Pasteboard> pasteboard,
                                         const std::vector<std::string>& arguments);

}  // namespace app
