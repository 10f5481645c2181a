#pragma once
// The result of one handshake: the two record keys and nonce salts of a session and the peer
// it was made with. An immutable value that wipes its keys; owned by whoever runs the session.

#include "kit/peer_id.h"

#include <array>
#include <cstddef>
#include <cstdint>

#include <sodium.h>

namespace kit {

inline constexpr std::size_t sessionKeySize = 32;
inline constexpr std::size_t nonceSaltSize = 4;
using SessionKey = std::array<std::uint8_t, sessionKeySize>;
using NonceSalt = std::array<std::uint8_t, nonceSaltSize>;

struct SessionKeys {
    SessionKey sendKey{};  // key of the records this side seals
    SessionKey recvKey{};  // key of the records this side opens
    NonceSalt sendSalt{};  // nonce salt of the records this side seals
    NonceSalt recvSalt{};  // nonce salt of the records this side opens
    PeerID peerID;         // the PeerID of the remote static key

    SessionKeys() = default;
    SessionKeys(const SessionKey& send, const SessionKey& recv, const NonceSalt& sendSalt_,
                const NonceSalt& recvSalt_, PeerID peer)
        : sendKey(send), recvKey(recv), sendSalt(sendSalt_), recvSalt(recvSalt_), peerID(std::move(peer)) {}
    SessionKeys(const SessionKeys&) = default;
    SessionKeys(SessionKeys&&) = default;
    SessionKeys& operator=(const SessionKeys&) = default;
    SessionKeys& operator=(SessionKeys&&) = default;
    ~SessionKeys() {
        sodium_memzero(sendKey.data(), sendKey.size());
        sodium_memzero(recvKey.data(), recvKey.size());
    }

    friend bool operator==(const SessionKeys&, const SessionKeys&) = default;
};

}  // namespace kit
