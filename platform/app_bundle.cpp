#include "platform/app_bundle.h"

#include "platform/regular_file.h"

#include <nlohmann/json.hpp>

#include <system_error>

namespace platform {

namespace {

// A manifest is a few dozen bytes; anything far larger is not one.
constexpr std::uintmax_t kManifestSizeLimit = 64 * 1024;

}  // namespace

std::optional<BundleManifest> readBundleManifest(const std::filesystem::path& bundle) {
    const auto file = bundle / kBundleManifestName;
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > kManifestSizeLimit) return std::nullopt;
    std::string text;
    if (readRegularFile(file, Links::Follow, text) != 0) return std::nullopt;
    const auto json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_object()) return std::nullopt;
    const auto identifier = json.find("identifier");
    if (identifier == json.end() || !identifier->is_string()) return std::nullopt;
    BundleManifest manifest;
    manifest.identifier = identifier->get<std::string>();
    if (manifest.identifier.empty()) return std::nullopt;
    if (const auto version = json.find("version"); version != json.end() && version->is_string()) {
        manifest.version = version->get<std::string>();
    }
    return manifest;
}

std::optional<std::string> bundleIdentifierAt(const std::filesystem::path& bundle) {
    auto manifest = readBundleManifest(bundle);
    if (!manifest) return std::nullopt;
    return std::move(manifest->identifier);
}

std::optional<std::filesystem::path> runningExecutableFolder() {
    std::error_code error;
    const auto executable = std::filesystem::read_symlink("/proc/self/exe", error);
    if (error || executable.empty()) return std::nullopt;
    auto folder = std::filesystem::weakly_canonical(executable.parent_path(), error);
    if (error) return executable.parent_path();
    return folder;
}

}  // namespace platform
