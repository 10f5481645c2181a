/*
 * Collects a folder's entry names through a replaceable read function, passing over failed reads
 * until too many come in a row.
 */
#include "platform/folder_entries.h"

#include <cerrno>
#include <cstring>
#include <memory>

namespace platform {

std::vector<std::string> folderEntryNames(const std::filesystem::path& folder) {
    return folderEntryNames(folder, &::readdir);
}

std::vector<std::string> folderEntryNames(const std::filesystem::path& folder, ReadFolderEntry next) {
    std::vector<std::string> names;
    struct CloseFolder {
        void operator()(DIR* folder) const { ::closedir(folder); }
    };
    std::unique_ptr<DIR, CloseFolder> handle(::opendir(folder.c_str()));
    if (!handle) return names;
    std::size_t failuresInARow = 0;
    for (;;) {
        // A null entry means either the end or a failure, and only errno tells them apart, so an
        // old value must not linger.
        errno = 0;
        const struct dirent* entry = next(handle.get());
        if (entry == nullptr) {
            if (errno == 0) break;  // the end
            if (++failuresInARow >= kMaxListingFailures) break;
            continue;
        }
        // Only an unbroken run of failures ends the listing.
        failuresInARow = 0;
        if (std::strcmp(entry->d_name, ".") == 0 || std::strcmp(entry->d_name, "..") == 0) continue;
        names.emplace_back(entry->d_name);
    }
    return names;
}

}  // namespace platform
