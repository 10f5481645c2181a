#pragma once
// Admits incoming phone connections into live remote-control sessions and keeps the table of the
// sessions that run. Every connection, local or through the relay, passes through here: once its
// first record has arrived, one token of its source's handshake bucket and one of the common
// bucket (10, refilling 2 per second), the Noise IK responder handshake within 10 seconds of the
// accept, then the encrypted session, its runner and translator, and its place among the agent's
// listeners and brain sinks, all undone when the session ends.
//
// An actor on its own strand: the bucket, the session numbers, the table, the hello and the
// failure observer are only touched there. accept() and serve() may be awaited from any executor;
// the setters and requestTerminate() may be called from any thread. The accepter never blocks a
// thread; several connections can be establishing at once, each within its own time limit.

#include "app/host/action_performer.h"
#include "app/host/agent_services.h"
#include "app/host/input_translator.h"
#include "app/host/session_runner.h"
#include "kit/control_frame.h"
#include "kit/handshake_runner.h"
#include "kit/peer_id.h"
#include "kit/rate_limiter.h"
#include "kit/transport.h"
#include "kit/wall_clock.h"

#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

namespace host {

class SessionAccepter : public std::enable_shared_from_this<SessionAccepter> {
public:
    // The handshake bucket that all connections share: a burst of 10, refilling 2 per second.
    static constexpr double kHandshakeCapacity = 10;
    static constexpr double kHandshakeRefillPerSecond = 2;
    // Each source's own bucket (Transport::origin(): an address on the local network, a
    // rendezvous token at the relay): the same burst but half the refill, so that one source
    // can never take every token that comes back and others are still let in.
    static constexpr double kSourceHandshakeCapacity = 10;
    static constexpr double kSourceHandshakeRefillPerSecond = 1;
    // Local connections that have not sent their first record yet, which spend no token: at
    // most this many from one source and overall; more are closed at once.
    static constexpr int kMaxSilentPerSource = 16;
    static constexpr int kMaxSilent = 256;
    // How long the start of a connection and its handshake may take.
    static constexpr double kHandshakeDeadlineSeconds = 10;

    // Told about every connection that fails once admitted (a local one from its accept, a relay
    // one from its first record), except one refused for want of a token: the error as it came (a
    // transport error, a kit::CryptoError of the handshake, kit::DeadlineExceeded...).
    // Called on the accepter's strand; must return promptly.
    using FailureObserver = std::function<void(std::exception_ptr)>;

    // What every session of the application is built with.
    struct Services {
        // Passed to each session's runner (agent host services, clock, capture, encoders, the
        // executor that performs actions).
        SessionRunner::Services runner;
        // Makes each session's input translator.
        InputTranslatorFactory translators;
    };

    // One running session as the table holds it.
    struct ActiveSessionInfo {
        std::int64_t id;
        kit::PeerID peerID;
    };

    // The accepter's strand, the sessions' strands and their read loops are made on `executor`.
    // The handshake bucket reads `services.runner.clock`. `handshakeDeadlineSeconds` bounds the
    // start and handshake of each connection (shorter only in tests).
    static std::shared_ptr<SessionAccepter> create(
        const boost::asio::any_io_executor& executor, Services services,
        double handshakeDeadlineSeconds = kHandshakeDeadlineSeconds);
    ~SessionAccepter();
    SessionAccepter(const SessionAccepter&) = delete;
    SessionAccepter& operator=(const SessionAccepter&) = delete;

    // A local connection (unstarted). Starts it and waits for its first record, then spends the
    // tokens, runs the handshake (all within the time limit from this call) and starts the
    // session, which runs on by itself. Returns the phone's PeerID once the session runs, or none
    // when the connection was refused (too many silent connections, no token, a failed start or
    // handshake, the time limit) and has been closed. Never throws.
    boost::asio::awaitable<std::optional<kit::PeerID>> accept(std::shared_ptr<kit::Transport> transport,
                                                              kit::Bytes privateKeyData,
                                                              std::vector<kit::ResponderCandidate> candidates,
                                                              std::shared_ptr<ActionPerformer> actions);

    // A relay connection (unstarted). Starts it and waits for the phone's first record; only then
    // are handshake tokens spent (the token's source bucket and the common one) and the 10 s
    // limit started, so a responder waiting at the relay
    // for its phone costs nothing. Then admits it with the one candidate made of `prologue` and
    // `authorize`, runs the session and returns once the session has ended. Returns at once when
    // the connection is refused or fails. The transport is closed when this returns; closing it
    // from outside ends a waiting or running serve, and so does cancelling the awaiting coroutine
    // while no phone has come yet (a running session is ended by terminate()). Never throws.
    boost::asio::awaitable<void> serve(std::shared_ptr<kit::Transport> transport, kit::Bytes privateKeyData,
                                       kit::Bytes prologue, kit::HandshakeAuthorizer authorize,
                                       std::shared_ptr<ActionPerformer> actions);

    // Ends every running session of the phone (local and relay); others are untouched.
    boost::asio::awaitable<void> terminate(kit::PeerID peer);
    // terminate() for callers outside a coroutine: queued on the accepter's strand.
    void requestTerminate(const kit::PeerID& peer);

    // The hello sessions established from now on send the phone. Queued on the strand, in call
    // order with the other setters.
    void setLocalHello(kit::HelloPayload hello);
    void setHandshakeFailureObserver(FailureObserver observer);

    // The sessions that run now, by number.
    boost::asio::awaitable<std::vector<ActiveSessionInfo>> activeSessions();

    // The hello a new accepter starts with: "Mac", this version, no capabilities, wire 1 to 1,
    // hostOS macOS (the phone sends macOS key codes, which the translator maps).
    static kit::HelloPayload defaultLocalHello();

private:
    struct ActiveSession;
    struct Established;
    class FirstRecordTransport;

    SessionAccepter(const boost::asio::any_io_executor& executor, Services services,
                    double handshakeDeadlineSeconds);

    // Strand only.
    boost::asio::awaitable<std::optional<kit::PeerID>> acceptOnStrand(
        std::shared_ptr<kit::Transport> transport, kit::Bytes privateKeyData,
        std::vector<kit::ResponderCandidate> candidates, std::shared_ptr<ActionPerformer> actions);
    boost::asio::awaitable<void> serveOnStrand(std::shared_ptr<kit::Transport> transport,
                                               kit::Bytes privateKeyData, kit::Bytes prologue,
                                               kit::HandshakeAuthorizer authorize,
                                               std::shared_ptr<ActionPerformer> actions);
    // One token of `source`'s bucket and one of the common bucket, or neither.
    bool spendHandshakeToken(const std::string& source);
    // Counts a local connection waiting for its first record; false when there are too many.
    bool admitSilent(const std::string& source);
    void silentEnded(const std::string& source);
    // `readAhead`, when given, is a local connection still to be started whose first record the
    // attempt awaits before it spends the tokens of `source`.
    boost::asio::awaitable<std::optional<Established>> establishWithinDeadline(
        std::shared_ptr<kit::Transport> transport, kit::Bytes privateKeyData,
        std::vector<kit::ResponderCandidate> candidates, std::shared_ptr<ActionPerformer> actions,
        std::shared_ptr<FirstRecordTransport> readAhead = nullptr, std::string source = {});
    boost::asio::awaitable<void> terminateCoroutine(kit::PeerID peer);
    boost::asio::awaitable<std::vector<ActiveSessionInfo>> activeSessionsCoroutine();
    void terminateOnStrand(const kit::PeerID& peer);
    void removeActive(std::int64_t id);

    boost::asio::any_io_executor executor_;
    boost::asio::strand<boost::asio::any_io_executor> strand_;
    Services services_;
    std::shared_ptr<const kit::WallClock> clock_;
    double handshakeDeadlineSeconds_;

    // Strand only.
    std::shared_ptr<kit::NoisePatternHandshake> handshake_;
    std::int64_t nextID_ = 0;
    std::map<std::int64_t, ActiveSession> active_;
    kit::RateLimiter handshakeLimiter_;
    // Buckets of the sources that spent a token lately; a bucket that has filled up again is
    // dropped (a new one starts full), so the table holds only the last few seconds' sources.
    std::map<std::string, kit::RateLimiter> sourceLimiters_;
    std::map<std::string, int> silentBySource_;
    int silent_ = 0;
    kit::HelloPayload localHello_;
    FailureObserver handshakeFailureObserver_;
};

}  // namespace host
