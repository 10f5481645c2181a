/*
 * Reads a whole regular file through one descriptor and turns its failure codes into exceptions.
 * The file is opened first and examined afterwards through that descriptor, so the type and size
 * checks concern the very file that is read, even if the path is replaced meanwhile. The content
 * gathers in a local string and reaches the caller only on success.
 */
#include "platform/regular_file.h"

#include <cerrno>
#include <cstdint>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {

namespace {

class RegularFileCategory final : public std::error_category {
public:
    const char* name() const noexcept override { return "regular file"; }
    std::string message(int) const override { return "not a regular file"; }
};

}  // namespace

std::system_error regularFileError(int failure, const std::string& what) {
    // Static because the error code inside the exception keeps a pointer to its category. The
    // value 1 matters only in being non-zero, since zero would mean no error.
    static const RegularFileCategory category;
    if (failure == kNotRegularFile) return std::system_error(1, category, what);
    return std::system_error(failure, std::system_category(), what);
}

int readRegularFile(const std::filesystem::path& path, Links links, std::string& out,
                    std::optional<std::size_t> maxBytes) {
    // O_NONBLOCK: opening a FIFO for reading must not wait for a writer.
    int flags = O_RDONLY | O_CLOEXEC | O_NONBLOCK;
    if (links == Links::Refuse) flags |= O_NOFOLLOW;
    const int fd = ::open(path.c_str(), flags);
    if (fd < 0) return errno == ELOOP && links == Links::Refuse ? kNotRegularFile : errno;
    struct stat info {};
    if (::fstat(fd, &info) != 0) {
        // Kept before close(), which may overwrite errno.
        const int error = errno;
        ::close(fd);
        return error;
    }
    if (!S_ISREG(info.st_mode)) {
        ::close(fd);
        return S_ISDIR(info.st_mode) ? EISDIR : kNotRegularFile;
    }
    if (maxBytes && static_cast<std::uintmax_t>(info.st_size) > *maxBytes) {
        ::close(fd);
        return EFBIG;
    }
    std::string content;
    if (info.st_size > 0) content.reserve(static_cast<std::size_t>(info.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t count = ::read(fd, buffer, sizeof buffer);
        if (count < 0) {
            // A signal arrived before any data did; the read is simply tried again.
            if (errno == EINTR) continue;
            const int error = errno;
            ::close(fd);
            return error;
        }
        if (count == 0) break;
        content.append(buffer, static_cast<std::size_t>(count));
        // With a limit of 10, ten bytes pass and eleven give EFBIG.
        if (maxBytes && content.size() > *maxBytes) {  // it grew while being read
            ::close(fd);
            return EFBIG;
        }
    }
    ::close(fd);
    out = std::move(content);
    return 0;
}

}  // namespace platform
