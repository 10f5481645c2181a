/*
 * Keeps every secret in a file of its own, at a path built from the escaped service and account
 * names. read() and add() both take that path from pathFor(), so they agree on where a secret
 * lives, and both hold lock_ from start to end. A missing file reads as no secret, while other
 * failures to open or read it throw SecretStoreError. add() leaves an entry it finds in place and
 * answers alreadyExists.
 */
#include "platform/file_secret_store.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <cerrno>
#include <cstdio>
#include <string_view>
#include <system_error>

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

// A secret file is tiny; anything bigger is not ours.
constexpr std::size_t maxSecretFileSize = 64 * 1024;

// Escaping keeps a name to one path component: "a/b" becomes "a%2Fb" and ".." becomes "%2E.". "%"
// is itself escaped as "%25", so two different names cannot end up as the same file name.
std::string fileNameFor(const std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(name[i]);
        const bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
                           c == '_' || c == '-' || (c == '.' && i > 0);
        if (plain) {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    // An empty name would drop out of the path. A lone "%" stands for it and cannot clash, since
    // an escape has two hex digits after its "%".
    return out.empty() ? "%" : out;
}

}  // namespace

FileSecretStore::FileSecretStore(std::filesystem::path folder) : folder_(std::move(folder)) {}

std::filesystem::path FileSecretStore::pathFor(const std::string& service, const std::string& account) const {
    return folder_ / fileNameFor(service) / fileNameFor(account);
}

std::optional<SecretBytes> FileSecretStore::read(const std::string& service, const std::string& account) {
    std::lock_guard guard(lock_);
    const auto path = pathFor(service, account);
    // With O_NOFOLLOW a symbolic link as the last component makes the open fail.
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT) return std::nullopt;
        throw SecretStoreError(errno,
                               "Cannot open the secret file " + path.string() + ": " + strerror(errno));
    }
    struct stat info {};
    // The checks use the open descriptor, so they concern the very file that is read below, even
    // if the path is replaced meanwhile.
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != ::geteuid() ||
        static_cast<std::size_t>(info.st_size) > maxSecretFileSize) {
        ::close(fd);
        throw SecretStoreError(
            EPERM, "The secret file " + path.string() + " is not a small regular file owned by this user.");
    }
    std::vector<std::uint8_t> buffer(static_cast<std::size_t>(info.st_size));
    std::size_t got = 0;
    while (got < buffer.size()) {
        const ssize_t n = ::read(fd, buffer.data() + got, buffer.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    // Saved first because close() may change errno.
    const int readErrno = errno;
    ::close(fd);
    if (got != buffer.size()) {
        explicit_bzero(buffer.data(), buffer.size());
        throw SecretStoreError(readErrno, "Cannot read the secret file " + path.string() + ".");
    }
    SecretBytes secret(buffer);
    // Wiped before the vector frees it; explicit_bzero is not optimised away as a plain memset of
    // dying memory can be.
    explicit_bzero(buffer.data(), buffer.size());
    return secret;
}

SecretStore::AddOutcome FileSecretStore::add(const std::string& service, const std::string& account,
                                             std::span<const std::uint8_t> secret) {
    std::lock_guard guard(lock_);
    const auto path = pathFor(service, account);
    try {
        ensurePrivateFolder(folder_);
        ensurePrivateFolder(path.parent_path());
        std::error_code error;
        // symlink_status does not follow links, so even a dangling link counts as an existing
        // entry.
        if (std::filesystem::exists(std::filesystem::symlink_status(path, error)))
            return AddOutcome::alreadyExists;
        writeFileAtomically(path,
                            std::string_view(reinterpret_cast<const char*>(secret.data()), secret.size()),
                            kPrivateFileMode);
        // The file-creation mask can only take bits away; make the mode exactly owner-only.
        ::chmod(path.c_str(), kPrivateFileMode);
    } catch (const std::system_error& error) {  // also the folder's filesystem_error
        // The system's own words for what went wrong ("No space left on device").
        throw SecretStoreError(error.code().value(), "Cannot store the secret file " + path.string() + ": " +
                                                         error.code().message());
    }
    return AddOutcome::added;
}

}  // namespace platform
