/*
 * Works out a program search path from text alone; the file system is consulted only through the
 * callbacks given to merge() and find(). shell() and printCommand say what to run, parse() cuts
 * the PATH out of the output, and merge() joins it with other lists. merge() and find() both split
 * through entries(), so they agree on skipping empty entries.
 */
#include "kit/login_shell_path.h"

#include "platform/unicode.h"

#include <algorithm>

namespace kit {

// PATH is an argument and not part of the format, so a percent sign or backslash in it is printed
// unchanged; the double quotes prevent word splitting.
const std::string LoginShellPath::printCommand =
    "printf '%s%s%s' '" + std::string(startMarker) + "' \"$PATH\" '" + std::string(endMarker) + "'";

std::string LoginShellPath::shell(const std::optional<std::string>& userShell) {
    if (!userShell || userShell->empty() || userShell->front() != '/') return std::string(defaultShell);
    std::string_view path = *userShell;
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    // The path starts with a slash, so rfind always finds one. For "/" alone the name is empty and
    // defaultShell is returned.
    const auto slash = path.rfind('/');
    const auto name = path.substr(slash + 1);
    const bool supported =
        std::find(std::begin(supportedShells), std::end(supportedShells), name) != std::end(supportedShells);
    return supported ? *userShell : std::string(defaultShell);
}

std::optional<std::string> LoginShellPath::parse(std::string_view output) {
    const auto start = output.find(startMarker);
    if (start == std::string_view::npos) return std::nullopt;
    const auto from = start + startMarker.size();
    const auto end = output.find(endMarker, from);
    if (end == std::string_view::npos) return std::nullopt;
    const auto path = platform::trimWhiteSpace(output.substr(from, end - from));
    if (path.find('/') == std::string_view::npos) return std::nullopt;
    return std::string(path);
}

std::vector<std::string> LoginShellPath::entries(std::string_view path) {
    std::vector<std::string> result;
    std::size_t begin = 0;
    while (begin <= path.size()) {
        // Without a further colon, npos is clamped to the end. "/a::/b" gives "/a", skips the
        // empty entry at 3, gives "/b", then begin is 7 and the loop ends.
        const auto colon = std::min(path.find(':', begin), path.size());
        if (colon > begin) result.emplace_back(path.substr(begin, colon - begin));
        begin = colon + 1;
    }
    return result;
}

std::string LoginShellPath::merge(const std::optional<std::string>& login, std::string_view current,
                                  const std::vector<std::string>& fallbacks,
                                  const std::function<bool(const std::string&)>& exists) {
    std::vector<std::string> list;
    const auto has = [&list](const std::string& entry) {
        return std::find(list.begin(), list.end(), entry) != list.end();
    };
    const auto addAll = [&](std::string_view path) {
        for (auto& entry : entries(path)) {
            if (!has(entry)) list.push_back(std::move(entry));
        }
    };
    // The order sets the search priority. Login "/a:/b", current "/b:/c" and an existing fallback
    // "/d" give "/a:/b:/c:/d".
    if (login) addAll(*login);
    addAll(current);
    for (const auto& folder : fallbacks) {
        if (has(folder)) continue;
        if (!folder.empty() && exists(folder)) list.push_back(folder);
    }
    std::string merged;
    for (const auto& entry : list) {
        // No entry is empty, so an empty merged string means the first entry.
        if (!merged.empty()) merged += ':';
        merged += entry;
    }
    return merged;
}

std::optional<std::string> LoginShellPath::find(std::string_view program, std::string_view path,
                                                const std::function<bool(const std::string&)>& isExecutable) {
    for (const auto& entry : entries(path)) {
        auto candidate = entry + "/" + std::string(program);
        if (isExecutable(candidate)) return candidate;
    }
    return std::nullopt;
}

}  // namespace kit
