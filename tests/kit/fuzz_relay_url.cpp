// libFuzzer target for the relay URL (a setting, a launch argument, a pairing link's relay): any
// text either gives an endpoint with a host and a port from 1 to 65535, or is refused with
// std::invalid_argument. Nothing else may escape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "kit/relay_endpoint.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string url(reinterpret_cast<const char*>(data), size);
    try {
        const auto endpoint = kit::RelayEndpoint::parse(url);
        if (endpoint.host.empty() || endpoint.target.empty() || endpoint.target.front() != '/') std::abort();
        const unsigned long port = std::stoul(endpoint.port);
        if (port == 0 || port > 65535) std::abort();
    } catch (const std::invalid_argument&) {
    } catch (...) {
        std::abort();
    }
    return 0;
}
