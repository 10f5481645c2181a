#include "kit/halcyrine.h"

#include <algorithm>

namespace kit {

std::optional<std::uint8_t> Halcyrine::negotiatedWireVersion(std::uint8_t peerMin, std::uint8_t peerMax) {
    // The highest version inside both ranges.
    const std::uint8_t low = std::max(peerMin, minWireVersion);
    const std::uint8_t high = std::min(peerMax, maxWireVersion);
    if (low > high) return std::nullopt;
    return high;
}

}  // namespace kit
