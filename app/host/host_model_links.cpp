/*
 * Connects the model's interfaces to the accepter and listener that do the work. Calls are
 * forwarded to the held object, with arguments converted where the two sides differ: private keys
 * become raw bytes, and accepted TCP transports become shared ones. Accepting and serving also
 * pass along actions_, which the model does not know about.
 */
#include "app/host/host_model_links.h"

namespace host {

namespace {

// Makes a separate copy of the key's bytes, owned by the caller.
kit::Bytes rawKey(const kit::X25519PrivateKey& key) {
    return kit::Bytes(key.raw().begin(), key.raw().end());
}

}  // namespace

void AccepterLink::setLocalHello(const kit::HelloPayload& hello) {
    accepter_->setLocalHello(hello);
}

void AccepterLink::setHandshakeFailureObserver(HandshakeFailureObserver observer) {
    accepter_->setHandshakeFailureObserver(std::move(observer));
}

boost::asio::awaitable<void> AccepterLink::accept(std::shared_ptr<kit::Transport> transport,
                                                  kit::X25519PrivateKey privateKey,
                                                  std::vector<kit::ResponderCandidate> candidates) {
    // The parameters are taken by value, so they live in the coroutine's frame and stay valid
    // after the caller has returned.
    co_await accepter_->accept(std::move(transport), rawKey(privateKey), std::move(candidates), actions_);
}

boost::asio::awaitable<void> AccepterLink::serve(std::shared_ptr<kit::Transport> transport,
                                                 kit::X25519PrivateKey privateKey, kit::Bytes prologue,
                                                 kit::HandshakeAuthorizer authorize) {
    co_await accepter_->serve(std::move(transport), rawKey(privateKey), std::move(prologue),
                              std::move(authorize), actions_);
}

boost::asio::awaitable<void> AccepterLink::terminate(kit::PeerID peer) {
    co_await accepter_->terminate(std::move(peer));
}

void ListenerLink::start(const std::string& instanceName, TransportHandler onTransport) {
    listener_->start(instanceName,
                     [onTransport = std::move(onTransport)](std::unique_ptr<kit::TcpTransport> transport) {
                         // Ownership passes from the unique pointer to a shared one of the base
                         // type.
                         onTransport(std::shared_ptr<kit::Transport>(std::move(transport)));
                     });
}

}  // namespace host
