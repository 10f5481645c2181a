#pragma once
// Where this login session's D-Bus session bus is, without starting one. Any thread.

#include <optional>
#include <string>

namespace platform {

// DBUS_SESSION_BUS_ADDRESS when set (and not kNoSessionBus), else
// "unix:path=$XDG_RUNTIME_DIR/bus" when that socket exists, else none. GLib alone would start a
// private bus through the X display when it finds neither; nothing the owner uses listens on
// such a bus, so it counts as none.
std::optional<std::string> sessionBusAddress();

// The bus address that names no bus: connecting to it fails at once, in libdbus and in GLib.
inline constexpr const char* kNoSessionBus = "disabled:";

// When this login session has no session bus (sessionBusAddress() finds none), sets
// DBUS_SESSION_BUS_ADDRESS to kNoSessionBus, so that no library of this process (Qt's D-Bus,
// GLib) and none of its children autolaunches one through dbus-launch: such a bus would outlive
// the process and keep its environment, model API keys included. Run in main() before any
// thread exists: it changes the environment.
void preventSessionBusAutolaunch();

}  // namespace platform
