#pragma once
// Where this user's files live: the private data folder, the settings folder and a private
// temporary folder. Each folder is created on first use, owner-only (0700).

#include <filesystem>

namespace platform {

// The user's home folder: $HOME, else the password database's entry; empty when neither has one.
std::filesystem::path homeFolder();

// $XDG_DATA_HOME/Halcyrine, else ~/.local/share/Halcyrine; when no home can be found, the
// private temporary folder. Throws std::filesystem::filesystem_error when it cannot be made.
std::filesystem::path dataFolder();

// $XDG_CONFIG_HOME/Halcyrine, else ~/.config/Halcyrine.
std::filesystem::path configFolder();

// $XDG_CONFIG_HOME, else ~/.config: the root that autostart entries live under.
std::filesystem::path configHome();

// A per-user folder under the system's temporary directory ("halcyrine-<uid>"), 0700 and
// owned by this user. A folder of that name that belongs to someone else, or that is a
// symbolic link, is refused rather than used: another local user could plant files in it.
std::filesystem::path privateTempFolder();

// Creates the folder and its missing parents, and makes the folder itself 0700 (changing its
// mode only when it differs).
void ensurePrivateFolder(const std::filesystem::path& folder);

}  // namespace platform
