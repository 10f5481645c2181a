#pragma once
// The tray application: creates the Qt application, runs the start-up order (the host side
// from `buildHost`, the permission monitor, the updater, other copies, the login item,
// onboarding), shows the tray item and runs the Qt event loop beside the host's threads until
// "Quit Velmora", SIGTERM or SIGINT, or until the X display goes away. Nothing is saved at quit.
// Arguments it reads: "--pair" opens a pairing window once start-up has chosen the relay, and
// shows the panel. Call from main(), after the login shell's PATH has been adopted, before any
// other thread exists. Ends the process itself (application_end.h has the statuses); returns 1
// when the host could not be built.

#include "app/shell/host_side.h"

namespace shell {

int runTrayApplication(int argc, char** argv, const HostFactory& buildHost);

}  // namespace shell
