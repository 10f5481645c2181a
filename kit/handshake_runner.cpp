/*
 * Runs both halves of a two-message Noise IK exchange as coroutines and turns the finished state
 * into session keys. The initiator writes first and reads the answer. The responder reads first,
 * looks for a candidate whose prologue authenticates those bytes, asks that candidate's authorizer
 * and only then answers. The handshake state lives in the coroutine's locals, while the transport
 * is held by reference and must outlive the run.
 */
#include "kit/handshake_runner.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "kit/crypto_error.h"
#include "kit/noise_handshake.h"

namespace kit {

namespace asio = boost::asio;

asio::awaitable<SessionKeys> SessionHandshaking::performResponder(Transport& transport,
                                                                  X25519PrivateKey localStatic,
                                                                  Bytes prologue,
                                                                  HandshakeAuthorizer authorize) {
    std::vector<ResponderCandidate> candidates;
    candidates.push_back(ResponderCandidate{std::move(prologue), std::move(authorize)});
    co_return co_await performResponder(transport, std::move(localStatic), std::move(candidates));
}

asio::awaitable<SessionKeys> NoisePatternHandshake::performInitiator(Transport& transport,
                                                                     X25519PrivateKey localStatic,
                                                                     X25519PublicKey remoteStatic,
                                                                     Bytes prologue) {
    // IK needs the responder's static key before the first message, so the caller must already
    // know it.
    auto handshake = NoiseHandshakeIK::initiator(localStatic, remoteStatic, prologue);
    const Bytes message1 = handshake.writeMessage1();
    co_await transport.send(message1);
    const Bytes message2 = co_await transport.receive();
    // This must come before makeSessionKeys(): in Noise the transport keys are split off only
    // after the last message has been processed.
    handshake.readMessage2(message2);  // the payload is always empty and carries nothing
    co_return handshake.makeSessionKeys();
}

asio::awaitable<SessionKeys> NoisePatternHandshake::performResponder(
    Transport& transport, X25519PrivateKey localStatic, std::vector<ResponderCandidate> candidates) {
    // Message 1 is read once, whatever the candidates; each candidate gets a fresh state.
    const Bytes message1 = co_await transport.receive();

    std::optional<NoiseHandshakeIK> admitted;
    // Points into the by-value candidates parameter, which lives in the coroutine frame; the
    // vector must not change while this is in use.
    const ResponderCandidate* chosen = nullptr;
    for (const auto& candidate : candidates) {
        // Noise mixes the prologue into the handshake hash at the start, so a state is bound to
        // one prologue and cannot be reused for the next candidate.
        auto attempt = NoiseHandshakeIK::responder(localStatic, candidate.prologue);
        try {
            attempt.readMessage1(message1);
        } catch (const CryptoError& error) {
            // A wrong prologue and a wrong static key look alike: both fail here. Anything else
            // (a short message, a rejected key) ends the handshake at once.
            if (error.kind() == CryptoError::Kind::authenticationFailed) continue;
            throw;
        }
        admitted.emplace(std::move(attempt));
        chosen = &candidate;
        break;
    }

    if (!admitted) {
        const bool offeredPairing =
            std::any_of(candidates.begin(), candidates.end(),
                        [](const ResponderCandidate& c) { return !c.prologue.empty(); });
        throw offeredPairing ? CryptoError::pairingMismatch() : CryptoError::authenticationFailed();
    }

    // In IK, message 1 carries the initiator's static key, so it is known once readMessage1 has
    // succeeded.
    const X25519Bytes initiatorStatic = admitted->remoteStatic()->raw();
    const PeerID peer = PeerID::fromPublicKey(initiatorStatic);
    // An empty std::function would throw when called, so it is tested first and counts as a
    // refusal. The check stands before message 2, so a refused peer gets no handshake reply.
    if (!chosen->authorize || !chosen->authorize(peer, initiatorStatic)) {
        throw CryptoError::handshakeFailed("peer not authorized");
    }

    const Bytes message2 = admitted->writeMessage2();
    co_await transport.send(message2);
    co_return admitted->makeSessionKeys();
}

}  // namespace kit
