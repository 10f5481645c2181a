#pragma once
// Runs one Noise IK handshake over a ready transport and returns the session keys. The runner
// owns no connection: it neither starts nor closes the transport and sets no time limit; its
// caller bounds the exchange (withDeadline) and closes the transport when it fails. Stateless:
// one instance serves any number of handshakes at once, each on its caller's coroutine.

#include <functional>
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "kit/coding.h"
#include "kit/peer_id.h"
#include "kit/session_keys.h"
#include "kit/transport.h"
#include "kit/x25519.h"

namespace kit {

// Whether the responder admits the initiator whose static key authenticated: its PeerID and the
// 32 raw bytes of its key. Called at most once per handshake, on the handshake's coroutine, and
// must be safe to call from any thread.
using HandshakeAuthorizer = std::function<bool(const PeerID& peer, const X25519Bytes& staticKey)>;

// One way a responder may admit an initiator: the prologue it expects (empty normally, the
// pairing prologue while a pairing window is open) and who it admits with it.
struct ResponderCandidate {
    Bytes prologue;
    HandshakeAuthorizer authorize;
};

// The handshake contract of the peer link.
class SessionHandshaking {
public:
    virtual ~SessionHandshaking() = default;

    // The phone's half: sends message 1, reads message 2. Errors of the handshake and of the
    // transport are passed on unchanged.
    virtual boost::asio::awaitable<SessionKeys> performInitiator(Transport& transport,
                                                                 X25519PrivateKey localStatic,
                                                                 X25519PublicKey remoteStatic,
                                                                 Bytes prologue) = 0;

    // The computer's half: reads message 1 once, then tries the candidates in order. The first
    // whose prologue authenticates message 1 decides alone through its authorize; when it says
    // yes, message 2 is sent. Throws CryptoError pairingMismatch when no candidate fits and one
    // of them has a non-empty prologue, authenticationFailed when none fits otherwise (also for
    // an empty list), handshakeFailed("peer not authorized") when the fitting candidate refuses,
    // and passes on the transport's errors and any other handshake error at once.
    virtual boost::asio::awaitable<SessionKeys> performResponder(
        Transport& transport, X25519PrivateKey localStatic, std::vector<ResponderCandidate> candidates) = 0;

    // performResponder with exactly one candidate.
    boost::asio::awaitable<SessionKeys> performResponder(Transport& transport, X25519PrivateKey localStatic,
                                                         Bytes prologue, HandshakeAuthorizer authorize);
};

class NoisePatternHandshake final : public SessionHandshaking {
public:
    boost::asio::awaitable<SessionKeys> performInitiator(Transport& transport, X25519PrivateKey localStatic,
                                                         X25519PublicKey remoteStatic,
                                                         Bytes prologue) override;
    boost::asio::awaitable<SessionKeys> performResponder(Transport& transport, X25519PrivateKey localStatic,
                                                         std::vector<ResponderCandidate> candidates) override;
    using SessionHandshaking::performResponder;
};

}  // namespace kit
