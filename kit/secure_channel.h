#pragma once
// The sealed-record channel of one session: every frame after the handshake travels as
// counter, ChaCha20-Poly1305 ciphertext and tag, with a strictly increasing counter per
// direction. A plain value without locks: the session that owns it serialises seal and open.

#include "kit/coding.h"
#include "kit/peer_id.h"
#include "kit/session_keys.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <span>

namespace kit {

// Record layout: counter (8 bytes, big-endian), ciphertext (as long as the plaintext), tag.
inline constexpr std::size_t recordCounterSize = 8;
inline constexpr std::size_t recordTagSize = 16;
inline constexpr std::size_t recordOverhead = recordCounterSize + recordTagSize;
inline constexpr std::size_t recordNonceSize = nonceSaltSize + recordCounterSize;
// A channel never seals with this counter: the highest record ever sealed carries one less.
inline constexpr std::uint64_t exhaustedSendCounter = std::numeric_limits<std::uint64_t>::max();

using RecordNonce = std::array<std::uint8_t, recordNonceSize>;

// The contract of a record channel: plaintext in, one record out, and back.
class SecureChannel {
public:
    virtual ~SecureChannel() = default;
    virtual const PeerID& peerID() const = 0;
    // Throws CryptoError::nonceExhausted when no counter is left; leaves the channel unchanged
    // on any failure.
    virtual Bytes seal(std::span<const std::uint8_t> plaintext) = 0;
    // Throws CryptoError malformedRecord, replayDetected or authenticationFailed; a failed open
    // changes nothing, so the genuine record with the same counter can still be accepted.
    virtual Bytes open(std::span<const std::uint8_t> record) = 0;
};

// The counters accepted so far in one direction: a record must carry a counter above every
// counter accepted before it. Gaps are allowed, reordering is not.
class ReplayWindow {
public:
    // Throws CryptoError::replayDetected(counter) unless counter is above the highest seen.
    void check(std::uint64_t counter) const;
    // Raises the highest seen to counter; never lowers it.
    void commit(std::uint64_t counter);
    // check, then commit.
    void validate(std::uint64_t counter);
    std::optional<std::uint64_t> highestSeen() const { return highestSeen_; }

private:
    std::optional<std::uint64_t> highestSeen_;
};

// ChaCha20-Poly1305 with nonce = direction salt and big-endian counter, no associated data.
class AEADChannel final : public SecureChannel {
public:
    explicit AEADChannel(const SessionKeys& keys);
    // Starts sealing at the given counter instead of 0 (reaching the end of the counter space
    // without sealing 2^64 records).
    AEADChannel(const SessionKeys& keys, std::uint64_t firstSendCounter);
    AEADChannel(const AEADChannel&) = default;
    AEADChannel& operator=(const AEADChannel&) = default;
    ~AEADChannel() override;

    const PeerID& peerID() const override { return peerID_; }
    Bytes seal(std::span<const std::uint8_t> plaintext) override;
    Bytes open(std::span<const std::uint8_t> record) override;

    std::uint64_t sendCounter() const { return sendCounter_; }
    const ReplayWindow& replayWindow() const { return replayWindow_; }

private:
    static RecordNonce nonceData(const NonceSalt& salt, std::uint64_t counter);

    PeerID peerID_;
    SessionKey sendKey_;
    SessionKey recvKey_;
    NonceSalt sendSalt_;
    NonceSalt recvSalt_;
    std::uint64_t sendCounter_ = 0;
    ReplayWindow replayWindow_;
};

}  // namespace kit
