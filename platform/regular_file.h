#pragma once
// Reading a file whole, refusing anything but a regular file (a FIFO or a device in its place
// would block or never end). For files that anybody may replace: the agent's stores and the
// owner's settings files. Safe from any thread.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace platform {

// What stands in the way of reading a file: an errno value, or kNotRegularFile.
inline constexpr int kNotRegularFile = -1;

enum class Links { Follow, Refuse };

// The whole content of the regular file at `path` into `out`. Returns 0, an errno value
// (ENOENT when nothing is there, EISDIR for a folder, EFBIG when it holds more than `maxBytes`),
// or kNotRegularFile for any other kind of file, including a symbolic link when `links` is
// Refuse.
int readRegularFile(const std::filesystem::path& path, Links links, std::string& out,
                    std::optional<std::size_t> maxBytes = std::nullopt);

}  // namespace platform
