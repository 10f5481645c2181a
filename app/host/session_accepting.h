#pragma once
// What the host model and the relay responders need of the session accepter: the hello it
// answers phones with, the observer of failed handshakes, admitting a connection through the
// handshake and serving the session, and ending a phone's live sessions. The accepter owns its
// own synchronisation: every operation may be called from any thread.

#include "kit/control_frame.h"
#include "kit/handshake_runner.h"
#include "kit/peer_id.h"
#include "kit/transport.h"
#include "kit/x25519.h"

#include <exception>
#include <functional>
#include <memory>
#include <vector>

#include <boost/asio/awaitable.hpp>

namespace host {

class SessionAccepting {
public:
    // Called with every handshake that failed, off the main thread.
    using HandshakeFailureObserver = std::function<void(std::exception_ptr)>;

    virtual ~SessionAccepting() = default;

    virtual void setLocalHello(const kit::HelloPayload& hello) = 0;
    virtual void setHandshakeFailureObserver(HandshakeFailureObserver observer) = 0;
    // A connection from the local network, not yet started: starts it, runs the handshake with
    // the candidates in order, then the session. Never throws; the transport is closed when the
    // session ends or the connection is refused.
    virtual boost::asio::awaitable<void> accept(std::shared_ptr<kit::Transport> transport,
                                                kit::X25519PrivateKey privateKey,
                                                std::vector<kit::ResponderCandidate> candidates) = 0;
    // A relay connection, not yet started: starts it, runs the handshake with the one candidate
    // and then the session. Returns when the connection or the handshake fails or the session
    // ends; never throws; closes the transport.
    virtual boost::asio::awaitable<void> serve(std::shared_ptr<kit::Transport> transport,
                                               kit::X25519PrivateKey privateKey, kit::Bytes prologue,
                                               kit::HandshakeAuthorizer authorize) = 0;
    // Ends every live session of the peer.
    virtual boost::asio::awaitable<void> terminate(kit::PeerID peer) = 0;
};

}  // namespace host
