/*
 * Turns public keys into peer ids, shows them as hexadecimal, moves them in and out of JSON and
 * hashes them for unordered containers. Both fromPublicKey() and from_json() end in
 * fromRawValue(), so a computed id and a decoded one are held and compared alike.
 */
#include "kit/peer_id.h"

#include "kit/x25519.h"

#include <algorithm>
#include <string_view>

#include <sodium.h>
#include <nlohmann/json.hpp>

namespace kit {

namespace {
constexpr std::size_t fingerprintBytes = 8;
}

PeerID PeerID::fromPublicKey(std::span<const std::uint8_t> publicKey) {
    ensureSodium();
    Bytes digest(crypto_hash_sha256_BYTES);
    crypto_hash_sha256(digest.data(), publicKey.data(), publicKey.size());
    return fromRawValue(std::move(digest));
}

std::string PeerID::fingerprint() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string out;
    // A default-constructed id has no bytes and gives an empty string; a 3-byte value gives 6
    // digits.
    const std::size_t count = std::min(rawValue_.size(), fingerprintBytes);
    for (std::size_t i = 0; i < count; ++i) {
        // High half first: 0xA7 gives 'A' (10), then '7'.
        out.push_back(digits[rawValue_[i] >> 4]);
        out.push_back(digits[rawValue_[i] & 0x0f]);
    }
    return out;
}

void to_json(nlohmann::json& json, const PeerID& id) {
    json = nlohmann::json::object({{"rawValue", base64Encode(id.rawValue())}});
}

void from_json(const nlohmann::json& json, PeerID& id) {
    if (!json.is_object()) throw DecodingError("A peer id must be a JSON object.");
    const auto it = json.find("rawValue");
    if (it == json.end()) throw DecodingError("A peer id has no \"rawValue\".");
    if (!it->is_string()) throw DecodingError("The \"rawValue\" of a peer id must be a string.");
    auto bytes = base64Decode(it->get_ref<const std::string&>());
    if (!bytes) throw DecodingError("The \"rawValue\" of a peer id is not base64.");
    id = PeerID::fromRawValue(std::move(*bytes));
}

}  // namespace kit

std::size_t std::hash<kit::PeerID>::operator()(const kit::PeerID& id) const noexcept {
    const auto& raw = id.rawValue();
    // Views the bytes in place without a copy. Equal ids hold equal bytes and so get equal hashes,
    // as unordered_map needs.
    return std::hash<std::string_view>()(
        std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}
