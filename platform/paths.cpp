/*
 * Works out the user's folders from the environment, then the password database, and falls back to
 * a per-user temporary folder when no home is found. The data and settings folders are made
 * private on each call before their path is returned, whereas homeFolder() and configHome() only
 * compute a path and may return an empty one.
 */
#include "platform/paths.h"

#include <cerrno>
#include <cstdlib>
#include <string>
#include <system_error>

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

constexpr const char* kFolderName = "Halcyrine";

std::filesystem::path xdgFolder(const char* variable, const char* fallbackBelowHome) {
    // The XDG rules ignore relative values.
    if (const char* value = std::getenv(variable); value != nullptr && value[0] == '/') return value;
    // An empty result tells the caller that there is no home; joining onto it would give a path
    // relative to the working directory.
    std::filesystem::path home = homeFolder();
    if (home.empty()) return {};
    return home / fallbackBelowHome;
}

}  // namespace

std::filesystem::path homeFolder() {
    if (const char* home = std::getenv("HOME"); home != nullptr && *home != '\0') return home;
    if (const passwd* entry = getpwuid(getuid()); entry != nullptr && entry->pw_dir != nullptr) {
        // The entry lives in storage that later password lookups may overwrite, so the name is
        // copied into the returned path here.
        return entry->pw_dir;
    }
    return {};
}

void ensurePrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::create_directories(folder);
    // Only a folder that is not private yet is changed: one on a read-only file system that
    // already is 0700 can still be read from.
    struct stat info {};
    // The mask includes the set-id and sticky bits, so a mode such as 01700 also counts as
    // different.
    if (::stat(folder.c_str(), &info) == 0 && (info.st_mode & 07777) == 0700) return;
    if (chmod(folder.c_str(), 0700) != 0) {
        throw std::filesystem::filesystem_error("cannot make the folder private", folder,
                                                std::error_code(errno, std::generic_category()));
    }
}

std::filesystem::path dataFolder() {
    std::filesystem::path root = xdgFolder("XDG_DATA_HOME", ".local/share");
    std::filesystem::path folder = root.empty() ? privateTempFolder() : root / kFolderName;
    ensurePrivateFolder(folder);
    return folder;
}

std::filesystem::path configHome() {
    return xdgFolder("XDG_CONFIG_HOME", ".config");
}

std::filesystem::path configFolder() {
    std::filesystem::path root = configHome();
    // The subfolder keeps settings apart from data, which uses the temporary folder itself in this
    // case.
    std::filesystem::path folder = root.empty() ? privateTempFolder() / "config" : root / kFolderName;
    ensurePrivateFolder(folder);
    return folder;
}

std::filesystem::path privateTempFolder() {
    std::filesystem::path folder =
        std::filesystem::temp_directory_path() / ("halcyrine-" + std::to_string(getuid()));
    // An existing folder is the normal case after the first call; the checks below decide whether
    // it may be used.
    if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) {
        throw std::filesystem::filesystem_error("cannot create the private temporary folder", folder,
                                                std::error_code(errno, std::generic_category()));
    }
    struct stat info {};
    // lstat looks at a symbolic link itself, so a link fails the folder test below. That test must
    // come before chmod, which would follow the link.
    if (lstat(folder.c_str(), &info) != 0) {
        throw std::filesystem::filesystem_error("cannot inspect the private temporary folder", folder,
                                                std::error_code(errno, std::generic_category()));
    }
    if (!S_ISDIR(info.st_mode) || info.st_uid != getuid()) {
        throw std::filesystem::filesystem_error("the private temporary folder is not a folder of this user",
                                                folder, std::make_error_code(std::errc::permission_denied));
    }
    if ((info.st_mode & 0777) != 0700 && chmod(folder.c_str(), 0700) != 0) {
        throw std::filesystem::filesystem_error("cannot make the private temporary folder private", folder,
                                                std::error_code(errno, std::generic_category()));
    }
    return folder;
}

}  // namespace platform
