// libFuzzer target for the pairing link a phone scans: any text either reads as a payload or is
// refused with CryptoError; a payload read from a link must be written back as a link that reads
// to the same payload. Nothing else may escape.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "kit/crypto_error.h"
#include "kit/pairing.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view link(reinterpret_cast<const char*>(data), size);
    try {
        const auto payload = kit::PairingPayload::parse(link);
        const auto again = kit::PairingPayload::parse(payload.urlString());
        if (again.macPublicKey != payload.macPublicKey || again.deviceName != payload.deviceName ||
            again.rendezvousToken != payload.rendezvousToken || again.sas != payload.sas ||
            again.version != payload.version || again.pairingVersion != payload.pairingVersion) {
            std::abort();
        }
        (void)payload.pairingPrologue();
    } catch (const kit::CryptoError&) {
    } catch (...) {
        std::abort();
    }
    return 0;
}
