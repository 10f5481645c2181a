#pragma once
// A device's name on the peer link: the SHA-256 digest of its Curve25519 public key, shown as a
// 16-digit fingerprint. An immutable value, usable from any thread.

#include "kit/coding.h"

#include <cstddef>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace kit {

class PeerID {
public:
    PeerID() = default;
    // The SHA-256 digest of the given bytes (a 32-byte raw public key; the length is not checked).
    static PeerID fromPublicKey(std::span<const std::uint8_t> publicKey);
    // Keeps the given bytes as they are, of any length.
    static PeerID fromRawValue(Bytes rawValue) {
        PeerID id;
        id.rawValue_ = std::move(rawValue);
        return id;
    }

    const Bytes& rawValue() const { return rawValue_; }
    // Upper-case hexadecimal of the first 8 bytes (fewer when the value is shorter).
    std::string fingerprint() const;
    // The textual form of a PeerID is its fingerprint.
    std::string description() const { return fingerprint(); }

    friend bool operator==(const PeerID&, const PeerID&) = default;
    friend auto operator<=>(const PeerID&, const PeerID&) = default;

private:
    Bytes rawValue_;
};

// Coded form: {"rawValue": "<standard base64>"}. Decoding needs "rawValue", takes any length and
// ignores other keys; anything else throws DecodingError.
void to_json(nlohmann::json& json, const PeerID& id);
void from_json(const nlohmann::json& json, PeerID& id);

}  // namespace kit

template <>
struct std::hash<kit::PeerID> {
    std::size_t operator()(const kit::PeerID& id) const noexcept;
};
