#pragma once
// Curve25519 key-agreement keys (X25519) as fixed-size values; the private key wipes itself.
// Plain values, usable from any thread.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace kit {

inline constexpr std::size_t x25519KeySize = 32;
using X25519Bytes = std::array<std::uint8_t, x25519KeySize>;

// Makes sure libsodium has picked its fastest implementations; cheap after the first call.
void ensureSodium();

class X25519PublicKey {
public:
    explicit X25519PublicKey(const X25519Bytes& raw) : raw_(raw) {}
    // Throws PrimitiveError(incorrectKeySize) unless given exactly 32 bytes.
    static X25519PublicKey fromRaw(std::span<const std::uint8_t> raw);

    const X25519Bytes& raw() const { return raw_; }
    friend bool operator==(const X25519PublicKey&, const X25519PublicKey&) = default;

private:
    X25519Bytes raw_;
};

class X25519PrivateKey {
public:
    // A fresh key from the system's secure random source.
    static X25519PrivateKey generate();
    // Throws PrimitiveError(incorrectKeySize) unless given exactly 32 bytes.
    static X25519PrivateKey fromRaw(std::span<const std::uint8_t> raw);
    explicit X25519PrivateKey(const X25519Bytes& raw);

    X25519PrivateKey(const X25519PrivateKey& other);
    X25519PrivateKey& operator=(const X25519PrivateKey& other);
    ~X25519PrivateKey();

    const X25519Bytes& raw() const { return raw_; }
    const X25519PublicKey& publicKey() const { return public_; }

    // The raw 32-byte X25519 shared secret, unhashed. Throws PrimitiveError(keyAgreementFailed)
    // when the peer's key is of low order (the secret would be all zeros).
    X25519Bytes agree(const X25519PublicKey& peer) const;

private:
    X25519Bytes raw_;
    X25519PublicKey public_;
};

}  // namespace kit
