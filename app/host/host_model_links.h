#pragma once
// The host model's seams joined to the real services: the session accepter (which also gets the
// remote-action performer for every session) and the Bonjour listener. Any thread, as the
// services they wrap.

#include "app/host/action_performer.h"
#include "app/host/listener_service.h"
#include "app/host/local_listening.h"
#include "app/host/session_accepter.h"
#include "app/host/session_accepting.h"

#include <memory>

namespace host {

class AccepterLink final : public SessionAccepting {
public:
    AccepterLink(std::shared_ptr<SessionAccepter> accepter, std::shared_ptr<ActionPerformer> actions)
        : accepter_(std::move(accepter)), actions_(std::move(actions)) {}

    void setLocalHello(const kit::HelloPayload& hello) override;
    void setHandshakeFailureObserver(HandshakeFailureObserver observer) override;
    boost::asio::awaitable<void> accept(std::shared_ptr<kit::Transport> transport,
                                        kit::X25519PrivateKey privateKey,
                                        std::vector<kit::ResponderCandidate> candidates) override;
    boost::asio::awaitable<void> serve(std::shared_ptr<kit::Transport> transport,
                                       kit::X25519PrivateKey privateKey, kit::Bytes prologue,
                                       kit::HandshakeAuthorizer authorize) override;
    boost::asio::awaitable<void> terminate(kit::PeerID peer) override;

private:
    std::shared_ptr<SessionAccepter> accepter_;
    std::shared_ptr<ActionPerformer> actions_;
};

class ListenerLink final : public LocalListening {
public:
    explicit ListenerLink(std::shared_ptr<ListenerService> listener) : listener_(std::move(listener)) {}
    void start(const std::string& instanceName, TransportHandler onTransport) override;

private:
    std::shared_ptr<ListenerService> listener_;
};

}  // namespace host
