/*
 * Looks up this computer's name, preferring the PRETTY_HOSTNAME assignment in a machine-info text
 * over the system's host name. The text is taken line by line, and the value of a matching line
 * loses its quoting. A read that throws std::system_error, or a missing or blank value, leads on
 * to gethostname; if that fails or is blank too, the result is none.
 */
#include "platform/computer_name.h"

#include "platform/atomic_file.h"

#include <system_error>

#include <limits.h>
#include <unistd.h>

namespace platform {

namespace {

// Quoted and bare pieces join up: a"b c"'\d' gives ab c\d. A backslash stays within single quotes
// or as the last character; elsewhere it yields the character after it.
std::string unquoted(std::string_view value) {
    std::string text;
    char quote = 0;
    for (std::size_t i = 0; i < value.size(); ++i) {
        const char c = value[i];
        if (quote == '\'') {
            if (c == '\'') quote = 0; else text += c;
        } else if (c == '\\' && i + 1 < value.size()) {
            text += value[++i];
        } else if (quote == '"') {
            if (c == '"') quote = 0; else text += c;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else {
            text += c;
        }
    }
    return text;
}

bool blank(std::string_view text) { return text.find_first_not_of(" \t\r\n") == std::string_view::npos; }

}  // namespace

std::optional<std::string> prettyHostNameFrom(std::string_view machineInfo) {
    constexpr std::string_view key = "PRETTY_HOSTNAME=";
    std::optional<std::string> found;
    std::size_t start = 0;
    while (start < machineInfo.size()) {
        auto end = machineInfo.find('\n', start);
        if (end == std::string_view::npos) end = machineInfo.size();
        auto line = machineInfo.substr(start, end - start);
        start = end + 1;
        const auto first = line.find_first_not_of(" \t");
        if (first == std::string_view::npos) continue;
        line = line.substr(first);
        if (line.substr(0, key.size()) != key) continue;
        auto value = line.substr(key.size());
        // Trimmed before unquoting, so spaces inside the quotes survive.
        while (!value.empty() && (value.back() == '\r' || value.back() == ' ' || value.back() == '\t')) {
            value.remove_suffix(1);
        }
        found = unquoted(value);  // the last assignment wins, as in a shell
    }
    if (!found || blank(*found)) return std::nullopt;
    return found;
}

std::optional<std::string> computerName(const std::filesystem::path& machineInfo) {
    try {
        if (auto pretty = prettyHostNameFrom(readWholeFile(machineInfo))) return pretty;
    } catch (const std::system_error&) {
    }
    // One byte is withheld from gethostname, so the zeroed buffer stays terminated even when the
    // name fills the rest.
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) == 0 && !blank(name)) return std::string(name);
    return std::nullopt;
}

}  // namespace platform
