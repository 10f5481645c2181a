/*
 * Seals and opens the records of one session, with a separate key, salt and counter field for each
 * direction. seal numbers a record from sendCounter_; open reads that number back, checks it
 * against the replay window, decrypts, and only then commits it. The counter is also part of the
 * nonce, so a record whose counter was altered fails its tag check although no associated data is
 * passed.
 */
#include "kit/secure_channel.h"

#include "kit/crypto_error.h"
#include "kit/x25519.h"

#include <algorithm>

#include <sodium.h>

namespace kit {

// libsodium takes the tag, nonce and key as bare pointers, so a size mismatch must stop the build
// rather than overrun an array.
static_assert(recordTagSize == crypto_aead_chacha20poly1305_ietf_ABYTES);
static_assert(recordNonceSize == crypto_aead_chacha20poly1305_ietf_NPUBBYTES);
static_assert(sessionKeySize == crypto_aead_chacha20poly1305_ietf_KEYBYTES);

namespace {

// Most significant byte first: 258 becomes six zero bytes, then 1 and 2.
void writeCounter(std::uint8_t* out, std::uint64_t counter) {
    for (std::size_t i = 0; i < recordCounterSize; ++i) {
        out[i] = static_cast<std::uint8_t>(counter >> (8 * (recordCounterSize - 1 - i)));
    }
}

std::uint64_t readCounter(const std::uint8_t* in) {
    std::uint64_t counter = 0;
    for (std::size_t i = 0; i < recordCounterSize; ++i) counter = (counter << 8) | in[i];
    return counter;
}

}  // namespace

void ReplayWindow::check(std::uint64_t counter) const {
    // Equality is refused too: after 7, both 7 and 5 throw while 9 passes. With nothing seen yet,
    // even 0 is accepted.
    if (highestSeen_ && *highestSeen_ >= counter) throw CryptoError::replayDetected(counter);
}

void ReplayWindow::commit(std::uint64_t counter) {
    if (!highestSeen_ || *highestSeen_ < counter) highestSeen_ = counter;
}

void ReplayWindow::validate(std::uint64_t counter) {
    check(counter);
    commit(counter);
}

AEADChannel::AEADChannel(const SessionKeys& keys) : AEADChannel(keys, 0) {}

AEADChannel::AEADChannel(const SessionKeys& keys, std::uint64_t firstSendCounter)
    : peerID_(keys.peerID),
      sendKey_(keys.sendKey),
      recvKey_(keys.recvKey),
      sendSalt_(keys.sendSalt),
      recvSalt_(keys.recvSalt),
      sendCounter_(firstSendCounter) {
    ensureSodium();
}

AEADChannel::~AEADChannel() {
    sodium_memzero(sendKey_.data(), sendKey_.size());
    sodium_memzero(recvKey_.data(), recvKey_.size());
}

RecordNonce AEADChannel::nonceData(const NonceSalt& salt, std::uint64_t counter) {
    RecordNonce nonce{};
    std::copy(salt.begin(), salt.end(), nonce.begin());
    writeCounter(nonce.data() + nonceSaltSize, counter);
    return nonce;
}

Bytes AEADChannel::seal(std::span<const std::uint8_t> plaintext) {
    const std::uint64_t counter = sendCounter_;
    // Stopping here also keeps the increment below from wrapping to 0 and repeating nonces under
    // the same key.
    if (counter == exhaustedSendCounter) throw CryptoError::nonceExhausted();
    const RecordNonce nonce = nonceData(sendSalt_, counter);

    // Five bytes of plaintext give a 29-byte record: counter at 0 to 7, ciphertext at 8 to 12, tag
    // at 13 to 28.
    Bytes record(recordOverhead + plaintext.size());
    writeCounter(record.data(), counter);
    std::uint8_t* ciphertext = record.data() + recordCounterSize;
    std::uint8_t* tag = ciphertext + plaintext.size();
    if (crypto_aead_chacha20poly1305_ietf_encrypt_detached(ciphertext, tag, nullptr, plaintext.data(),
                                                           plaintext.size(), nullptr, 0, nullptr,
                                                           nonce.data(), sendKey_.data()) != 0) {
        throw PrimitiveError(PrimitiveError::Kind::sealFailed);
    }
    sendCounter_ = counter + 1;
    return record;
}

Bytes AEADChannel::open(std::span<const std::uint8_t> record) {
    // Keeps the length subtraction below from wrapping; a record of exactly 24 bytes holds an
    // empty plaintext.
    if (record.size() < recordOverhead) throw CryptoError::malformedRecord();
    const std::uint64_t counter = readCounter(record.data());
    replayWindow_.check(counter);

    const std::size_t length = record.size() - recordOverhead;
    const std::uint8_t* ciphertext = record.data() + recordCounterSize;
    const std::uint8_t* tag = ciphertext + length;
    const RecordNonce nonce = nonceData(recvSalt_, counter);
    Bytes plaintext(length);
    // The tag comparison inside libsodium runs in constant time.
    if (crypto_aead_chacha20poly1305_ietf_decrypt_detached(plaintext.data(), nullptr, ciphertext, length, tag,
                                                           nullptr, 0, nonce.data(), recvKey_.data()) != 0) {
        throw CryptoError::authenticationFailed();
    }
    // Must follow the tag check: committing earlier would let a damaged record with a high counter
    // shut out genuine ones below it.
    replayWindow_.commit(counter);
    return plaintext;
}

}  // namespace kit
