#pragma once
// The configured tool servers: "mcp.json" read into a list of servers, the fingerprint ("pin")
// of a server's command line, and the import of the servers that the Claude Desktop application
// and the Claude Code program have configured for themselves. Only servers that run as a local
// child process spoken to over standard input and output are described: a command and its
// arguments, nothing else. Stateless; every call reads its files afresh, from any thread.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/error.h"

namespace agent_mcp_stdio::discover {

// The label of the servers read from our own "mcp.json".
inline constexpr std::string_view kOwnLabel = "Halcyrine";
// The labels of the two foreign configuration files the import reads.
inline constexpr std::string_view kClaudeDesktopLabel = "Claude Desktop";
inline constexpr std::string_view kClaudeCodeLabel = "Claude Code";

// One configured server.
struct ServerSpec {
    std::string id;                 // the server's name; prefixes its tools' names
    std::string command;            // the program, started without a shell
    std::vector<std::string> args;  // its arguments, in order
    std::string imported_from;      // the label of the file it was read from

    bool operator==(const ServerSpec&) const = default;
};

// The servers of one configuration value, in reading order, duplicates kept: first the members
// of a non-empty "mcpServers" object in ascending byte order of their names (skipped: a "type"
// text other than "stdio", a "command" that is not text), then the elements of a non-empty
// "servers" array in order (skipped: an "id" or "command" that is not text). "args" gives its
// text elements; anything else in the value is ignored. Each server gets `label`.
std::vector<ServerSpec> parse(const nlohmann::json& value, std::string_view label);

// The servers of "mcp.json" at `path`, the first entry of each id only. No path, a file that
// cannot be read (or is not UTF-8) or that holds no object gives no servers; a file that is not
// JSON also writes "halcyrine: <path> is not valid JSON; ignoring" to standard error. Never fails.
std::vector<ServerSpec> discover_servers(const std::optional<std::filesystem::path>& path);

// The fingerprint of a command line: SipHash-1-3 with a zero key over the command's bytes and
// 0xFF, the argument count as 8 little-endian bytes, then each argument's bytes and 0xFF;
// 16 lower-case hex digits.
std::string pin_of(std::string_view command, const std::vector<std::string>& args);

// One foreign configuration file to import from, and its label.
struct ImportSource {
    std::filesystem::path path;
    std::string label;
};

// Adds the servers of `sources` (in order, an id already in the list losing) to the servers of
// "mcp.json" at `path`, and writes the whole list back in the written form ({"servers": [...]}
// with "args", "command", "id", "importedFrom" and "pin" per server, two-space indent),
// atomically. Unreadable or malformed sources are skipped. An existing "mcp.json" that cannot be
// read or is not a JSON value is left untouched and reported as the error, so it is never lost;
// a folder that cannot be made or a file that cannot be written is also the error
// (AgentError::ToolError with the system's text). Returns the list now in the file.
agent_core::Result<std::vector<ServerSpec>> import_from(const std::filesystem::path& path,
                                                        const std::vector<ImportSource>& sources);

// import_from with the two foreign files under HOME ("Claude Desktop" first); with HOME unset,
// no sources. Nothing in the application calls it.
agent_core::Result<std::vector<ServerSpec>> import_foreign(const std::filesystem::path& path);

// The text import_from writes for `servers`.
std::string written_form(const std::vector<ServerSpec>& servers);

}  // namespace agent_mcp_stdio::discover
