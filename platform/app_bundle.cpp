/*
 * Reads an application bundle's identity from its manifest and finds the folder the running
 * program sits in. The manifest goes through a size-limited read, a JSON parse and field checks;
 * failing any of them gives an empty result, while a bad version only leaves that field unset.
 */
#include "platform/app_bundle.h"

#include "platform/regular_file.h"

#include <nlohmann/json.hpp>

namespace platform {

namespace {

// A manifest is a few dozen bytes; anything far larger is not one.
constexpr std::size_t kManifestSizeLimit = 64 * 1024;

}  // namespace

std::optional<BundleManifest> readBundleManifest(const std::filesystem::path& bundle) {
    std::string text;
    if (readRegularFile(bundle / kBundleManifestName, Links::Follow, text, kManifestSizeLimit) != 0) {
        return std::nullopt;
    }
    // With exceptions off, malformed text gives a discarded value, which is not an object, so the
    // next test rejects it as well.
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
    // The link already named the folder, so when canonicalising fails that path is still returned,
    // just not resolved further.
    if (error) return executable.parent_path();
    return folder;
}

}  // namespace platform
