/*
 * Splits a relay URL into what a connection needs and writes bytes as hexadecimal. parse() peels
 * the text from the outside in: the scheme, then the path and query, then user information, then
 * host and port, with each step working on what the one before left.
 */
#include "kit/relay_endpoint.h"

#include <cctype>
#include <stdexcept>

namespace kit {

std::string hexEncodedString(std::span<const std::uint8_t> bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t byte : bytes) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}

RelayEndpoint RelayEndpoint::parse(const std::string& url) {
    const auto invalid = [&url](const char* why) {
        return std::invalid_argument("The relay URL \"" + url + "\" " + why + ".");
    };
    std::string scheme;
    std::string rest = url;
    if (const auto separator = url.find("://"); separator != std::string::npos) {
        // Schemes are case-insensitive: "WSS" must not quietly mean a connection without TLS.
        scheme = url.substr(0, separator);
        for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        rest = url.substr(separator + 3);
    }
    const auto authorityEnd = rest.find_first_of("/?#");
    std::string authority = rest.substr(0, authorityEnd);
    std::string target = authorityEnd == std::string::npos ? std::string() : rest.substr(authorityEnd);
    // The fragment goes first, so that a lone "#top" leaves an empty target, which then becomes
    // "/".
    if (const auto fragment = target.find('#'); fragment != std::string::npos) target.erase(fragment);
    // A bare query gets a path in front: "?a=1" becomes "/?a=1".
    if (target.empty() || target.front() == '?') target.insert(0, "/");
    // Drops user information up to the last '@': "user:pw@host:81" leaves "host:81", so the first
    // colon is not mistaken for the one before the port.
    if (const auto at = authority.rfind('@'); at != std::string::npos) authority.erase(0, at + 1);

    RelayEndpoint endpoint;
    endpoint.tls = scheme == "wss";
    endpoint.target = std::move(target);
    std::string port;
    bool bracketed = false;
    if (!authority.empty() && authority.front() == '[') {
        const auto close = authority.find(']');
        if (close == std::string::npos) throw invalid("has an unclosed IPv6 address");
        endpoint.host = authority.substr(1, close - 1);
        const std::string after = authority.substr(close + 1);
        if (!after.empty() && after.front() != ':') throw invalid("has text after its IPv6 address");
        if (!after.empty()) port = after.substr(1);
        bracketed = true;
    } else if (const auto colon = authority.rfind(':'); colon != std::string::npos) {
        endpoint.host = authority.substr(0, colon);
        port = authority.substr(colon + 1);
    } else {
        endpoint.host = authority;
    }
    if (endpoint.host.empty()) throw invalid("names no host");

    const bool explicitPort = !port.empty();
    if (explicitPort) {
        // The length and digit checks run first, so std::stoul sees one to five digits and can
        // neither fail nor overflow. Both 0 and 65536 are refused.
        if (port.size() > 5 || port.find_first_not_of("0123456789") != std::string::npos ||
            std::stoul(port) == 0 || std::stoul(port) > 65535) {
            throw invalid("has an invalid port");
        }
    } else if (authority.find(':') != std::string::npos && !bracketed) {
        // Reached by a colon with nothing after it, as in "host:". Brackets are exempt because an
        // IPv6 address contains colons itself.
        throw invalid("has an empty port");
    }
    endpoint.port = explicitPort ? port : (endpoint.tls ? "443" : "80");
    endpoint.hostHeader = bracketed ? "[" + endpoint.host + "]" : endpoint.host;
    if (explicitPort) endpoint.hostHeader += ":" + port;
    return endpoint;
}

}  // namespace kit
