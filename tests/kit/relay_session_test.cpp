// The peer link end to end through a real relay: two relay transports, the Noise IK handshake
// between them, then a secure session on each.

#include <gtest/gtest.h>

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include "kit/handshake_runner.h"
#include "kit/noise_handshake.h"
#include "kit/relay_transport.h"
#include "kit/secure_channel.h"
#include "kit/secure_session.h"
#include "tests/kit/loopback.h"
#include "tests/kit/test_relay.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using kit::AEADChannel;
using kit::Bytes;
using kit::ControlFrame;
using kit::Frame;
using kit::PeerID;
using kit::RelayTransport;
using kit::SecureSession;
using kit::SessionKeys;
using kit::TransportError;
using kit::VideoChunk;
using kit::X25519Bytes;
using kit::X25519PrivateKey;
using namespace kit_test;

// The session is taken by value, so the coroutine's frame shares ownership and the session
// outlives the wait for its frame.
asio::awaitable<std::optional<Frame>> receiveOne(std::shared_ptr<SecureSession> session) {
    co_return co_await session->receiveFrame();
}

TEST(RelaySession, TwoRelayTransportsCompleteTheHandshakeAndExchangeSessionFrames) {
    IoThreads threads{2};
    test_support::TempDir dir;
    // The relay works in the directory, so it is declared after it and destroyed before it.
    TestRelay relay{dir.path()};
    const auto executor = threads.executor();

    const Bytes rendezvous{0x0F, 0x1E, 0x2D, 0x3C, 0x4B, 0x5A, 0x69, 0x78,
                           0x87, 0x96, 0xA5, 0xB4, 0xC3, 0xD2, 0xE1, 0xF0};
    // The relay's log is looked up by the token's hex text. Both transports present the same
    // token, which is how the relay joins them and why their messages appear under one key.
    const std::string tokenText = kit::hexEncodedString(rendezvous);
    auto computerLink = std::make_shared<RelayTransport>(executor, relay.url(), rendezvous);
    auto phoneLink = std::make_shared<RelayTransport>(executor, relay.url(), rendezvous);
    runSync(executor, computerLink->start());
    runSync(executor, phoneLink->start());

    const X25519PrivateKey computerKey = X25519PrivateKey::generate();
    const X25519PrivateKey phoneKey = X25519PrivateKey::generate();
    const PeerID phoneID = PeerID::fromPublicKey(phoneKey.publicKey().raw());
    kit::NoisePatternHandshake handshake;
    // Both roles must run at the same time, since each waits for a message from the other; running
    // one to its end first would never return. The responder accepts a peer by comparing its ID
    // with the one derived from the phone's public key.
    auto responding =
        spawn(executor, handshake.performResponder(
                            *computerLink, computerKey, Bytes{},
                            [phoneID](const PeerID& peer, const X25519Bytes&) { return peer == phoneID; }));
    auto initiating =
        spawn(executor, handshake.performInitiator(*phoneLink, phoneKey, computerKey.publicKey(), Bytes{}));
    // Waiting with a limit before calling get() turns a stuck handshake into a failed test instead
    // of a hang.
    ASSERT_TRUE(finishesWithin(responding));
    ASSERT_TRUE(finishesWithin(initiating));
    const SessionKeys computerKeys = responding.get();
    const SessionKeys phoneKeys = initiating.get();
    EXPECT_EQ(computerKeys.peerID, phoneID);

    // The two handshake messages crossed the relay as one binary message each.
    const auto handshakeMessages = relay.waitFor(tokenText, "message", 2);
    // The log holds payloads as hex, two digits per byte, hence the factor 2 in this and the later
    // size checks.
    EXPECT_EQ(handshakeMessages[0].at("hex").get<std::string>().size(), 2 * kit::noiseMessage1Size);
    EXPECT_EQ(handshakeMessages[1].at("hex").get<std::string>().size(), 2 * kit::noiseMessage2Size);

    auto computer =
        SecureSession::create(executor, computerLink, std::make_unique<AEADChannel>(computerKeys));
    auto phone = SecureSession::create(executor, phoneLink, std::make_unique<AEADChannel>(phoneKeys));

    // One frame each way shows that the sending keys of either side match the receiving keys of
    // the other.
    runSync(executor, phone->send(ControlFrame::Ping{7}));
    EXPECT_EQ(runSync(executor, receiveOne(computer)), Frame(ControlFrame::Ping{7}));
    runSync(executor, computer->send(ControlFrame::Pong{7}));
    EXPECT_EQ(runSync(executor, receiveOne(phone)), Frame(ControlFrame::Pong{7}));

    // The largest frame fills one whole relay message once sealed.
    const Frame largest =
        VideoChunk(1, 0, 1, true, 1600, 900,
                   Bytes(kit::FrameCodec::maxPayloadSize - kit::FrameCodec::videoChunkHeaderSize, 0x5A));
    runSync(executor, computer->send(largest));
    EXPECT_EQ(runSync(executor, receiveOne(phone)), largest);
    // Two handshake messages, the ping, the pong and this frame make five, so the large one is at
    // index 4.
    const auto messages = relay.waitFor(tokenText, "message", 5);
    EXPECT_EQ(messages[4].at("hex").get<std::string>().size(), 2 * kit::maxTransportRecordSize);

    // The computer ends the session: the phone's read loop reports it once and returns.
    std::mutex lock;
    // The error handler runs on one of the executor's threads, so the list it fills is guarded by
    // a mutex and is read here after the read loop has finished.
    std::vector<std::exception_ptr> errors;
    auto reading = spawn(executor, phone->run([](Frame) -> asio::awaitable<void> { co_return; },
                                              [&](std::exception_ptr error) -> asio::awaitable<void> {
                                                  std::lock_guard guard(lock);
                                                  errors.push_back(error);
                                                  co_return;
                                              }));
    // The loop is already started when the other end closes, and the phone's own session is never
    // closed here, so the error it reports comes from the relay ending the connection.
    computer->close();
    ASSERT_TRUE(finishesWithin(reading));
    reading.get();
    ASSERT_EQ(errors.size(), 1u);
    try {
        // An exception of another type is not caught below and so fails the test.
        std::rethrow_exception(errors[0]);
    } catch (const TransportError& error) {
        EXPECT_EQ(error, TransportError::closed());
    }
}

}  // namespace
