#pragma once
// Reading a file whole, refusing anything but a regular file (a FIFO or a device in its place
// would block or never end). For files that anybody may replace: the agent's stores and the
// owner's settings files. Safe from any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <system_error>

namespace platform {

// What stands in the way of reading a file: an errno value, or kNotRegularFile.
inline constexpr int kNotRegularFile = -1;

// The most a settings file that a person may replace is read to (policy, approvals, tool
// servers, provider choice, schedules): far above any real one, far below what would take
// seconds and hundreds of megabytes to parse.
inline constexpr std::size_t kSettingsFileSizeLimit = std::size_t{16} << 20;

enum class Links { Follow, Refuse };

// The whole content of the regular file at `path` into `out`. Returns 0, an errno value
// (ENOENT when nothing is there, EISDIR for a folder, EFBIG when it holds more than `maxBytes`),
// or kNotRegularFile for any other kind of file, including a symbolic link when `links` is
// Refuse.
int readRegularFile(const std::filesystem::path& path, Links links, std::string& out,
                    std::optional<std::size_t> maxBytes = std::nullopt);

// A failure of readRegularFile as an exception: the errno value in the system category, or
// kNotRegularFile as "not a regular file" in a category of its own. `what` says what was tried.
std::system_error regularFileError(int failure, const std::string& what);

}  // namespace platform
