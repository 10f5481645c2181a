#pragma once
// Listing the names in one folder, robust against entries the file system fails to give: such
// an entry is passed over and the listing goes on with the rest. Safe from any thread.

#include <dirent.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <vector>

namespace platform {

// Failures in a row after which a listing gives up (a folder that keeps failing, not one bad
// entry).
inline constexpr std::size_t kMaxListingFailures = 16;

// Reads the next entry of an open folder as readdir() does: the entry, or nullptr with errno
// 0 at the end and errno set on a failure.
using ReadFolderEntry = struct dirent* (*)(DIR*);

// The names in `folder` ("." and ".." left out) in the order the file system gives them. An
// entry that cannot be read is skipped; after kMaxListingFailures failures in a row the listing
// stops with what it has. Empty when the folder cannot be opened.
std::vector<std::string> folderEntryNames(const std::filesystem::path& folder);
// The same, reading entries with `next` (tests give one that fails).
std::vector<std::string> folderEntryNames(const std::filesystem::path& folder, ReadFolderEntry next);

}  // namespace platform
