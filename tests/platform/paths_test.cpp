/*
 * Checks where the per-user folders are placed and that they are open to their owner alone. Each
 * test points environment variables at a temporary folder through ScopedEnv and then calls the
 * real path functions.
 */
#include "platform/paths.h"

#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

class ScopedEnv {
public:
    ScopedEnv(const char* name, const char* value) : name_(name) {
        // The old value is copied before setenv runs, since that call may invalidate the pointer
        // from getenv. `had_` tells a variable set to an empty string from one that was not set,
        // so the destructor can restore either state.
        if (const char* old = std::getenv(name)) old_ = old, had_ = true;
        if (value) setenv(name, value, 1); else unsetenv(name);
    }
    ~ScopedEnv() { if (had_) setenv(name_, old_.c_str(), 1); else unsetenv(name_); }
private:
    const char* name_;
    std::string old_;
    bool had_ = false;
};

mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(0, stat(path.c_str(), &info));
    return info.st_mode & 0777;
}

TEST(DataFolder, FollowsXdgDataHomeAndIsOwnerOnly) {
    test_support::TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", (tmp.path() / "share").c_str());
    auto folder = platform::dataFolder();
    EXPECT_EQ(tmp.path() / "share" / "Halcyrine", folder);
    EXPECT_EQ(0700u, modeOf(folder));
}

TEST(DataFolder, RelativeXdgValueFallsBackToHome) {
    test_support::TempDir tmp;
    ScopedEnv data("XDG_DATA_HOME", "relative/share");
    ScopedEnv home("HOME", tmp.path().c_str());
    EXPECT_EQ(tmp.path() / ".local/share/Halcyrine", platform::dataFolder());
}

TEST(PrivateTempFolder, IsPerUserAndOwnerOnly) {
    test_support::TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    auto folder = platform::privateTempFolder();
    EXPECT_EQ(tmp.path() / ("halcyrine-" + std::to_string(getuid())), folder);
    EXPECT_EQ(0700u, modeOf(folder));
}

TEST(PrivateTempFolder, RefusesASymbolicLinkPlantedInItsPlace) {
    test_support::TempDir tmp;
    ScopedEnv tmpdir("TMPDIR", tmp.path().c_str());
    // The link's target is a real folder, so a check that follows links would accept it; the link
    // itself must be refused.
    std::filesystem::create_directory(tmp / "elsewhere");
    std::filesystem::create_directory_symlink(tmp / "elsewhere", tmp / ("halcyrine-" + std::to_string(getuid())));
    EXPECT_THROW(platform::privateTempFolder(), std::filesystem::filesystem_error);
}

}  // namespace
