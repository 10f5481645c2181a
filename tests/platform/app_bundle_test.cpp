// The bundle manifest as every copy of the application is told apart by it: which files give an
// identifier and which give none.

#include <gtest/gtest.h>

#include "platform/app_bundle.h"

#include "tests/support/temp_dir.h"

#include <optional>
#include <string>

namespace {

using test_support::TempDir;

TEST(AppBundle, TheManifestGivesTheIdentifierOnlyWhenItIsNonEmptyText) {
    struct Case {
        const char* manifest;  // nullptr: no bundle.json
        std::optional<std::string> identifier;
        std::optional<std::string> version;
    };
    const Case cases[] = {
        {R"({"identifier": "com.corvanta.halcyrine.helper", "version": "0.1.0"})",
         "com.corvanta.halcyrine.helper", "0.1.0"},
        {R"({"identifier": "a.b", "version": 3, "extra": true})", "a.b", std::nullopt},
        {R"({"identifier": ""})", std::nullopt, std::nullopt},
        {R"({"identifier": 5})", std::nullopt, std::nullopt},
        {R"({"version": "1"})", std::nullopt, std::nullopt},
        {R"(["identifier"])", std::nullopt, std::nullopt},
        {R"({"identifier": "a.b")", std::nullopt, std::nullopt},
        {"", std::nullopt, std::nullopt},
        {nullptr, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        TempDir bundle;
        if (c.manifest != nullptr) test_support::writeFile(bundle / "bundle.json", c.manifest);
        SCOPED_TRACE(c.manifest == nullptr ? "(none)" : c.manifest);
        EXPECT_EQ(platform::bundleIdentifierAt(bundle.path()), c.identifier);
        const auto manifest = platform::readBundleManifest(bundle.path());
        EXPECT_EQ(manifest.has_value(), c.identifier.has_value());
        if (manifest) {
            EXPECT_EQ(manifest->version, c.version);
        }
    }
    // A folder in the manifest's place is no manifest.
    TempDir odd;
    std::filesystem::create_directory(odd / "bundle.json");
    EXPECT_EQ(platform::bundleIdentifierAt(odd.path()), std::nullopt);
    // Nor is a file far larger than any manifest, even a valid one.
    TempDir large;
    test_support::writeFile(large / "bundle.json",
                            R"({"identifier": "a.b", "padding": ")" + std::string(70000, 'x') + "\"}");
    EXPECT_EQ(platform::bundleIdentifierAt(large.path()), std::nullopt);
    test_support::writeFile(large / "bundle.json",
                            R"({"identifier": "a.b", "padding": ")" + std::string(60000, 'x') + "\"}");
    EXPECT_EQ(platform::bundleIdentifierAt(large.path()), "a.b");
}

TEST(AppBundle, TheRunningBundleIsTheFolderOfThisExecutable) {
    const auto folder = platform::runningExecutableFolder();
    ASSERT_TRUE(folder);
    EXPECT_TRUE(std::filesystem::exists(*folder / "platform_app_bundle_test"));
}

}  // namespace
