#pragma once
// The application bundle: the folder that holds the executable "velmora", the agent runtime
// library and the manifest "bundle.json" ({"identifier": "...", "version": "..."}). Moving or
// copying the application means moving or copying that folder. Any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace platform {

inline constexpr std::string_view kBundleManifestName = "bundle.json";
inline constexpr std::string_view kBundleExecutableName = "velmora";

struct BundleManifest {
    std::string identifier;
    std::optional<std::string> version;
};

// The manifest of the bundle at `bundle`; none when "bundle.json" cannot be read, is not a JSON
// object, or has no non-empty text "identifier" (a "version" that is not text reads as none).
std::optional<BundleManifest> readBundleManifest(const std::filesystem::path& bundle);

// The identifier of the bundle at `bundle`, as readBundleManifest finds it.
std::optional<std::string> bundleIdentifierAt(const std::filesystem::path& bundle);

// The folder holding this process's executable (/proc/self/exe, symbolic links resolved): the
// running bundle. None when the executable cannot be found.
std::optional<std::filesystem::path> runningExecutableFolder();

}  // namespace platform
