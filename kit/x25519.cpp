/*
 * Wraps libsodium's Curve25519 calls in fixed-size key values. Input of arbitrary length passes
 * through copyKey, which checks its size; a private key then derives its public half once, at
 * construction, and agree combines the private bytes with a peer's public key.
 */
#include "kit/x25519.h"

#include "kit/crypto_error.h"

#include <algorithm>
#include <stdexcept>

#include <sodium.h>

namespace kit {

void ensureSodium() {
    // A function-local static is initialised once even when first calls race; if the initialiser
    // throws, the next call tries again.
    static const bool ready = [] {
        if (sodium_init() < 0) throw std::runtime_error("libsodium could not be initialised.");
        return true;
    }();
    (void)ready;
}

namespace {

X25519Bytes copyKey(std::span<const std::uint8_t> raw) {
    if (raw.size() != x25519KeySize) throw PrimitiveError(PrimitiveError::Kind::incorrectKeySize);
    X25519Bytes out;
    std::copy(raw.begin(), raw.end(), out.begin());
    return out;
}

X25519PublicKey publicOf(const X25519Bytes& secret) {
    ensureSodium();
    X25519Bytes pub;
    crypto_scalarmult_curve25519_base(pub.data(), secret.data());
    return X25519PublicKey(pub);
}

}  // namespace

X25519PublicKey X25519PublicKey::fromRaw(std::span<const std::uint8_t> raw) {
    return X25519PublicKey(copyKey(raw));
}

X25519PrivateKey X25519PrivateKey::generate() {
    ensureSodium();
    X25519Bytes raw;
    randombytes_buf(raw.data(), raw.size());
    X25519PrivateKey key(raw);
    // The key's destructor wipes only its own copy, so this local one is wiped here, with a call
    // that the optimiser does not drop as it could a plain memset.
    sodium_memzero(raw.data(), raw.size());
    return key;
}

X25519PrivateKey X25519PrivateKey::fromRaw(std::span<const std::uint8_t> raw) {
    X25519Bytes bytes = copyKey(raw);
    X25519PrivateKey key(bytes);
    sodium_memzero(bytes.data(), bytes.size());
    return key;
}

// publicOf starts libsodium itself, so building a key from raw bytes needs no earlier call.
X25519PrivateKey::X25519PrivateKey(const X25519Bytes& raw) : raw_(raw), public_(publicOf(raw)) {}

X25519PrivateKey::X25519PrivateKey(const X25519PrivateKey& other) = default;

X25519PrivateKey& X25519PrivateKey::operator=(const X25519PrivateKey& other) = default;

X25519PrivateKey::~X25519PrivateKey() {
    sodium_memzero(raw_.data(), raw_.size());
}

X25519Bytes X25519PrivateKey::agree(const X25519PublicKey& peer) const {
    ensureSodium();
    X25519Bytes shared;
    if (crypto_scalarmult_curve25519(shared.data(), raw_.data(), peer.raw().data()) != 0) {
        sodium_memzero(shared.data(), shared.size());
        throw PrimitiveError(PrimitiveError::Kind::keyAgreementFailed);
    }
    return shared;
}

}  // namespace kit
