/*
 * Reads tool-server lists from JSON configuration, fingerprints their command lines and merges
 * foreign lists into our own file. Both reading and importing go through parse, which flattens two
 * configuration shapes into one list, and keep_new_ids, which settles duplicates in favour of the
 * earlier entry. An import reads our file first, then the sources, and replaces the file as the
 * last step, so a failure while reading leaves it as it was. Pins are computed only when the list
 * is written.
 */
#include "agent-mcp-stdio/src/discover.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <set>
#include <stdexcept>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/bounded_json.h"
#include "platform/json_reader.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/unicode.h"

namespace agent_mcp_stdio::discover {

using agent_core::AgentError;
using nlohmann::json;

namespace {

// The foreign files the import reads, relative to the home folder, "Claude Desktop" first.
constexpr std::array<std::pair<std::string_view, std::string_view>, 2> kForeignFiles = {{
    {"Library/Application Support/Claude/claude_desktop_config.json", kClaudeDesktopLabel},
    {".claude.json", kClaudeCodeLabel},
}};

// Elements that are not text are dropped and the rest close up: ["-y", 3, "x"] gives "-y", "x". A
// missing "args", or one that is not an array, gives no arguments.
std::vector<std::string> text_args(const json& server) {
    std::vector<std::string> args;
    const auto found = server.find("args");
    if (found == server.end() || !found->is_array()) return args;
    for (const json& arg : *found) {
        if (arg.is_string()) args.push_back(arg.get<std::string>());
    }
    return args;
}

// The text of member `name` of `object`, when it has one that is text.
const std::string* text_member(const json& object, std::string_view name) {
    if (!object.is_object()) return nullptr;
    const auto found = object.find(name);
    if (found == object.end() || !found->is_string()) return nullptr;
    // Points into `object`, so it is valid only while that value lives unchanged.
    return found->get_ptr<const std::string*>();
}

// The file's bytes when it can be read whole as UTF-8.
std::optional<std::string> read_text(const std::filesystem::path& path) {
    try {
        std::string bytes = platform::readWholeFile(path);
        if (!platform::isValidUtf8(bytes)) return std::nullopt;
        return bytes;
    } catch (const std::system_error&) {
        return std::nullopt;
    }
}

// Nested deeper than the bounded reader takes is not valid JSON either: importing would write
// such a value back, which recurses.
std::optional<json> parse_json(std::string_view text) {
    json value;
    if (!platform::parseOutsideJson(text, value)) return std::nullopt;
    return value;
}

// Appends the servers whose id is not yet taken, the first of equal ids winning within `servers`
// too. Entries already in `into` are never removed: a, a joined by b, a, b becomes a, a, b.
void keep_new_ids(std::vector<ServerSpec>& into, std::vector<ServerSpec> servers) {
    std::set<std::string> seen;
    for (const ServerSpec& server : into) seen.insert(server.id);
    for (ServerSpec& server : servers) {
        if (seen.insert(server.id).second) into.push_back(std::move(server));
    }
}

}  // namespace

std::vector<ServerSpec> parse(const json& value, std::string_view label) {
    std::vector<ServerSpec> servers;
    if (!value.is_object()) return servers;

    // A json object keeps its members sorted by name, byte by byte.
    if (const auto named = value.find("mcpServers"); named != value.end() && named->is_object()) {
        for (const auto& [id, server] : named->items()) {
            if (!server.is_object()) continue;
            const auto type = server.find("type");
            // A missing "type", or one that is not text, is accepted as stdio; only a different
            // text rules the server out.
            if (type != server.end() && type->is_string() && type->get<std::string>() != "stdio") continue;
            const std::string* command = text_member(server, "command");
            if (!command) continue;
            servers.push_back(ServerSpec{id, *command, text_args(server), std::string(label)});
        }
    }
    // Not an alternative to the branch above: a value with both members yields both lists, so an
    // id can occur twice in the result.
    if (const auto listed = value.find("servers"); listed != value.end() && listed->is_array()) {
        for (const json& server : *listed) {
            const std::string* id = text_member(server, "id");
            const std::string* command = text_member(server, "command");
            if (!id || !command) continue;
            servers.push_back(ServerSpec{*id, *command, text_args(server), std::string(label)});
        }
    }
    return servers;
}

std::vector<ServerSpec> discover_servers(const std::optional<std::filesystem::path>& path) {
    std::vector<ServerSpec> servers;
    if (!path) return servers;
    const std::optional<std::string> text = read_text(*path);
    if (!text) return servers;
    const std::optional<json> value = parse_json(*text);
    if (!value) {
        // Only malformed JSON is reported. A file that is absent, unreadable or not UTF-8 has
        // already returned an empty list silently.
        platform::writeDiagnostic(path->string() + " is not valid JSON; ignoring");
        return servers;
    }
    // Merging into an empty list is what removes the duplicates that parse keeps.
    keep_new_ids(servers, parse(*value, kOwnLabel));
    return servers;
}

std::string pin_of(std::string_view command, const std::vector<std::string>& args) {
    std::string message;
    // The byte 0xFF never occurs in UTF-8 text, so it marks where each string ends. Without it
    // "ab" with "c" and "a" with "bc" would run together into similar bytes.
    message.append(command).push_back('\xff');
    std::uint64_t count = args.size();
    // Shifting fixes the byte order whatever the machine: two arguments give 02 followed by seven
    // zero bytes.
    for (int i = 0; i < 8; ++i) message.push_back(static_cast<char>((count >> (8 * i)) & 0xff));
    for (const std::string& arg : args) message.append(arg).push_back('\xff');

    // SipHash with one compression and three finalisation rounds, from OpenSSL.
    std::unique_ptr<EVP_MAC, decltype(&EVP_MAC_free)> mac(EVP_MAC_fetch(nullptr, "SIPHASH", nullptr),
                                                          &EVP_MAC_free);
    if (!mac) throw std::runtime_error("SipHash is not available from OpenSSL");
    std::unique_ptr<EVP_MAC_CTX, decltype(&EVP_MAC_CTX_free)> ctx(EVP_MAC_CTX_new(mac.get()),
                                                                  &EVP_MAC_CTX_free);
    // The parameter array holds pointers to these three variables, so they must stay alive until
    // EVP_MAC_init has read them. OpenSSL's defaults are 2 and 4 rounds; changing any of the three
    // values changes every pin.
    unsigned int compression_rounds = 1;
    unsigned int finalisation_rounds = 3;
    std::size_t size = 8;
    const OSSL_PARAM params[] = {
        OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &size),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &compression_rounds),
        OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &finalisation_rounds),
        OSSL_PARAM_construct_end(),
    };
    const std::array<unsigned char, 16> key{};
    std::array<unsigned char, 8> digest{};
    std::size_t written = 0;
    // The calls short-circuit in the order OpenSSL needs: init, update, final. A null context
    // stops the chain before it is used, and a digest of another length counts as failure.
    if (!ctx || EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
        EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(message.data()), message.size()) !=
            1 ||
        EVP_MAC_final(ctx.get(), digest.data(), &written, digest.size()) != 1 || written != digest.size())
        throw std::runtime_error("SipHash failed in OpenSSL");

    // The digest is the 64-bit hash in little-endian order; the pin shows the number.
    std::uint64_t hash = 0;
    // Byte i supplies bits 8i to 8i + 7: a digest of 01 02 and six zeros becomes 0x0201, printed
    // as "0000000000000201".
    for (std::size_t i = 0; i < digest.size(); ++i) hash |= std::uint64_t{digest[i]} << (8 * i);
    // Sixteen digits and the terminator that snprintf writes; the returned string leaves the
    // terminator out.
    std::array<char, 17> hex{};
    std::snprintf(hex.data(), hex.size(), "%016llx", static_cast<unsigned long long>(hash));
    return std::string(hex.data(), 16);
}

// Each pin is computed afresh from the command and arguments, since parse does not read a stored
// one. Editing either by hand therefore gives a new pin at the next import.
std::string written_form(const std::vector<ServerSpec>& servers) {
    json list = json::array();
    for (const ServerSpec& server : servers) {
        list.push_back(json{{"args", server.args},
                            {"command", server.command},
                            {"id", server.id},
                            {"importedFrom", server.imported_from},
                            {"pin", pin_of(server.command, server.args)}});
    }
    return platform::json::write(json{{"servers", std::move(list)}}, platform::json::Layout::Pretty);
}

agent_core::Result<std::vector<ServerSpec>> import_from(const std::filesystem::path& path,
                                                        const std::vector<ImportSource>& sources) {
    std::vector<ServerSpec> servers;
    std::error_code missing;
    if (std::filesystem::exists(path, missing)) {
        // An existing file we cannot take apart stays as it is: rewriting it would lose it.
        std::string text;
        try {
            text = platform::readWholeFile(path);
        } catch (const std::system_error& error) {
            return AgentError(AgentError::ToolError,
                              "read " + path.string() + ": " + platform::osErrorText(error));
        }
        // The UTF-8 test comes first, so that other bytes end in the same error as malformed JSON
        // instead of reaching the parser.
        const std::optional<json> value = platform::isValidUtf8(text) ? parse_json(text) : std::nullopt;
        if (!value) {
            return AgentError(AgentError::ToolError,
                              path.string() + " is not valid JSON; it was left as it is");
        }
        // Assigned without keep_new_ids, so duplicate ids already in our file survive the rewrite,
        // unlike in discover_servers.
        servers = parse(*value, kOwnLabel);
    }

    // Our own servers are in the list by now, so they win over every source, and an earlier source
    // wins over a later one.
    for (const ImportSource& source : sources) {
        const std::optional<std::string> text = read_text(source.path);
        if (!text) continue;
        const std::optional<json> value = parse_json(*text);
        if (!value) continue;
        keep_new_ids(servers, parse(*value, source.label));
    }

    try {
        // A bare file name has no parent folder to create. Errors from creating folders derive
        // from std::system_error, so the handler below reports them as write errors too.
        if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
        platform::writeFileAtomically(path, written_form(servers));
    } catch (const std::system_error& error) {
        return AgentError(AgentError::ToolError,
                          "write " + path.string() + ": " + platform::osErrorText(error));
    }
    return servers;
}

// Without HOME the import still runs with no sources: an existing file is rewritten in the written
// form, and a missing one is created with an empty "servers" list.
agent_core::Result<std::vector<ServerSpec>> import_foreign(const std::filesystem::path& path) {
    std::vector<ImportSource> sources;
    if (const char* home = std::getenv("HOME")) {
        for (const auto& [relative, label] : kForeignFiles) {
            sources.push_back(ImportSource{std::filesystem::path(home) / relative, std::string(label)});
        }
    }
    return import_from(path, sources);
}

}  // namespace agent_mcp_stdio::discover
