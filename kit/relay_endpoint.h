#pragma once
// The relay endpoint as the connection needs it, read from the relay URL (a setting, a launch
// argument, or the pairing link's relay), and the hexadecimal form of a rendezvous token. Plain
// functions on values, apart from the connection itself.

#include <cstdint>
#include <span>
#include <string>

namespace kit {

// Each byte as two lower-case hexadecimal digits, high half first, no separator.
std::string hexEncodedString(std::span<const std::uint8_t> bytes);

// The parts of a relay endpoint URL the connection needs.
struct RelayEndpoint {
    bool tls = false;        // the scheme is "wss" (in any case)
    std::string host;        // without the brackets of an IPv6 literal
    std::string port;        // from the URL, else 443 for "wss", else 80
    std::string hostHeader;  // host, and ":port" when the URL names one
    std::string target;      // path and query, "/" when the URL has neither

    // Throws std::invalid_argument with a sentence when the URL names no host or a bad port.
    static RelayEndpoint parse(const std::string& url);
};

}  // namespace kit
