#pragma once
// Where this login session's D-Bus session bus is, without starting one. Any thread.

#include <optional>
#include <string>

namespace platform {

// DBUS_SESSION_BUS_ADDRESS when set, else "unix:path=$XDG_RUNTIME_DIR/bus" when that socket
// exists, else none. GLib alone would start a private bus through the X display when it finds
// neither; nothing the owner uses listens on such a bus, so it counts as none.
std::optional<std::string> sessionBusAddress();

}  // namespace platform
