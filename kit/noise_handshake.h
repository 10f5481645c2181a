#pragma once
// One Noise_IK_25519_ChaChaPoly_SHA256 handshake attempt as pure computation: message bytes in,
// message bytes out, session keys at the end. No input or output and no clock of its own.
// A plain value owned by the one task that runs the attempt; never reused after it.
//
// This system departs from the Noise specification in its split (raw keys plus two 4-byte salts
// cut from the final handshake hash, for the record format of AEADChannel) and makes no nonce
// exhaustion test in the handshake cipher, where each key protects one message.

#include "kit/coding.h"
#include "kit/session_keys.h"
#include "kit/x25519.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace kit {

inline constexpr std::string_view noiseProtocolName = "Noise_IK_25519_ChaChaPoly_SHA256";
inline constexpr std::size_t noiseHashSize = 32;
inline constexpr std::size_t noiseKeySize = 32;
inline constexpr std::size_t noiseDhSize = 32;
inline constexpr std::size_t noiseTagSize = 16;
inline constexpr std::size_t noiseNonceSize = 12;
// Message 1: ephemeral key, encrypted static key with its tag, payload tag (empty payload).
inline constexpr std::size_t noiseEncryptedStaticSize = noiseDhSize + noiseTagSize;
inline constexpr std::size_t noiseMessage1Size = noiseDhSize + noiseEncryptedStaticSize + noiseTagSize;
// Message 2: ephemeral key, payload tag (empty payload).
inline constexpr std::size_t noiseMessage2Size = noiseDhSize + noiseTagSize;

using NoiseHash = std::array<std::uint8_t, noiseHashSize>;
using NoiseKey = std::array<std::uint8_t, noiseKeySize>;

// The handshake's cipher: a key installed by mixKey and a counter of the messages it protected.
class NoiseCipherState {
public:
    NoiseCipherState() = default;
    NoiseCipherState(const NoiseCipherState&) = default;
    NoiseCipherState& operator=(const NoiseCipherState&) = default;
    ~NoiseCipherState();

    void installKey(const NoiseKey& key);
    bool hasKey() const { return key_.has_value(); }
    std::uint64_t nonce() const { return nonce_; }

    // Without a key both return their input unchanged. encrypt appends the 16-byte tag.
    Bytes encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext);
    // Throws CryptoError handshakeFailed("short AEAD blob") below 16 bytes and
    // authenticationFailed when the tag does not verify; the counter moves only on success.
    Bytes decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext);

private:
    // 4 zero bytes, then the counter as 8 bytes little-endian.
    static std::array<std::uint8_t, noiseNonceSize> nonceBytes(std::uint64_t counter);

    std::optional<NoiseKey> key_;
    std::uint64_t nonce_ = 0;
};

// The chaining key and handshake hash of the Noise specification, with the cipher they feed.
class NoiseSymmetricState {
public:
    explicit NoiseSymmetricState(std::string_view protocolName);
    NoiseSymmetricState(const NoiseSymmetricState&) = default;
    NoiseSymmetricState& operator=(const NoiseSymmetricState&) = default;
    ~NoiseSymmetricState();

    void mixHash(std::span<const std::uint8_t> data);
    void mixKey(std::span<const std::uint8_t> inputKeyMaterial);
    Bytes encryptAndHash(std::span<const std::uint8_t> plaintext);
    Bytes decryptAndHash(std::span<const std::uint8_t> ciphertext);

    NoiseCipherState cipher;
    NoiseHash chainingKey{};
    NoiseHash handshakeHash{};
};

// HKDF over HMAC-SHA256 as the Noise specification defines it.
struct NoiseHKDF {
    static NoiseHash hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data);
    // One block for outputs == 1, two for 2, three for any other count.
    static std::vector<NoiseHash> derive(std::span<const std::uint8_t> chainingKey,
                                         std::span<const std::uint8_t> inputKeyMaterial, int outputs);
};

struct NoiseDH {
    // The raw X25519 shared secret; throws PrimitiveError(keyAgreementFailed) on a low-order key.
    static X25519Bytes agree(const X25519PrivateKey& privateKey, const X25519PublicKey& publicKey) {
        return privateKey.agree(publicKey);
    }
};

class NoiseHandshakeIK {
public:
    enum class Role { initiator, responder };

    // Sets up one attempt: the protocol name, then the prologue (also when empty), then the
    // responder's static key are mixed into the handshake hash. The initiator must know the
    // responder's static key (remoteStatic); the responder learns the initiator's from message 1.
    NoiseHandshakeIK(Role role, const X25519PrivateKey& localStatic,
                     std::optional<X25519PublicKey> remoteStatic, std::span<const std::uint8_t> prologue);
    static NoiseHandshakeIK initiator(const X25519PrivateKey& localStatic,
                                      const X25519PublicKey& remoteStatic,
                                      std::span<const std::uint8_t> prologue);
    static NoiseHandshakeIK responder(const X25519PrivateKey& localStatic,
                                      std::span<const std::uint8_t> prologue);

    // Uses the given ephemeral key instead of drawing one (known-answer tests).
    void setEphemeral(const X25519PrivateKey& ephemeral) { e_ = ephemeral; }

    // Initiator: writeMessage1, readMessage2, makeSessionKeys. Responder: readMessage1,
    // writeMessage2, makeSessionKeys. Calling an operation of the other role throws
    // std::logic_error and changes nothing. Reads return the decrypted payload.
    Bytes writeMessage1(std::span<const std::uint8_t> payload = {});
    Bytes readMessage1(std::span<const std::uint8_t> message);
    Bytes writeMessage2(std::span<const std::uint8_t> payload = {});
    Bytes readMessage2(std::span<const std::uint8_t> message);
    SessionKeys makeSessionKeys() const;

    Role role() const { return role_; }
    const NoiseSymmetricState& symmetricState() const { return sym_; }
    // The remote static key: given on the initiator, learnt from message 1 on the responder.
    const std::optional<X25519PublicKey>& remoteStatic() const { return rs_; }

private:
    void requireRole(Role role, const char* operation) const;
    const X25519PrivateKey& ephemeral();

    Role role_;
    NoiseSymmetricState sym_;
    X25519PrivateKey s_;
    std::optional<X25519PrivateKey> e_;
    std::optional<X25519PublicKey> rs_;
    std::optional<X25519PublicKey> re_;
};

}  // namespace kit
