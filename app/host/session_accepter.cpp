#include "app/host/session_accepter.h"

#include "kit/await_on.h"
#include "kit/deadline.h"
#include "kit/frame.h"
#include "kit/halcyrine.h"
#include "kit/secure_channel.h"
#include "kit/secure_session.h"
#include "kit/uuid.h"
#include "kit/x25519.h"

#include <atomic>
#include <utility>

#include <sodium.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace host {

namespace asio = boost::asio;

// The handle of one running session: closing its secure session ends the read loop, after which
// the session body cleans up.
struct SessionAccepter::ActiveSession {
    kit::PeerID peerID;
    std::shared_ptr<kit::SecureSession> task;
    std::shared_ptr<kit::Transport> transport;
};

// What one session body owns.
struct SessionParts {
    std::shared_ptr<kit::SecureSession> session;
    std::shared_ptr<SessionRunner> runner;
    std::shared_ptr<InputTranslator> translator;
    kit::Uuid listenerID;
};

struct SessionAccepter::Established {
    kit::PeerID peerID;
    std::shared_ptr<kit::Transport> transport;
    std::shared_ptr<SessionParts> parts;
};

// A transport whose first record is read ahead: the accepter waits for it before it spends
// handshake tokens, then hands it to the handshake as the first receive.
class SessionAccepter::FirstRecordTransport final : public kit::Transport {
public:
    explicit FirstRecordTransport(std::shared_ptr<kit::Transport> inner) : inner_(std::move(inner)) {}

    // Waits for the phone's first record (the handshake's first message) and keeps it.
    asio::awaitable<void> awaitFirstRecord() { first_ = co_await inner_->receive(); }
    // Starts the inner transport, then waits for the first record.
    asio::awaitable<void> startAndAwaitFirstRecord() {
        co_await inner_->start();
        co_await awaitFirstRecord();
    }

    // The inner transport is already running.
    asio::awaitable<void> start() override { co_return; }
    asio::awaitable<void> send(std::span<const std::uint8_t> record) override {
        co_await inner_->send(record);
    }
    asio::awaitable<std::vector<std::uint8_t>> receive() override {
        if (first_) {
            auto record = std::move(*first_);
            first_.reset();
            co_return record;
        }
        co_return co_await inner_->receive();
    }
    void close() noexcept override { inner_->close(); }
    std::string origin() const override { return inner_->origin(); }

private:
    std::shared_ptr<kit::Transport> inner_;
    std::optional<std::vector<std::uint8_t>> first_;  // receive() has one caller at a time
};

namespace {

// A connection that found no handshake token left: closed without a word to the observer.
struct NoHandshakeToken {};

// One attempt to establish a session, shared between the attempt and its time limit.
struct Attempt {
    std::atomic<bool> expired{false};
    std::optional<kit::Uuid> listenerID;  // set once the session joined the agent's listeners
};

// A pushed agent list made to fit one frame the way the same list is when the phone asks for
// it; none when it cannot be made to fit.
std::optional<kit::ControlFrame> fittedList(const kit::ControlFrame& frame) {
    using CF = kit::ControlFrame;
    if (frame.is<CF::MemoryList>()) return SessionRunner::fitListReply(frame, true, "updated_at_unix");
    if (frame.is<CF::HistoryList>()) return SessionRunner::fitListReply(frame, true, "createdAt");
    if (frame.is<CF::ScheduleList>()) return SessionRunner::fitListReply(frame, false);
    return frame;
}

asio::awaitable<void> sendIgnoringFailure(std::shared_ptr<kit::SecureSession> session,
                                          kit::ControlFrame frame) {
    try {
        kit::Frame out(std::move(frame));
        co_await session->send(std::move(out));
    } catch (...) {
        // The session is ending; the list goes nowhere.
    }
}

// The whole session, from the read loop's start to its clean-up.
asio::awaitable<void> runSession(std::shared_ptr<SessionParts> parts, AgentServices agent,
                                 asio::any_io_executor executor) {
    const std::weak_ptr<kit::SecureSession> weakSession = parts->session;
    const std::int64_t sinkToken =
        agent.brainBroadcast->registerSink([weakSession, executor](const kit::ControlFrame& frame) {
            auto session = weakSession.lock();
            if (!session) return;
            auto fitted = fittedList(frame);
            if (!fitted) return;
            asio::co_spawn(executor, sendIgnoringFailure(std::move(session), std::move(*fitted)),
                           asio::detached);
        });

    try {
        // Handlers named, not temporaries inside the co_await: g++ 12 destroys those twice.
        kit::SecureSession::FrameHandler onFrame = [runner = parts->runner](kit::Frame frame) {
            return runner->handle(std::move(frame));
        };
        kit::SecureSession::ErrorHandler onError = [](std::exception_ptr) -> asio::awaitable<void> {
            co_return;
        };
        co_await parts->session->run(std::move(onFrame), std::move(onError));
    } catch (...) {
        // A handler that throws ends the session like a failed transport.
    }

    // The session's end, in this order.
    co_await parts->runner->endInput();
    parts->runner->stopStreaming();
    agent.coordinator->removeListener(parts->listenerID);
    agent.brainBroadcast->unregisterSink(sinkToken);
}

// A local session's detached task: the body, then the transport closed and the entry removed.
asio::awaitable<void> runLocalSession(std::shared_ptr<SessionParts> parts, AgentServices agent,
                                      asio::any_io_executor executor,
                                      std::shared_ptr<kit::Transport> transport,
                                      std::function<void()> removeEntry) {
    auto body = runSession(parts, std::move(agent), std::move(executor));
    co_await std::move(body);
    transport->close();
    removeEntry();
}

}  // namespace

kit::HelloPayload SessionAccepter::defaultLocalHello() {
    kit::HelloPayload hello;
    hello.deviceName = "Mac";
    hello.appVersion = std::string(kit::Halcyrine::version);
    hello.capabilities = 0;
    hello.wireMin = 1;
    hello.wireMax = 1;
    hello.hostOS = kit::HostOS::macOS;
    return hello;
}

std::shared_ptr<SessionAccepter> SessionAccepter::create(const asio::any_io_executor& executor,
                                                         Services services, double handshakeDeadlineSeconds) {
    return std::shared_ptr<SessionAccepter>(
        new SessionAccepter(executor, std::move(services), handshakeDeadlineSeconds));
}

SessionAccepter::SessionAccepter(const asio::any_io_executor& executor, Services services,
                                 double handshakeDeadlineSeconds)
    : executor_(executor),
      strand_(asio::make_strand(executor)),
      services_(std::move(services)),
      clock_(services_.runner.clock ? services_.runner.clock : std::make_shared<kit::SystemWallClock>()),
      handshakeDeadlineSeconds_(handshakeDeadlineSeconds),
      handshake_(std::make_shared<kit::NoisePatternHandshake>()),
      handshakeLimiter_(kHandshakeCapacity, kHandshakeRefillPerSecond, clock_->secondsSinceReferenceDate()),
      localHello_(defaultLocalHello()) {}

SessionAccepter::~SessionAccepter() = default;

asio::awaitable<std::optional<kit::PeerID>> SessionAccepter::accept(
    std::shared_ptr<kit::Transport> transport, kit::Bytes privateKeyData,
    std::vector<kit::ResponderCandidate> candidates, std::shared_ptr<ActionPerformer> actions) {
    auto self = shared_from_this();  // this accepter stays while the call runs
    // Coroutines and lambdas are named, never temporaries inside a co_await: g++ 12 destroys
    // those twice.
    auto onStrand = acceptOnStrand(std::move(transport), std::move(privateKeyData), std::move(candidates),
                                   std::move(actions));
    co_return co_await asio::co_spawn(strand_, std::move(onStrand), asio::use_awaitable);
}

asio::awaitable<void> SessionAccepter::serve(std::shared_ptr<kit::Transport> transport,
                                             kit::Bytes privateKeyData, kit::Bytes prologue,
                                             kit::HandshakeAuthorizer authorize,
                                             std::shared_ptr<ActionPerformer> actions) {
    auto self = shared_from_this();
    auto onStrand = serveOnStrand(std::move(transport), std::move(privateKeyData), std::move(prologue),
                                  std::move(authorize), std::move(actions));
    // Stopping a responder cancels this from the responder's own strand.
    co_await kit::awaitOn(strand_, std::move(onStrand));
}

asio::awaitable<void> SessionAccepter::terminate(kit::PeerID peer) {
    auto self = shared_from_this();
    auto onStrand = terminateCoroutine(std::move(peer));
    co_await asio::co_spawn(strand_, std::move(onStrand), asio::use_awaitable);
}

void SessionAccepter::requestTerminate(const kit::PeerID& peer) {
    asio::post(strand_, [self = shared_from_this(), peer] { self->terminateOnStrand(peer); });
}

void SessionAccepter::setLocalHello(kit::HelloPayload hello) {
    asio::post(strand_, [self = shared_from_this(), hello = std::move(hello)]() mutable {
        self->localHello_ = std::move(hello);
    });
}

void SessionAccepter::setHandshakeFailureObserver(FailureObserver observer) {
    asio::post(strand_, [self = shared_from_this(), observer = std::move(observer)]() mutable {
        self->handshakeFailureObserver_ = std::move(observer);
    });
}

asio::awaitable<std::vector<SessionAccepter::ActiveSessionInfo>> SessionAccepter::activeSessions() {
    auto self = shared_from_this();
    auto onStrand = activeSessionsCoroutine();
    co_return co_await asio::co_spawn(strand_, std::move(onStrand), asio::use_awaitable);
}

bool SessionAccepter::spendHandshakeToken(const std::string& source) {
    const double now = clock_->secondsSinceReferenceDate();
    const auto found = sourceLimiters_.find(source);
    kit::RateLimiter bucket =
        found != sourceLimiters_.end()
            ? found->second
            : kit::RateLimiter(kSourceHandshakeCapacity, kSourceHandshakeRefillPerSecond, now);
    // The source's own bucket first: a source that has spent its share takes nothing from the
    // common bucket.
    if (!bucket.allow(1, now)) return false;
    if (!handshakeLimiter_.allow(1, now)) return false;
    sourceLimiters_.insert_or_assign(source, bucket);
    std::erase_if(sourceLimiters_, [now](const auto& entry) {
        kit::RateLimiter refilled = entry.second;
        return refilled.allow(refilled.capacity, now);  // full again: as good as a new bucket
    });
    return true;
}

bool SessionAccepter::admitSilent(const std::string& source) {
    int& fromSource = silentBySource_[source];
    if (fromSource >= kMaxSilentPerSource || silent_ >= kMaxSilent) {
        if (fromSource == 0) silentBySource_.erase(source);
        return false;
    }
    ++fromSource;
    ++silent_;
    return true;
}

void SessionAccepter::silentEnded(const std::string& source) {
    --silent_;
    const auto found = silentBySource_.find(source);
    if (found != silentBySource_.end() && --found->second <= 0) silentBySource_.erase(found);
}

asio::awaitable<std::optional<kit::PeerID>> SessionAccepter::acceptOnStrand(
    std::shared_ptr<kit::Transport> transport, kit::Bytes privateKeyData,
    std::vector<kit::ResponderCandidate> candidates, std::shared_ptr<ActionPerformer> actions) {
    // A connection costs a token only once it speaks: bare connects, however many, take nothing
    // from the phones that do. Until then it is one of a bounded number of silent connections.
    std::string source = transport->origin();
    if (!admitSilent(source)) {
        transport->close();
        co_return std::nullopt;
    }
    auto readAhead = std::make_shared<FirstRecordTransport>(transport);
    auto establishing = establishWithinDeadline(readAhead, std::move(privateKeyData), std::move(candidates),
                                                std::move(actions), readAhead, std::move(source));
    auto established = co_await std::move(establishing);
    if (!established) co_return std::nullopt;

    const std::int64_t id = nextID_++;
    // The entry is stored before the task can remove it: the removal runs on this strand, which
    // this call holds until the end.
    std::weak_ptr<SessionAccepter> weak = weak_from_this();
    auto strand = strand_;
    asio::co_spawn(executor_,
                   runLocalSession(established->parts, services_.runner.agent, executor_, transport,
                                   [weak, strand, id] {
                                       if (auto self = weak.lock()) {
                                           asio::post(strand, [self, id] { self->removeActive(id); });
                                       }
                                   }),
                   asio::detached);
    active_[id] = ActiveSession{established->peerID, established->parts->session, transport};
    co_return established->peerID;
}

asio::awaitable<void> SessionAccepter::serveOnStrand(std::shared_ptr<kit::Transport> transport,
                                                     kit::Bytes privateKeyData, kit::Bytes prologue,
                                                     kit::HandshakeAuthorizer authorize,
                                                     std::shared_ptr<ActionPerformer> actions) {
    // A responder waits at the relay until its phone comes, which may be long: the connection is
    // brought up and the first record awaited before any token is spent or the time limit runs,
    // so waiting responders never starve local connections of handshakes.
    try {
        std::function<void()> onExpiry = [transport] { transport->close(); };
        auto start = [transport] { return transport->start(); };
        auto started = kit::withDeadline(handshakeDeadlineSeconds_, onExpiry, start);
        // A stop cancels the time limit too: closing the transport is what ends a start that
        // hangs.
        auto stoppable = kit::awaitOn(strand_, std::move(started), std::move(onExpiry));
        co_await std::move(stoppable);
    } catch (...) {
        transport->close();
        co_return;
    }
    auto relay = std::make_shared<FirstRecordTransport>(transport);
    // The wait has no time limit, so a caller that gives up (a responder being stopped) cancels
    // it: cancelling the awaiting coroutine closes the connection, which ends the wait.
    asio::cancellation_state cancellation = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot slot = cancellation.slot();
    if (slot.is_connected()) slot.assign([transport](asio::cancellation_type) { transport->close(); });
    bool phoneCame = true;
    try {
        co_await relay->awaitFirstRecord();
    } catch (...) {
        phoneCame = false;  // the relay, the owner or a cancellation ended the wait
    }
    if (slot.is_connected()) slot.clear();
    if (!phoneCame || cancellation.cancelled() != asio::cancellation_type::none) {
        transport->close();
        co_return;
    }
    // The phone has come: from here a stop no longer throws out of an await, so the session's
    // end below runs on every path. A stop during the handshake closes the transport; a session
    // that runs is ended by terminate().
    co_await asio::this_coro::throw_if_cancelled(false);

    if (!spendHandshakeToken(transport->origin())) {
        transport->close();
        co_return;
    }
    std::vector<kit::ResponderCandidate> candidates;
    candidates.push_back(kit::ResponderCandidate{std::move(prologue), std::move(authorize)});
    auto establishing =
        establishWithinDeadline(relay, std::move(privateKeyData), std::move(candidates), std::move(actions));
    auto established = co_await std::move(establishing);
    if (!established) co_return;

    const std::int64_t id = nextID_++;
    active_[id] = ActiveSession{established->peerID, established->parts->session, transport};
    auto body = runSession(established->parts, services_.runner.agent, executor_);
    co_await asio::co_spawn(executor_, std::move(body), asio::use_awaitable);
    removeActive(id);
    transport->close();
}

asio::awaitable<std::optional<SessionAccepter::Established>> SessionAccepter::establishWithinDeadline(
    std::shared_ptr<kit::Transport> transport, kit::Bytes privateKeyData,
    std::vector<kit::ResponderCandidate> candidates, std::shared_ptr<ActionPerformer> actions,
    std::shared_ptr<FirstRecordTransport> readAhead, std::string source) {
    auto attempt = std::make_shared<Attempt>();
    auto self = shared_from_this();

    // Start, handshake and the session's objects. Runs on a strand of the accepter's strand.
    auto establish = [self, transport, attempt, key = std::move(privateKeyData),
                      candidates = std::move(candidates), actions = std::move(actions),
                      readAhead = std::move(readAhead),
                      source = std::move(source)]() mutable -> asio::awaitable<Established> {
        if (readAhead) {
            try {
                co_await readAhead->startAndAwaitFirstRecord();
            } catch (...) {
                self->silentEnded(source);
                throw;
            }
            self->silentEnded(source);
            if (!self->spendHandshakeToken(source)) throw NoHandshakeToken{};
        }
        co_await transport->start();
        const auto privateKey = kit::X25519PrivateKey::fromRaw(key);
        sodium_memzero(key.data(), key.size());
        auto handshake = self->handshake_->performResponder(*transport, privateKey, candidates);
        const kit::SessionKeys keys = co_await std::move(handshake);

        auto session =
            kit::SecureSession::create(self->executor_, transport, std::make_unique<kit::AEADChannel>(keys));
        auto parts = std::make_shared<SessionParts>();
        parts->session = session;
        parts->translator = self->services_.translators();
        parts->runner = SessionRunner::create(self->executor_, session, parts->translator, actions,
                                              self->localHello_, self->services_.runner);
        // A handshake that completed only after the time limit fired is not joined to anything.
        if (attempt->expired) throw kit::DeadlineExceeded(self->handshakeDeadlineSeconds_);
        parts->listenerID = self->services_.runner.agent.coordinator->addListener(session);
        attempt->listenerID = parts->listenerID;
        co_return Established{keys.peerID, transport, std::move(parts)};
    };

    std::exception_ptr failure;
    bool noToken = false;
    try {
        std::function<void()> onExpiry = [transport, attempt] {
            attempt->expired = true;
            transport->close();
        };
        auto operation = [&establish] { return establish(); };
        auto bounded = kit::withDeadline(handshakeDeadlineSeconds_, onExpiry, operation);
        // The caller's cancellation (a stop) cancels the time limit too, and a handshake waiting on
        // a silent phone ends on no cancellation: the stop closes the transport as expiry would.
        auto stoppable = kit::awaitOn(strand_, std::move(bounded), std::move(onExpiry));
        Established established = co_await std::move(stoppable);
        co_return established;
    } catch (const NoHandshakeToken&) {
        noToken = true;
    } catch (...) {
        failure = std::current_exception();
    }

    // The time limit fired after the session had joined the agent's listeners: leave again.
    if (attempt->listenerID) services_.runner.agent.coordinator->removeListener(*attempt->listenerID);
    if (!noToken && handshakeFailureObserver_) handshakeFailureObserver_(failure);
    transport->close();
    co_return std::nullopt;
}

asio::awaitable<void> SessionAccepter::terminateCoroutine(kit::PeerID peer) {
    terminateOnStrand(peer);
    co_return;
}

asio::awaitable<std::vector<SessionAccepter::ActiveSessionInfo>> SessionAccepter::activeSessionsCoroutine() {
    std::vector<ActiveSessionInfo> sessions;
    for (const auto& [id, entry] : active_) sessions.push_back({id, entry.peerID});
    co_return sessions;
}

void SessionAccepter::terminateOnStrand(const kit::PeerID& peer) {
    for (auto it = active_.begin(); it != active_.end();) {
        if (it->second.peerID == peer) {
            it->second.task->close();
            it->second.transport->close();
            it = active_.erase(it);
        } else {
            ++it;
        }
    }
}

void SessionAccepter::removeActive(std::int64_t id) {
    active_.erase(id);
}

}  // namespace host
