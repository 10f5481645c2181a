// Session acceptance end to end: a test phone (the peer link's initiator and secure session) over
// local TCP, or through a real relay on 127.0.0.1, against the accepter with a pre-seeded peer
// store, the agent host's fakes and a handshake bucket on a clock that moves only when told to.

#include "app/host/session_accepter.h"

#include "app/host/fake_action_performer.h"
#include "app/host/fake_agent_services.h"
#include "app/host/fake_deadline_scheduler.h"
#include "app/host/fake_input_translator.h"
#include "app/host/file_peer_store.h"
#include "kit/crypto_error.h"
#include "kit/deadline.h"
#include "kit/fake_wall_clock.h"
#include "kit/relay_transport.h"
#include "kit/secure_channel.h"
#include "kit/secure_session.h"
#include "platform/fake/fake_screen_capturer.h"
#include "platform/fake/fake_video_encoder.h"
#include "tests/kit/loopback.h"
#include "tests/kit/test_phone.h"
#include "tests/kit/test_relay.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

namespace host {
namespace {

namespace asio = boost::asio;
using kit::Bytes;
using kit::ControlFrame;
using kit::Frame;
using kit::PeerID;
using kit::X25519PrivateKey;
using kit_test::connectedSockets;
using kit_test::connectPhone;
using kit_test::finishesWithin;
using kit_test::runSync;
using kit_test::sendAndReceive;
using kit_test::spawn;
using test_support::waitUntil;

// What happened at a session's end, in order, across the fakes.
class EventLog {
public:
    void add(std::string event) {
        std::lock_guard lock(mutex_);
        events_.push_back(std::move(event));
    }
    std::vector<std::string> events() const {
        std::lock_guard lock(mutex_);
        return events_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> events_;
};

class LoggingTranslator : public FakeInputTranslator {
public:
    explicit LoggingTranslator(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
    void releaseAll() override {
        log_->add("releaseAll");
        FakeInputTranslator::releaseAll();
    }

private:
    std::shared_ptr<EventLog> log_;
};

class LoggingCoordinator : public FakeAgentCoordinator {
public:
    explicit LoggingCoordinator(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
    kit::Uuid addListener(std::shared_ptr<kit::SecureSession> session) override {
        const kit::Uuid id = FakeAgentCoordinator::addListener(std::move(session));
        if (afterAdd) afterAdd();
        return id;
    }
    void removeListener(const kit::Uuid& id) override {
        log_->add("removeListener");
        FakeAgentCoordinator::removeListener(id);
    }

    // Run as the last step of a handshake, once the session has joined; set before any connects.
    std::function<void()> afterAdd;

private:
    std::shared_ptr<EventLog> log_;
};

class LoggingBroadcast : public FakeBrainBroadcast {
public:
    explicit LoggingBroadcast(std::shared_ptr<EventLog> log) : log_(std::move(log)) {}
    void unregisterSink(std::int64_t token) override {
        log_->add("unregisterSink");
        FakeBrainBroadcast::unregisterSink(token);
    }

private:
    std::shared_ptr<EventLog> log_;
};

PeerID peerOf(const X25519PrivateKey& key) {
    return PeerID::fromPublicKey(key.publicKey().raw());
}

asio::awaitable<void> sendRepeatedly(std::shared_ptr<kit::SecureSession> session, Frame frame, int times) {
    for (int i = 0; i < times; ++i) {
        auto sending = session->send(frame);
        co_await std::move(sending);
    }
}

asio::awaitable<std::vector<std::uint8_t>> receiveRecord(std::shared_ptr<kit::Transport> transport) {
    co_return co_await transport->receive();
}

// A transport that tells when its first receive begins, so a test can act while it waits.
class ReceiveSignallingTransport final : public kit::Transport {
public:
    explicit ReceiveSignallingTransport(std::shared_ptr<kit::Transport> inner) : inner_(std::move(inner)) {}
    std::future<void> receiving() { return receiving_.get_future(); }

    asio::awaitable<void> start() override { co_await inner_->start(); }
    asio::awaitable<void> send(std::span<const std::uint8_t> record) override {
        co_await inner_->send(record);
    }
    asio::awaitable<std::vector<std::uint8_t>> receive() override {
        if (!told_.exchange(true)) receiving_.set_value();
        co_return co_await inner_->receive();
    }
    void close() noexcept override { inner_->close(); }
    std::string origin() const override { return inner_->origin(); }

private:
    std::shared_ptr<kit::Transport> inner_;
    std::promise<void> receiving_;
    std::atomic<bool> told_{false};
};

struct Phone {
    std::shared_ptr<kit::Transport> transport;
    std::shared_ptr<kit::SecureSession> session;
    int socket = -1;  // the phone's end of a local connection, for bytes below the framing
};

class Harness {
public:
    explicit Harness(double deadlineSeconds = SessionAccepter::kHandshakeDeadlineSeconds) {
        agent.coordinator = std::make_shared<LoggingCoordinator>(log);
        agent.brainBroadcast = std::make_shared<LoggingBroadcast>(log);
        SessionAccepter::Services services{
            SessionRunner::Services{agent.services(), clock, std::make_shared<platform::FakeScreenCapturer>(),
                                    std::make_shared<platform::FakeVideoEncoderFactory>(),
                                    blocking.get_executor(), blocking.get_executor(),
                                    std::make_shared<host::FakeDeadlineScheduler>()},
            [this] {
                auto translator = std::make_shared<LoggingTranslator>(log);
                std::lock_guard lock(mutex_);
                translators_.push_back(translator);
                return translator;
            }};
        accepter = SessionAccepter::create(threads.executor(), services, deadlineSeconds);
        accepter->setHandshakeFailureObserver([this](std::exception_ptr error) {
            std::lock_guard lock(mutex_);
            failures_.push_back(error);
        });
    }
    // The network stops first, then the pool finishes what the sessions handed it (a session's
    // end waits there for its input), and only then do the sessions' objects go with the network.
    ~Harness() {
        // Sessions still running end first, as when their phone is revoked, so that none is left
        // halfway between the network and the pool (its end waiting on one, its work guard on
        // the other) when both stop.
        try {
            for (const auto& session : active()) runSync(threads.executor(), accepter->terminate(session.peerID));
            test_support::waitUntil([&] { return active().empty(); }, std::chrono::seconds(10));
        } catch (const std::exception&) {
        }
        threads.io().stop();
        blocking.join();
    }

    X25519PrivateKey pairedPhone(bool revoked = false) {
        auto key = X25519PrivateKey::generate();
        const auto publicKey = key.publicKey().raw();
        peers.upsert(kit::PeerRecord{peerOf(key), Bytes(publicKey.begin(), publicKey.end()), "Test phone",
                                     clock->secondsSinceReferenceDate(), revoked, std::nullopt});
        return key;
    }

    Bytes computerKeyData() const { return Bytes(computerKey.raw().begin(), computerKey.raw().end()); }

    kit::HandshakeAuthorizer authorizer() {
        return [this](const PeerID& peer, const kit::X25519Bytes&) { return peers.isAuthorized(peer); };
    }

    // Offers an accepted local connection to the accepter.
    std::future<std::optional<PeerID>> accept(asio::ip::tcp::socket accepted) {
        std::vector<kit::ResponderCandidate> candidates{{Bytes{}, authorizer()}};
        return spawn(threads.executor(), accepter->accept(std::make_shared<kit::TcpTransport>(
                                                              std::move(accepted), partialRecordLimit),
                                                          computerKeyData(), std::move(candidates), actions));
    }

    // A phone's local connection: the accepter's side offered, the phone's side returned.
    struct Dial {
        std::future<std::optional<PeerID>> accepted;
        std::shared_ptr<kit::Transport> phoneTransport;
        int phoneSocket = -1;
    };
    Dial dial(std::optional<asio::ip::address_v4> from = std::nullopt) {
        auto sockets = connectedSockets(threads.io(), from);
        Dial result{accept(std::move(sockets.accepted)), nullptr, sockets.dialled.native_handle()};
        result.phoneTransport = std::make_shared<kit::TcpTransport>(std::move(sockets.dialled));
        return result;
    }

    // A paired phone's whole local session set-up; fails the test when it is refused.
    Phone connectLocal(const X25519PrivateKey& phoneKey,
                       std::optional<asio::ip::address_v4> from = std::nullopt) {
        auto dialled = dial(from);
        auto session = runSync(threads.executor(), connectPhone(threads.executor(), dialled.phoneTransport,
                                                                phoneKey, computerKey.publicKey()));
        EXPECT_TRUE(finishesWithin(dialled.accepted));
        EXPECT_EQ(dialled.accepted.get(), peerOf(phoneKey));
        return Phone{dialled.phoneTransport, session, dialled.phoneSocket};
    }

    // A phone's attempt that may be refused: the accepter's answer (the phone's PeerID, or none);
    // the phone's side is closed afterwards.
    std::optional<PeerID> attempt(const X25519PrivateKey& phoneKey,
                                  std::optional<asio::ip::address_v4> from = std::nullopt) {
        auto dialled = dial(from);
        auto phone = spawn(threads.executor(), connectPhone(threads.executor(), dialled.phoneTransport,
                                                            phoneKey, computerKey.publicKey()));
        EXPECT_TRUE(finishesWithin(dialled.accepted));
        EXPECT_TRUE(finishesWithin(phone));
        dialled.phoneTransport->close();
        return dialled.accepted.get();
    }

    Frame exchange(const Phone& phone, std::optional<Frame> out) {
        return *runSync(threads.executor(), sendAndReceive(phone.session, std::move(out)));
    }

    std::vector<SessionAccepter::ActiveSessionInfo> active() {
        return runSync(threads.executor(), accepter->activeSessions());
    }

    std::vector<std::exception_ptr> failures() const {
        std::lock_guard lock(mutex_);
        return failures_;
    }
    std::vector<std::shared_ptr<LoggingTranslator>> translators() const {
        std::lock_guard lock(mutex_);
        return translators_;
    }

    // How long the computer's side of a local connection waits for the rest of a record.
    std::chrono::milliseconds partialRecordLimit = kit::localPartialRecordLimit;
    // The pool outlives the threads: the sessions there keep input strands made on it.
    asio::thread_pool blocking{1};
    kit_test::IoThreads threads{3};
    std::shared_ptr<EventLog> log = std::make_shared<EventLog>();
    FakeAgentServices agent;
    std::shared_ptr<kit::FakeWallClock> clock = std::make_shared<kit::FakeWallClock>();
    test_support::TempDir dir;
    FilePeerStore peers{dir.path()};
    X25519PrivateKey computerKey = X25519PrivateKey::generate();
    std::shared_ptr<FakeActionPerformer> actions = std::make_shared<FakeActionPerformer>();
    std::shared_ptr<SessionAccepter> accepter;

private:
    mutable std::mutex mutex_;
    std::vector<std::exception_ptr> failures_;
    std::vector<std::shared_ptr<LoggingTranslator>> translators_;
};

template <typename E>
std::optional<E> failureAs(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const E& e) {
        return e;
    } catch (...) {
        return std::nullopt;
    }
}

kit::HelloPayload helloNamed(const std::string& name) {
    auto hello = SessionAccepter::defaultLocalHello();
    hello.deviceName = name;
    return hello;
}

TEST(SessionAccepterTest, ALocalSessionIsAnsweredAndUndoneInOrderWhenThePhoneLeaves) {
    Harness h;
    const auto phoneKey = h.pairedPhone();
    h.accepter->setLocalHello(helloNamed("Study computer"));
    Phone first = h.connectLocal(phoneKey);

    auto active = h.active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].id, 0);
    EXPECT_EQ(active[0].peerID, peerOf(phoneKey));
    EXPECT_EQ(h.agent.coordinator->listeners().size(), 1u);
    EXPECT_EQ(h.agent.brainBroadcast->sinkCount(), 1u);

    // The phone's hello is answered with the computer's; ping with pong of the same nonce.
    kit::HelloPayload phoneHello{"Phone", "2.0", 0, 1, 1, kit::HostOS::iOS};
    auto reply = h.exchange(first, Frame(ControlFrame(ControlFrame::Hello{phoneHello})));
    ASSERT_TRUE(reply.is<ControlFrame>());
    const auto* hello = reply.as<ControlFrame>()->as<ControlFrame::Hello>();
    ASSERT_TRUE(hello);
    EXPECT_EQ(hello->payload, helloNamed("Study computer"));
    EXPECT_EQ(hello->payload.hostOS, kit::HostOS::macOS);
    for (std::uint32_t nonce : {7u, 4294967295u}) {
        reply = h.exchange(first, Frame(ControlFrame(ControlFrame::Ping{nonce})));
        ASSERT_TRUE(reply.as<ControlFrame>() && reply.as<ControlFrame>()->as<ControlFrame::Pong>());
        EXPECT_EQ(reply.as<ControlFrame>()->as<ControlFrame::Pong>()->nonce, nonce);
    }

    // Fresh agent lists reach the session through its brain sink.
    h.agent.brainBroadcast->broadcast(ControlFrame(ControlFrame::MemoryList{"[{\"key\":\"a\"}]"}));
    reply = h.exchange(first, std::nullopt);
    ASSERT_TRUE(reply.as<ControlFrame>() && reply.as<ControlFrame>()->as<ControlFrame::MemoryList>());
    // A pushed list too large for one frame arrives shortened to its newest entries.
    std::string large = "[";
    for (int i = 0; i < 2000; ++i) {
        large += (i ? "," : "") + std::string(R"({"key":"k)") + std::to_string(i) + R"(","value":")" +
                 std::string(100, 'x') + R"(","updated_at_unix":)" + std::to_string(i) + "}";
    }
    large += "]";
    h.agent.brainBroadcast->broadcast(ControlFrame(ControlFrame::MemoryList{large}));
    reply = h.exchange(first, std::nullopt);
    ASSERT_TRUE(reply.as<ControlFrame>() && reply.as<ControlFrame>()->as<ControlFrame::MemoryList>());
    const auto pushed =
        nlohmann::json::parse(reply.as<ControlFrame>()->as<ControlFrame::MemoryList>()->entriesJson);
    ASSERT_TRUE(pushed.is_array());
    EXPECT_LT(pushed.size(), 2000u);
    EXPECT_EQ(pushed.back()["key"], "k1999");

    // The phone holds the left button down (the input is performed apart from the session's
    // replies, so perhaps after the pong).
    runSync(h.threads.executor(), first.session->send(Frame(kit::InputFrame(kit::InputFrame::MouseDown{}))));
    h.exchange(first, Frame(ControlFrame(ControlFrame::Ping{1})));
    ASSERT_EQ(h.translators().size(), 1u);
    const auto firstTranslator = h.translators()[0];
    ASSERT_TRUE(waitUntil([&] { return firstTranslator->frameCount() == 1u; }));
    EXPECT_TRUE(firstTranslator->held().leftButtonDown);

    // An action is answered with ack 0, a failed one with an error frame carrying its text.
    const kit::ActionFrame launch{kit::Uuid::random(),
                                  kit::TileAction(kit::TileAction::LaunchApp{"org.example.App"})};
    reply = h.exchange(first, Frame(launch));
    ASSERT_TRUE(reply.as<ControlFrame>() && reply.as<ControlFrame>()->as<ControlFrame::Ack>());
    EXPECT_EQ(reply.as<ControlFrame>()->as<ControlFrame::Ack>()->seq, 0u);
    h.actions->failWith(ActionError::unsupported());
    reply = h.exchange(first, Frame(launch));
    ASSERT_TRUE(reply.as<ControlFrame>() && reply.as<ControlFrame>()->as<ControlFrame::Error>());
    EXPECT_EQ(reply.as<ControlFrame>()->as<ControlFrame::Error>()->code,
              kit::ProtocolErrorCode::internalError);
    EXPECT_EQ(reply.as<ControlFrame>()->as<ControlFrame::Error>()->message, "unsupported");

    // 700 input frames in a burst (the clock stands still): 600 reach the translator, the mouse
    // down above included.
    const Frame move(kit::InputFrame(kit::InputFrame::MouseMove{1, 1}));
    runSync(h.threads.executor(), sendRepeatedly(first.session, move, 699));
    h.exchange(first, Frame(ControlFrame(ControlFrame::Ping{1})));
    ASSERT_TRUE(waitUntil([&] { return firstTranslator->frameCount() >= 600u; }));
    EXPECT_EQ(firstTranslator->frameCount(), 600u);

    // A new hello reaches only the sessions established after it; numbers go on from 0.
    h.accepter->setLocalHello(helloNamed("Renamed"));
    Phone second = h.connectLocal(phoneKey);
    active = h.active();
    ASSERT_EQ(active.size(), 2u);
    EXPECT_EQ(active[1].id, 1);
    reply = h.exchange(second, Frame(ControlFrame(ControlFrame::Hello{phoneHello})));
    EXPECT_EQ(reply.as<ControlFrame>()->as<ControlFrame::Hello>()->payload.deviceName, "Renamed");
    reply = h.exchange(first, Frame(ControlFrame(ControlFrame::Hello{phoneHello})));
    EXPECT_EQ(reply.as<ControlFrame>()->as<ControlFrame::Hello>()->payload.deviceName, "Study computer");

    // The first phone leaves: its session is undone, in order, and leaves the table.
    first.transport->close();
    ASSERT_TRUE(waitUntil([&] { return h.active().size() == 1; }));
    EXPECT_EQ(h.active()[0].id, 1);
    EXPECT_THAT(h.log->events(), testing::ElementsAre("releaseAll", "removeListener", "unregisterSink"));
    EXPECT_EQ(firstTranslator->releaseAllCalls(), 1);
    EXPECT_FALSE(firstTranslator->held().leftButtonDown);
    EXPECT_EQ(h.agent.coordinator->listeners().size(), 1u);
    EXPECT_EQ(h.agent.brainBroadcast->sinkCount(), 1u);
    EXPECT_TRUE(h.failures().empty());

    // The second session goes on.
    reply = h.exchange(second, Frame(ControlFrame(ControlFrame::Ping{2})));
    EXPECT_EQ(reply.as<ControlFrame>()->as<ControlFrame::Pong>()->nonce, 2u);
}

TEST(SessionAccepterTest, ElevenConnectionsAtOnceGetTenHandshakesAndTheBucketRefills) {
    Harness h;
    const auto phoneKey = h.pairedPhone();
    std::vector<Harness::Dial> dials;
    std::vector<std::future<std::shared_ptr<kit::SecureSession>>> phones;
    for (int i = 0; i < 11; ++i) dials.push_back(h.dial());
    for (auto& dialled : dials) {
        phones.push_back(spawn(
            h.threads.executor(),
            connectPhone(h.threads.executor(), dialled.phoneTransport, phoneKey, h.computerKey.publicKey())));
    }
    int admitted = 0, refused = 0, phonesIn = 0, phonesOut = 0;
    for (auto& dialled : dials) {
        ASSERT_TRUE(finishesWithin(dialled.accepted));
        dialled.accepted.get() ? ++admitted : ++refused;
    }
    for (auto& phone : phones) {
        ASSERT_TRUE(finishesWithin(phone));
        try {
            phone.get();
            ++phonesIn;
        } catch (const std::exception&) {
            ++phonesOut;  // the connection was closed under the handshake
        }
    }
    EXPECT_EQ(admitted, 10);
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(phonesIn, 10);
    EXPECT_EQ(phonesOut, 1);
    EXPECT_TRUE(h.failures().empty());  // a refusal at the bucket is not a failed handshake
    EXPECT_EQ(h.active().size(), 10u);

    // With the clock standing still the bucket stays empty. Half a second gives the common
    // bucket one token, which a phone from another address gets; the address that spent the
    // burst refills at half the rate and waits a whole second.
    EXPECT_FALSE(h.attempt(phoneKey));
    h.clock->advance(0.5);
    EXPECT_FALSE(h.attempt(phoneKey));
    // Kept: a phone that hangs up ends its session and leaves the table.
    const Phone other = h.connectLocal(phoneKey, asio::ip::make_address_v4("127.0.0.2"));
    h.clock->advance(0.5);
    const Phone last = h.connectLocal(phoneKey);
    EXPECT_EQ(h.active().size(), 12u);
    EXPECT_TRUE(h.failures().empty());
}

// The first record a flooding connection sends: not a handshake message, so the handshake
// fails at once, after the connection has spent its tokens.
asio::awaitable<void> sendGarbage(std::shared_ptr<kit::Transport> transport) {
    co_await transport->start();
    const std::vector<std::uint8_t> garbage(10, 0x42);
    co_await transport->send(garbage);
}

TEST(SessionAccepterTest, AFloodFromOneAddressLeavesAPairedPhoneOnAnotherAllItsHandshakes) {
    Harness h;
    const auto phoneKey = h.pairedPhone();
    const auto flooder = asio::ip::make_address_v4("127.0.0.1");
    const auto lurker = asio::ip::make_address_v4("127.0.0.3");
    const auto phoneAddress = asio::ip::make_address_v4("127.0.0.2");

    // Bare connects that never speak spend nothing; past sixteen from one address they are
    // closed at once instead of holding descriptors.
    std::vector<Harness::Dial> bare;
    for (int i = 0; i < 20; ++i) bare.push_back(h.dial(lurker));
    const auto closedAtOnce = [&] {
        return std::count_if(bare.begin(), bare.end(), [](const Harness::Dial& dialled) {
            return dialled.accepted.wait_for(std::chrono::milliseconds(0)) == std::future_status::ready;
        });
    };
    ASSERT_TRUE(waitUntil([&] { return closedAtOnce() >= 4; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(closedAtOnce(), 4);

    // A flood from one address: each connection sends a record and so asks for a handshake.
    int floodConnections = 0;
    const auto flood = [&](int count) {
        for (int i = 0; i < count; ++i) {
            auto dialled = h.dial(flooder);
            runSync(h.threads.executor(), sendGarbage(dialled.phoneTransport));
            ASSERT_TRUE(finishesWithin(dialled.accepted));
            EXPECT_FALSE(dialled.accepted.get());
            dialled.phoneTransport->close();
            ++floodConnections;
        }
    };
    const auto handshakesOfTheFlood = [&] {
        const auto failures = h.failures();
        return std::count_if(failures.begin(), failures.end(),
                             [](const auto& failure) { return !failureAs<kit::DeadlineExceeded>(failure); });
    };

    flood(20);
    EXPECT_EQ(handshakesOfTheFlood(), 10);  // the burst; the common bucket is empty now
    int phoneSessions = 0;
    for (int second = 1; second <= 10; ++second) {
        h.clock->advance(1.0);
        flood(5);  // the flood comes first in every second
        auto dialled = h.dial(phoneAddress);
        auto session = runSync(
            h.threads.executor(),
            connectPhone(h.threads.executor(), dialled.phoneTransport, phoneKey, h.computerKey.publicKey()));
        ASSERT_TRUE(finishesWithin(dialled.accepted));
        if (dialled.accepted.get() == peerOf(phoneKey)) ++phoneSessions;
        session->close();
    }
    EXPECT_EQ(phoneSessions, 10);
    // The flood is still held to its own share: one handshake a second after its burst.
    EXPECT_EQ(floodConnections, 70);
    EXPECT_EQ(handshakesOfTheFlood(), 20);
    for (auto& dialled : bare) {
        dialled.phoneTransport->close();
        ASSERT_TRUE(finishesWithin(dialled.accepted));  // nothing is left to call the harness later
    }
}

TEST(SessionAccepterTest, ASilentPhoneRunsIntoTheTimeLimit) {
    Harness h(1.0);
    auto silent = h.dial();
    ASSERT_TRUE(finishesWithin(silent.accepted));
    EXPECT_FALSE(silent.accepted.get());
    const auto failures = h.failures();
    ASSERT_EQ(failures.size(), 1u);
    const auto exceeded = failureAs<kit::DeadlineExceeded>(failures[0]);
    ASSERT_TRUE(exceeded);
    EXPECT_STREQ(exceeded->what(), "timed out after 1s");
    EXPECT_TRUE(h.active().empty());
    // The phone finds its connection closed.
    runSync(h.threads.executor(), silent.phoneTransport->start());
    EXPECT_THROW(runSync(h.threads.executor(), receiveRecord(silent.phoneTransport)), kit::TransportError);
}

TEST(SessionAccepterTest, ARefusedPhoneNeverBecomesASession) {
    struct Case {
        const char* name;
        bool paired;
        bool revoked;
    };
    for (const Case c : {Case{"unpaired", false, false}, Case{"revoked", true, true}}) {
        SCOPED_TRACE(c.name);
        Harness h;
        const auto phoneKey = c.paired ? h.pairedPhone(c.revoked) : X25519PrivateKey::generate();
        auto dialled = h.dial();
        auto phone = spawn(h.threads.executor(), connectPhone(h.threads.executor(), dialled.phoneTransport,
                                                              phoneKey, h.computerKey.publicKey()));
        ASSERT_TRUE(finishesWithin(dialled.accepted));
        EXPECT_FALSE(dialled.accepted.get());
        ASSERT_TRUE(finishesWithin(phone));
        EXPECT_ANY_THROW(phone.get());
        const auto failures = h.failures();
        ASSERT_EQ(failures.size(), 1u);
        EXPECT_EQ(failureAs<kit::CryptoError>(failures[0]),
                  kit::CryptoError::handshakeFailed("peer not authorized"));
        EXPECT_TRUE(h.active().empty());
        EXPECT_TRUE(h.agent.coordinator->calls().empty());
        EXPECT_EQ(h.agent.brainBroadcast->sinkCount(), 0u);
    }
}

TEST(SessionAccepterTest, APhoneStuckInTheMiddleOfARecordIsClosedWhileAnIdlePhoneStays) {
    Harness h;
    h.partialRecordLimit = std::chrono::seconds(2);
    const auto phoneKey = h.pairedPhone();
    Phone stuck = h.connectLocal(phoneKey);
    Phone idle = h.connectLocal(phoneKey);
    ASSERT_EQ(h.active().size(), 2u);

    // The stuck phone's record stops after its header and a few bytes (a phone that hung, or a
    // path that died mid-record): once the limit has passed, its session ends.
    const std::uint8_t partial[]{0, 0, 0, 40, 1, 2, 3};
    ASSERT_EQ(::write(stuck.socket, partial, sizeof partial), static_cast<ssize_t>(sizeof partial));
    ASSERT_TRUE(waitUntil([&] { return h.active().size() == 1; }));
    EXPECT_THROW(runSync(h.threads.executor(), receiveRecord(stuck.transport)), kit::TransportError);

    // The idle phone, silent for longer than the limit, still gets its answers.
    std::this_thread::sleep_for(std::chrono::seconds(3));
    const auto reply = h.exchange(idle, Frame(ControlFrame(ControlFrame::Ping{8})));
    ASSERT_TRUE(reply.as<ControlFrame>() && reply.as<ControlFrame>()->as<ControlFrame::Pong>());
    EXPECT_EQ(reply.as<ControlFrame>()->as<ControlFrame::Pong>()->nonce, 8u);
    EXPECT_EQ(h.active().size(), 1u);
}

// A local transport whose handshake reply is held until the time limit has closed the
// transport, and then reported as sent: a handshake that completes just after its deadline.
class LateTransport final : public kit::Transport {
public:
    explicit LateTransport(std::shared_ptr<kit::Transport> inner) : inner_(std::move(inner)) {}

    asio::awaitable<void> start() override { co_await inner_->start(); }
    asio::awaitable<void> send(std::span<const std::uint8_t>) override {
        auto begin = [this](std::shared_ptr<kit::ContinuationResumer<void>> resumer) {
            std::lock_guard lock(mutex_);
            if (closed_) {
                resumer->resumeReturning();
            } else {
                held_ = std::move(resumer);
            }
        };
        co_await kit::awaitResumer<void>(begin);
    }
    asio::awaitable<std::vector<std::uint8_t>> receive() override { co_return co_await inner_->receive(); }
    void close() noexcept override {
        std::shared_ptr<kit::ContinuationResumer<void>> held;
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            held = std::move(held_);
        }
        if (held) held->resumeReturning();
        inner_->close();
    }

private:
    std::shared_ptr<kit::Transport> inner_;
    std::mutex mutex_;
    bool closed_ = false;
    std::shared_ptr<kit::ContinuationResumer<void>> held_;
};

TEST(SessionAccepterTest, AHandshakeThatEndsAfterItsTimeLimitJoinsNothing) {
    Harness h(0.5);
    const auto phoneKey = h.pairedPhone();
    auto sockets = connectedSockets(h.threads.io());
    auto late =
        std::make_shared<LateTransport>(std::make_shared<kit::TcpTransport>(std::move(sockets.accepted)));
    std::vector<kit::ResponderCandidate> candidates{{Bytes{}, h.authorizer()}};
    auto accepted = spawn(h.threads.executor(),
                          h.accepter->accept(late, h.computerKeyData(), std::move(candidates), h.actions));
    auto phoneTransport = std::make_shared<kit::TcpTransport>(std::move(sockets.dialled));
    auto phone = spawn(h.threads.executor(), connectPhone(h.threads.executor(), phoneTransport, phoneKey,
                                                          h.computerKey.publicKey()));

    ASSERT_TRUE(finishesWithin(accepted));
    EXPECT_FALSE(accepted.get());
    const auto failures = h.failures();
    ASSERT_EQ(failures.size(), 1u);
    EXPECT_TRUE(failureAs<kit::DeadlineExceeded>(failures[0]));
    EXPECT_TRUE(h.agent.coordinator->listeners().empty());
    EXPECT_EQ(h.agent.brainBroadcast->sinkCount(), 0u);
    EXPECT_TRUE(h.active().empty());
    ASSERT_TRUE(finishesWithin(phone));
    EXPECT_ANY_THROW(phone.get());
}

TEST(SessionAccepterTest, ARelayResponderWaitsForItsPhoneFreeAndTerminateEndsEverySessionOfAPhone) {
    Harness h(1.0);
    test_support::TempDir relayDir;
    kit_test::TestRelay relay(relayDir.path());
    const auto phoneKey = h.pairedPhone();
    const Bytes rendezvous(16, 0x5a);
    const std::string tokenText = kit::hexEncodedString(rendezvous);

    // A responder whose phone never comes, until the relay drops it: no token, no failure.
    const Bytes unusedRendezvous(16, 0x11);
    auto abandoned =
        std::make_shared<kit::RelayTransport>(h.threads.executor(), relay.url(), unusedRendezvous);
    auto servedAbandoned = spawn(h.threads.executor(), h.accepter->serve(abandoned, h.computerKeyData(),
                                                                         Bytes{}, h.authorizer(), h.actions));
    relay.to(kit::hexEncodedString(unusedRendezvous), {{"op", "close"}, {"code", 1000}});
    ASSERT_TRUE(finishesWithin(servedAbandoned));
    servedAbandoned.get();
    EXPECT_TRUE(h.failures().empty());

    // A waiting responder whose caller gives up (the responder is stopped) leaves the relay.
    const Bytes stoppedRendezvous(16, 0x22);
    auto stopped =
        std::make_shared<kit::RelayTransport>(h.threads.executor(), relay.url(), stoppedRendezvous);
    asio::cancellation_signal stop;
    auto servedStopped =
        asio::co_spawn(h.threads.executor(),
                       h.accepter->serve(stopped, h.computerKeyData(), Bytes{}, h.authorizer(), h.actions),
                       asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    relay.waitFor(kit::hexEncodedString(stoppedRendezvous), "first");
    asio::post(h.threads.executor(), [&stop] { stop.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(finishesWithin(servedStopped));
    servedStopped.get();
    relay.waitFor(kit::hexEncodedString(stoppedRendezvous), "closed");
    EXPECT_TRUE(h.failures().empty());

    auto responder = std::make_shared<kit::RelayTransport>(h.threads.executor(), relay.url(), rendezvous);
    auto served = spawn(h.threads.executor(), h.accepter->serve(responder, h.computerKeyData(), Bytes{},
                                                                h.authorizer(), h.actions));
    relay.waitFor(tokenText, "first");

    // While the responder waits, a silent local phone runs into the time limit: the waiting
    // responder, which began earlier, is not cut off and has told the observer nothing.
    auto silent = h.dial();
    ASSERT_TRUE(finishesWithin(silent.accepted));
    EXPECT_FALSE(silent.accepted.get());
    EXPECT_EQ(h.failures().size(), 1u);
    EXPECT_TRUE(kit_test::stillPending(served));

    // The phone comes through the relay: a session like a local one.
    auto phoneLink = std::make_shared<kit::RelayTransport>(h.threads.executor(), relay.url(), rendezvous);
    Phone relayed{phoneLink,
                  runSync(h.threads.executor(),
                          connectPhone(h.threads.executor(), phoneLink, phoneKey, h.computerKey.publicKey())),
                  -1};
    auto reply = h.exchange(relayed, Frame(ControlFrame(ControlFrame::Ping{99})));
    EXPECT_EQ(reply.as<ControlFrame>()->as<ControlFrame::Pong>()->nonce, 99u);
    ASSERT_EQ(h.active().size(), 1u);

    // The clock stands still: only the relay session took a token (the silent phone, which
    // never spoke, and the abandoned responder none), so nine more local sessions are admitted
    // and the tenth is refused.
    std::vector<Phone> locals;
    for (int i = 0; i < 9; ++i) locals.push_back(h.connectLocal(phoneKey));
    EXPECT_FALSE(h.attempt(phoneKey));

    // Another phone's session is not touched by terminate.
    h.clock->advance(0.5);
    const auto otherKey = h.pairedPhone();
    Phone other = h.connectLocal(otherKey);
    ASSERT_EQ(h.active().size(), 11u);

    runSync(h.threads.executor(), h.accepter->terminate(peerOf(phoneKey)));
    ASSERT_TRUE(finishesWithin(served));
    served.get();
    auto active = h.active();
    ASSERT_EQ(active.size(), 1u);
    EXPECT_EQ(active[0].peerID, peerOf(otherKey));
    EXPECT_THROW(runSync(h.threads.executor(), sendAndReceive(relayed.session, std::nullopt)),
                 kit::TransportError);
    for (const auto& local : locals) {
        EXPECT_THROW(runSync(h.threads.executor(), sendAndReceive(local.session, std::nullopt)),
                     kit::TransportError);
    }
    reply = h.exchange(other, Frame(ControlFrame(ControlFrame::Ping{3})));
    EXPECT_EQ(reply.as<ControlFrame>()->as<ControlFrame::Pong>()->nonce, 3u);
    // Every ended session left the agent's listeners and sinks.
    ASSERT_TRUE(waitUntil([&] { return h.agent.coordinator->listeners().size() == 1; }));
    ASSERT_TRUE(waitUntil([&] { return h.agent.brainBroadcast->sinkCount() == 1; }));
    EXPECT_EQ(h.failures().size(), 1u);
}

// A stop that comes as the handshake finishes (the session has just joined the agent's
// listeners) neither escapes serve nor leaves the session half made: everything the session's
// end undoes is undone.
TEST(SessionAccepterTest, AResponderStoppedAsItsSessionIsAdmittedUndoesTheSessionAndReturns) {
    Harness h;
    const auto phoneKey = h.pairedPhone();
    auto sockets = connectedSockets(h.threads.io());
    auto computerSide = std::make_shared<kit::TcpTransport>(std::move(sockets.accepted));
    auto phoneTransport = std::make_shared<kit::TcpTransport>(std::move(sockets.dialled));
    asio::cancellation_signal stop;
    std::dynamic_pointer_cast<LoggingCoordinator>(h.agent.coordinator)->afterAdd = [&stop] {
        stop.emit(asio::cancellation_type::terminal);
    };
    auto served = asio::co_spawn(
        h.threads.executor(),
        h.accepter->serve(computerSide, h.computerKeyData(), Bytes{}, h.authorizer(), h.actions),
        asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    auto phone = spawn(h.threads.executor(), connectPhone(h.threads.executor(), phoneTransport, phoneKey,
                                                          h.computerKey.publicKey()));
    ASSERT_TRUE(finishesWithin(phone));
    try {
        runSync(h.threads.executor(), h.accepter->terminate(peerOf(phoneKey)));
    } catch (...) {
        ADD_FAILURE() << "terminate failed";
    }

    ASSERT_TRUE(finishesWithin(served));
    EXPECT_NO_THROW(served.get());
    EXPECT_TRUE(h.active().empty());
    EXPECT_TRUE(h.agent.coordinator->listeners().empty());
    EXPECT_EQ(h.agent.brainBroadcast->sinkCount(), 0u);
    EXPECT_THAT(h.log->events(), testing::ElementsAre("releaseAll", "removeListener", "unregisterSink"));
    EXPECT_THROW(runSync(h.threads.executor(), receiveRecord(phoneTransport)), kit::TransportError);
}

// A stop while the phone is silent mid-handshake stops the time limit too; the connection is
// closed at once instead of waiting for a phone that may never speak.
TEST(SessionAccepterTest, AConnectionStoppedWhileItsPhoneIsSilentIsClosedAtOnce) {
    Harness h(600.0);  // far beyond the test's patience: only the stop can end it
    auto sockets = connectedSockets(h.threads.io());
    auto computerSide = std::make_shared<ReceiveSignallingTransport>(
        std::make_shared<kit::TcpTransport>(std::move(sockets.accepted)));
    auto receiving = computerSide->receiving();
    auto phoneTransport = std::make_shared<kit::TcpTransport>(std::move(sockets.dialled));
    asio::cancellation_signal stop;
    std::vector<kit::ResponderCandidate> candidates{{Bytes{}, h.authorizer()}};
    auto accepted = asio::co_spawn(
        h.threads.executor(),
        h.accepter->accept(computerSide, h.computerKeyData(), std::move(candidates), h.actions),
        asio::bind_cancellation_slot(stop.slot(), asio::use_future));
    ASSERT_TRUE(finishesWithin(receiving));
    asio::post(h.threads.executor(), [&stop] { stop.emit(asio::cancellation_type::terminal); });

    ASSERT_TRUE(finishesWithin(accepted)) << "the silent connection outlived its stop";
    EXPECT_FALSE(accepted.get());
    EXPECT_THROW(runSync(h.threads.executor(), receiveRecord(phoneTransport)), kit::TransportError);
    EXPECT_TRUE(h.active().empty());
    EXPECT_TRUE(h.agent.coordinator->listeners().empty());
}

}  // namespace
}  // namespace host
