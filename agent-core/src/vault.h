#pragma once
// The notes vault: read-only access for the agent to one folder of the computer, the owner's
// notes. It turns a relative path the model chose into a file inside that folder and refuses
// everything else (absolute paths, "..", hidden entries, anything whose real location lies
// outside the folder, names that look like credentials or key files), and on that rule lists
// one folder level, reads one file (capped, wrapped in an envelope that marks it as
// information) and searches the lines of every file. Immutable; any thread may call it, and
// several calls may run at once. Every call looks at the file system anew.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/src/error.h"

namespace agent_core {
class Tool;
}

namespace agent_core::vault {

// Fixed limits of the vault's answers.
inline constexpr std::size_t kMaxListEntries = 400;
inline constexpr std::size_t kMaxFileBytes = 131072;  // one byte more is read to see whether there is more
inline constexpr std::size_t kMaxSearchHits = 60;
inline constexpr std::size_t kMaxHitChars = 300;       // Unicode scalar values of one hit's line text
inline constexpr unsigned kMaxSearchDepth = 6;         // directory levels below the search base

// A file's first kMaxFileBytes bytes, and whether it holds more.
struct CappedBytes {
    std::string bytes;
    bool truncated = false;
};

// What read_capped gives: the bytes, or the I/O error's text ("not a regular file" for a
// directory, pipe, socket or device).
struct CappedRead {
    std::optional<CappedBytes> value;
    std::string error;
};

// Why a name (the path's last component) is refused, or nothing. The reasons are fixed texts.
std::optional<std::string_view> denied_name(const std::filesystem::path& path);

// Reads at most kMaxFileBytes + 1 bytes of a regular file (metadata taken following links).
// A pipe, socket or device is refused before anything is opened, so it never blocks.
CappedRead read_capped(const std::filesystem::path& path);

class Vault {
public:
    // The vault over `root` in canonical form (a relative root is taken from the working
    // directory). Fails with "vault root is unreadable: ..." or "vault root is not a directory".
    static Result<Vault> open(const std::filesystem::path& root);

    const std::filesystem::path& root() const { return root_; }

    // One level of a folder ("" and "." are the root): one path per line, relative to the
    // root, "/" after folders, in byte order, at most kMaxListEntries lines.
    Result<std::string> list(std::string_view path) const;
    // One file's text in the vault content envelope.
    Result<std::string> read(std::string_view path) const;
    // The lines of every file below `path` ("" and "." are the root) that contain `query`,
    // case-insensitively, in the vault content envelope; or the no-match sentence.
    Result<std::string> search(std::string_view query, std::string_view path) const;

    // The three notes tools ("vault__list", "vault__read", "vault__search", in that order),
    // which share this vault; it lives as long as the last of them.
    static std::vector<std::shared_ptr<Tool>> tools(Vault vault);

    // The canonical path that `path` names inside `root`, or the refusal.
    static Result<std::filesystem::path> resolve(const std::filesystem::path& root, std::string_view path);
    // `path` as the model sees it: relative to `root`, "/" separators, "" for the root itself.
    static std::string display(const std::filesystem::path& root, const std::filesystem::path& path);
    // Why some folder on the way from `root` to `path`, or its final name, is out of reach.
    static std::optional<std::string_view> denied_anywhere(const std::filesystem::path& root,
                                                           const std::filesystem::path& path);

private:
    explicit Vault(std::filesystem::path root) : root_(std::move(root)) {}

    struct SearchState;
    void walk(const std::filesystem::path& directory, unsigned depth, SearchState& state) const;

    std::filesystem::path root_;
};

// The envelope around every text the vault hands the model.
std::string envelope(std::string_view label, std::string_view body);

}  // namespace agent_core::vault
