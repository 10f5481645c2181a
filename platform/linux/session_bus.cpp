/*
 * Looks only at the environment and the file system and never connects. Once
 * preventSessionBusAutolaunch() has stored kNoSessionBus, later lookups find that marker and again
 * report no bus.
 */
#include "platform/linux/session_bus.h"

#include <cstdlib>
#include <string_view>

#include <sys/stat.h>

namespace platform {

std::optional<std::string> sessionBusAddress() {
    const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS");
    // Tested first: the marker is a non-empty string, so the next line would return it as a real
    // address.
    if (address && std::string_view(address) == kNoSessionBus) return std::nullopt;
    if (address && *address) return std::string(address);
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    if (!runtime || !*runtime) return std::nullopt;
    const std::string socket = std::string(runtime) + "/bus";
    struct stat info {};
    if (::stat(socket.c_str(), &info) != 0 || !S_ISSOCK(info.st_mode)) return std::nullopt;
    return "unix:path=" + socket;
}

void preventSessionBusAutolaunch() {
    if (!sessionBusAddress()) ::setenv("DBUS_SESSION_BUS_ADDRESS", kNoSessionBus, 1);
}

}  // namespace platform
