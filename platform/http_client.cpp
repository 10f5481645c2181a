/*
 * Looks up a header by name with a linear scan, so the first match wins.
 */
#include "platform/http_client.h"

#include <algorithm>
#include <cctype>

namespace platform {

std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name) {
    const auto same = [&](const std::string& candidate) {
        // Given both ends, std::equal rejects names of different length, so "Host" does not match
        // "Hosts".
        return std::equal(candidate.begin(), candidate.end(), name.begin(), name.end(), [](char a, char b) {
            return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
        });
    };
    for (const auto& [key, value] : headers)
        if (same(key)) return value;
    return std::nullopt;
}

}  // namespace platform
