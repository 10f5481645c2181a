#pragma once
// The name people know this computer by: the pretty host name of /etc/machine-info, else the
// host name. Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

// The PRETTY_HOSTNAME value of a machine-info text (shell-style quotes and escapes removed),
// or none when it is missing or blank.
std::optional<std::string> prettyHostNameFrom(std::string_view machineInfo);

// The pretty host name of `machineInfo`, else the kernel's host name; none when neither gives
// a name.
std::optional<std::string> computerName(
    const std::filesystem::path& machineInfo = "/etc/machine-info");

}  // namespace platform
