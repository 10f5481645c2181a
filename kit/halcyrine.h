#pragma once
// The shared module's constants: wire versions, product name and version, relay endpoints and
// Bonjour service types. Compile-time values, any thread.

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace kit {

struct Halcyrine {
    Halcyrine() = delete;

    // The version byte of every frame header, and the range of wire versions this module speaks.
    static constexpr std::uint8_t wireProtocolVersion = 1;
    static constexpr std::uint8_t minWireVersion = 1;
    static constexpr std::uint8_t maxWireVersion = 1;

    static constexpr std::string_view productName = "Velmora";
    static constexpr std::string_view version = "1.0.0";

    // Built-in relay endpoints; whoever deploys the relay chooses the hosts, and the host model
    // lets a launch argument or a stored setting replace them.
    static constexpr std::string_view defaultRelayURL = "wss://relay.velmora.app/ws";
    static constexpr std::string_view fallbackRelayURL = "wss://relay-fallback.velmora.app/ws";
    // An endpoint of earlier releases: only compared against, to drop a stale stored setting.
    static constexpr std::string_view legacyRelayURL = "wss://relay.halcyrine.app/ws";

    static constexpr std::string_view bonjourServiceType = "_halcyrine._tcp";
    static constexpr std::array<std::string_view, 2> bonjourServiceTypes = {"_velmora._tcp",
                                                                            "_halcyrine._tcp"};
    static constexpr std::string_view bonjourDomain = "local.";

    // The wire version both sides speak, or none when the peer's range misses this module's.
    static std::optional<std::uint8_t> negotiatedWireVersion(std::uint8_t peerMin, std::uint8_t peerMax);
};

}  // namespace kit
