/*
 * Runs the IK handshake of the Noise protocol over libsodium, from the first message to the
 * session keys. Each handshake message feeds one symmetric state: public bytes and ciphertexts go
 * into the running hash, Diffie-Hellman results go into the chaining key, and each key mix
 * installs a fresh cipher key. Both sides must make the same mixes in the same order, because the
 * hash is the associated data of every encryption and a difference shows up as a failed tag. The
 * state is advanced in place, so the calls must follow the message order, and an attempt whose
 * read has thrown cannot be resumed.
 */
#include "kit/noise_handshake.h"

#include "kit/binary_io.h"
#include "kit/crypto_error.h"

#include <algorithm>
#include <stdexcept>

#include <sodium.h>

namespace kit {

// The header spells these sizes out, while the libsodium calls below take bare pointers and trust
// the buffers behind them; a mismatch has to stop the build.
static_assert(noiseTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(noiseNonceSize == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(noiseHashSize == crypto_hash_sha256_BYTES);
static_assert(noiseProtocolName.size() == noiseHashSize, "the name is used unhashed as the first h");

namespace {

// The two salts are neighbouring slices of the final handshake hash: with 4-byte salts, bytes 0 to
// 3 and bytes 4 to 7.
constexpr std::size_t saltAOffset = 0;
constexpr std::size_t saltBOffset = nonceSaltSize;

template <std::size_t N>
void wipe(std::array<std::uint8_t, N>& bytes) {
    // sodium_memzero is used because a plain memset on memory that is not read again may be
    // optimised away.
    sodium_memzero(bytes.data(), bytes.size());
}

}  // namespace

// Cipher state -----------------------------------------------------------------------------

NoiseCipherState::~NoiseCipherState() {
    if (key_) wipe(*key_);
}

// The counter restarts at 0 because the key is new. Resetting it under a key already in use would
// repeat a nonce, which ChaCha20-Poly1305 must never see.
void NoiseCipherState::installKey(const NoiseKey& key) {
    key_ = key;
    nonce_ = 0;
}

std::array<std::uint8_t, noiseNonceSize> NoiseCipherState::nonceBytes(std::uint64_t counter) {
    std::array<std::uint8_t, noiseNonceSize> nonce{};
    // Lowest byte first, starting at index 4: counter 258 (0x0102) gives nonce[4] = 2 and nonce[5]
    // = 1, the rest zero.
    for (std::size_t i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    return nonce;
}

Bytes NoiseCipherState::encrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> plaintext) {
    if (!key_) return Bytes(plaintext.begin(), plaintext.end());
    const auto nonce = nonceBytes(nonce_);
    // One buffer holds the ciphertext, as long as the plaintext, followed by the tag; the detached
    // call gets a pointer to each part.
    Bytes out(plaintext.size() + noiseTagSize);
    if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(
            out.data(), out.data() + plaintext.size(), nullptr, plaintext.data(), plaintext.size(), ad.data(),
            ad.size(), nullptr, nonce.data(), key_->data()) != 0) {
        throw PrimitiveError(PrimitiveError::Kind::sealFailed);
    }
    // Reached only after a successful seal, so a throw leaves the counter where it was. The peer's
    // decrypt counts the same way, which keeps both nonces in step.
    ++nonce_;
    return out;
}

Bytes NoiseCipherState::decrypt(std::span<const std::uint8_t> ad, std::span<const std::uint8_t> ciphertext) {
    if (!key_) return Bytes(ciphertext.begin(), ciphertext.end());
    // Must come before the subtraction below, which would wrap around to a huge unsigned length
    // for fewer than 16 bytes.
    if (ciphertext.size() < noiseTagSize) throw CryptoError::handshakeFailed("short AEAD blob");
    const std::size_t length = ciphertext.size() - noiseTagSize;
    const auto nonce = nonceBytes(nonce_);
    Bytes out(length);
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(out.data(), nullptr, ciphertext.data(), length,
                                                           ciphertext.data() + length, ad.data(), ad.size(),
                                                           nonce.data(), key_->data()) != 0) {
        throw CryptoError::authenticationFailed();
    }
    ++nonce_;
    return out;
}

// HKDF -------------------------------------------------------------------------------------

NoiseHash NoiseHKDF::hmac(std::span<const std::uint8_t> key, std::span<const std::uint8_t> data) {
    ensureSodium();
    crypto_auth_hmacsha256_state state;
    crypto_auth_hmacsha256_init(&state, key.data(), key.size());
    crypto_auth_hmacsha256_update(&state, data.data(), data.size());
    NoiseHash out;
    crypto_auth_hmacsha256_final(&state, out.data());
    // The state is derived from the key, so it is erased like the key itself.
    sodium_memzero(&state, sizeof state);
    return out;
}

// Extract, then expand: the chaining key keys an HMAC over the input, and that result keys the
// output blocks. The caller receives secret blocks and has to wipe them.
std::vector<NoiseHash> NoiseHKDF::derive(std::span<const std::uint8_t> chainingKey,
                                         std::span<const std::uint8_t> inputKeyMaterial, int outputs) {
    NoiseHash tempKey = hmac(chainingKey, inputKeyMaterial);
    std::vector<NoiseHash> blocks;
    const std::uint8_t one = 0x01;
    blocks.push_back(hmac(tempKey, std::span(&one, 1)));
    // With outputs == 2 the blocks are HMAC(temp, 0x01) and HMAC(temp, first block followed by
    // 0x02).
    const int count = outputs == 1 ? 1 : outputs == 2 ? 2 : 3;
    std::array<std::uint8_t, noiseHashSize + 1> input;
    for (int i = 1; i < count; ++i) {
        std::copy(blocks.back().begin(), blocks.back().end(), input.begin());
        // The loop index starts at 1 while the block numbers start at 1 for the block made above,
        // hence i + 1.
        input[noiseHashSize] = static_cast<std::uint8_t>(i + 1);
        blocks.push_back(hmac(tempKey, input));
    }
    wipe(tempKey);
    wipe(input);
    return blocks;
}

// Symmetric state --------------------------------------------------------------------------

NoiseSymmetricState::NoiseSymmetricState(std::string_view protocolName) {
    ensureSodium();
    // A name that fits is used directly, padded with zeros; a longer one is hashed. The IK name is
    // exactly 32 bytes and takes the first path without padding.
    if (protocolName.size() <= noiseHashSize) {
        handshakeHash.fill(0);
        std::copy(protocolName.begin(), protocolName.end(), handshakeHash.begin());
    } else {
        crypto_hash_sha256(handshakeHash.data(), reinterpret_cast<const std::uint8_t*>(protocolName.data()),
                           protocolName.size());
    }
    // Both values start equal and then part: mixHash changes only the hash, mixKey only the
    // chaining key and the cipher.
    chainingKey = handshakeHash;
}

NoiseSymmetricState::~NoiseSymmetricState() {
    wipe(chainingKey);
    wipe(handshakeHash);
}

// The new hash is SHA-256 of the old hash followed by the data. Empty data still changes it, so a
// mix cannot be skipped on one side because there was nothing to add.
void NoiseSymmetricState::mixHash(std::span<const std::uint8_t> data) {
    crypto_hash_sha256_state state;
    crypto_hash_sha256_init(&state);
    crypto_hash_sha256_update(&state, handshakeHash.data(), handshakeHash.size());
    crypto_hash_sha256_update(&state, data.data(), data.size());
    crypto_hash_sha256_final(&state, handshakeHash.data());
}

// The first block replaces the chaining key and the second becomes the cipher key, with its
// counter back at 0. From the first call on, encryptAndHash really encrypts.
void NoiseSymmetricState::mixKey(std::span<const std::uint8_t> inputKeyMaterial) {
    auto blocks = NoiseHKDF::derive(chainingKey, inputKeyMaterial, 2);
    chainingKey = blocks[0];
    cipher.installKey(blocks[1]);
    for (auto& block : blocks) wipe(block);
}

// The associated data is the hash before this ciphertext, which ties the ciphertext to everything
// exchanged so far. The ciphertext is mixed in afterwards.
Bytes NoiseSymmetricState::encryptAndHash(std::span<const std::uint8_t> plaintext) {
    const NoiseHash ad = handshakeHash;
    Bytes ciphertext = cipher.encrypt(ad, plaintext);
    mixHash(ciphertext);
    return ciphertext;
}

Bytes NoiseSymmetricState::decryptAndHash(std::span<const std::uint8_t> ciphertext) {
    const NoiseHash ad = handshakeHash;
    Bytes plaintext = cipher.decrypt(ad, ciphertext);
    // The ciphertext is mixed, not the plaintext, to match encryptAndHash. A failed tag throws
    // before this line and leaves the hash unchanged.
    mixHash(ciphertext);
    return plaintext;
}

// Handshake --------------------------------------------------------------------------------

NoiseHandshakeIK::NoiseHandshakeIK(Role role, const X25519PrivateKey& localStatic,
                                   std::optional<X25519PublicKey> remoteStatic,
                                   std::span<const std::uint8_t> prologue)
    : role_(role), sym_(noiseProtocolName), s_(localStatic), rs_(std::move(remoteStatic)) {
    // Sides with different prologues hold different hashes from here on, so the responder's first
    // decryption, that of the static key in message 1, fails.
    sym_.mixHash(prologue);
    // The pre-message of IK: the responder's static key is known to both sides.
    if (role_ == Role::initiator) {
        // The initiator mixes the key it was given and the responder its own public key, which
        // must be the same 32 bytes. Without a remote key nothing is mixed here, and writeMessage1
        // refuses to run.
        if (rs_) sym_.mixHash(rs_->raw());
    } else {
        sym_.mixHash(s_.publicKey().raw());
    }
}

NoiseHandshakeIK NoiseHandshakeIK::initiator(const X25519PrivateKey& localStatic,
                                             const X25519PublicKey& remoteStatic,
                                             std::span<const std::uint8_t> prologue) {
    return NoiseHandshakeIK(Role::initiator, localStatic, remoteStatic, prologue);
}

NoiseHandshakeIK NoiseHandshakeIK::responder(const X25519PrivateKey& localStatic,
                                             std::span<const std::uint8_t> prologue) {
    return NoiseHandshakeIK(Role::responder, localStatic, std::nullopt, prologue);
}

void NoiseHandshakeIK::requireRole(Role role, const char* operation) const {
    if (role_ != role) throw std::logic_error(std::string(operation) + " called on the wrong handshake role");
}

// Draws the key on first use and keeps it, so a key from setEphemeral takes precedence and
// readMessage2 uses the same one that writeMessage1 sent.
const X25519PrivateKey& NoiseHandshakeIK::ephemeral() {
    if (!e_) e_ = X25519PrivateKey::generate();
    return *e_;
}

// With an empty payload the message is 32 + 48 + 16 = 96 bytes. The static key is encrypted under
// the key from es, the payload under the one from ss.
Bytes NoiseHandshakeIK::writeMessage1(std::span<const std::uint8_t> payload) {
    requireRole(Role::initiator, "writeMessage1");
    if (!rs_) throw CryptoError::handshakeFailed("initiator missing remote static");
    Bytes message;
    message.reserve(noiseMessage1Size + payload.size());

    const X25519PrivateKey& e = ephemeral();  // e
    message.insert(message.end(), e.publicKey().raw().begin(), e.publicKey().raw().end());
    sym_.mixHash(e.publicKey().raw());

    X25519Bytes dh = NoiseDH::agree(e, *rs_);  // es
    sym_.mixKey(dh);

    const Bytes encryptedStatic = sym_.encryptAndHash(s_.publicKey().raw());  // s
    message.insert(message.end(), encryptedStatic.begin(), encryptedStatic.end());

    dh = NoiseDH::agree(s_, *rs_);  // ss
    sym_.mixKey(dh);
    // The second agreement has overwritten the first in the same buffer, so one wipe clears it.
    wipe(dh);

    const Bytes encryptedPayload = sym_.encryptAndHash(payload);
    message.insert(message.end(), encryptedPayload.begin(), encryptedPayload.end());
    return message;
}

// Mirrors writeMessage1 step by step. State changes before the first tag is checked, so after a
// throw a retry needs a new object.
Bytes NoiseHandshakeIK::readMessage1(std::span<const std::uint8_t> message) {
    requireRole(Role::responder, "readMessage1");
    BinaryReader reader(message);

    const ByteView ephemeralBytes = reader.take(noiseDhSize);  // e
    re_ = X25519PublicKey::fromRaw(ephemeralBytes);
    sym_.mixHash(ephemeralBytes);

    // The same secret as the initiator's es, computed from the other halves: own static key with
    // the received ephemeral key.
    X25519Bytes dh = NoiseDH::agree(s_, *re_);  // es
    sym_.mixKey(dh);

    const ByteView encryptedStatic = reader.take(noiseEncryptedStaticSize);  // s
    Bytes staticKey = sym_.decryptAndHash(encryptedStatic);
    // A key is installed by now, so the 48 bytes lose their 16-byte tag and leave 32.
    if (staticKey.size() != x25519KeySize) throw CryptoError::invalidKeyLength();
    rs_ = X25519PublicKey::fromRaw(staticKey);

    dh = NoiseDH::agree(s_, *rs_);  // ss
    sym_.mixKey(dh);
    wipe(dh);

    // Everything left is the payload with its tag; fewer than 16 bytes are rejected by the cipher.
    const Bytes rest = reader.readRest();
    return sym_.decryptAndHash(rest);
}

Bytes NoiseHandshakeIK::writeMessage2(std::span<const std::uint8_t> payload) {
    requireRole(Role::responder, "writeMessage2");
    // Both keys come from readMessage1, which therefore has to run first.
    if (!re_ || !rs_) throw CryptoError::handshakeFailed("responder missing remote keys");
    Bytes message;
    message.reserve(noiseMessage2Size + payload.size());

    const X25519PrivateKey& e = ephemeral();  // e
    message.insert(message.end(), e.publicKey().raw().begin(), e.publicKey().raw().end());
    sym_.mixHash(e.publicKey().raw());

    X25519Bytes dh = NoiseDH::agree(e, *re_);  // ee
    sym_.mixKey(dh);
    dh = NoiseDH::agree(e, *rs_);  // se
    // No ciphertext uses the key installed by ee; it only advances the chaining key, and the
    // payload is sealed under the key from se.
    sym_.mixKey(dh);
    wipe(dh);

    const Bytes encryptedPayload = sym_.encryptAndHash(payload);
    message.insert(message.end(), encryptedPayload.begin(), encryptedPayload.end());
    return message;
}

Bytes NoiseHandshakeIK::readMessage2(std::span<const std::uint8_t> message) {
    requireRole(Role::initiator, "readMessage2");
    // The ephemeral key must be the one sent in message 1, so it is not drawn here.
    if (!e_) throw CryptoError::handshakeFailed("initiator missing ephemeral");
    BinaryReader reader(message);

    const ByteView ephemeralBytes = reader.take(noiseDhSize);  // e
    re_ = X25519PublicKey::fromRaw(ephemeralBytes);
    sym_.mixHash(ephemeralBytes);

    X25519Bytes dh = NoiseDH::agree(*e_, *re_);  // ee
    sym_.mixKey(dh);
    // The initiator's static key with the responder's ephemeral key gives the same secret as the
    // responder's own se step.
    dh = NoiseDH::agree(s_, *re_);  // se
    sym_.mixKey(dh);
    wipe(dh);

    const Bytes rest = reader.readRest();
    return sym_.decryptAndHash(rest);
}

// Call it once message 2 has been written or read; only then do both sides hold the same final
// chaining key and hash, from which the keys and salts are cut.
SessionKeys NoiseHandshakeIK::makeSessionKeys() const {
    if (!rs_) throw CryptoError::handshakeFailed("no authenticated remote static");
    PeerID peer = PeerID::fromPublicKey(rs_->raw());
    auto blocks = NoiseHKDF::derive(sym_.chainingKey, {}, 2);
    SessionKey k1, k2;
    std::copy(blocks[0].begin(), blocks[0].end(), k1.begin());
    std::copy(blocks[1].begin(), blocks[1].end(), k2.begin());
    for (auto& block : blocks) wipe(block);
    NonceSalt saltA, saltB;
    std::copy_n(sym_.handshakeHash.begin() + saltAOffset, nonceSaltSize, saltA.begin());
    std::copy_n(sym_.handshakeHash.begin() + saltBOffset, nonceSaltSize, saltB.begin());

    // The responder passes both pairs swapped, so the key and salt in one side's first place are
    // in the other side's second place. Without the swap the two directions would not match.
    SessionKeys keys = role_ == Role::initiator ? SessionKeys(k1, k2, saltA, saltB, std::move(peer))
                                                : SessionKeys(k2, k1, saltB, saltA, std::move(peer));
    wipe(k1);
    wipe(k2);
    return keys;
}

}  // namespace kit
