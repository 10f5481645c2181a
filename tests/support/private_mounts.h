#pragma once
// Mounts of a test's own, for file-system faults users meet (a full disk, a read-only data
// folder): the test process moves into a mount namespace of its own, where the mounts it makes
// are seen by it and its child processes only and vanish when it exits. Root needs nothing
// more; other users need unprivileged user namespaces.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// Moves this process into a private mount namespace. Call it first in a test, while the process
// has one thread. Returns why that is not possible here (for the test's skip message), or none.
std::optional<std::string> enterPrivateMountNamespace();

// A tmpfs of `bytes` at `folder` (which must exist). Throws std::system_error.
void mountSmallTmpfs(const std::filesystem::path& folder, std::size_t bytes);

// Makes `folder` read-only in place (a read-only bind mount of itself). Throws std::system_error.
void makeReadOnly(const std::filesystem::path& folder);

// Fills the file system that holds `folder` with one file there until nothing more fits; returns
// the file's path (removing it frees the space again).
std::filesystem::path fillUp(const std::filesystem::path& folder);

}  // namespace test_support
