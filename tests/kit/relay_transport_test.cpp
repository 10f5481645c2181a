/*
 * Exercises the relay transport against a test relay on the local machine, from parsing its URL to
 * the end of its connection. A transport is started once, announces its token as the first message
 * and then carries records as WebSocket messages until either side closes, after which its calls
 * fail with the closed error. The tests steer the relay with JSON commands and read back what it
 * logged under the token's hex text, so both ends of a connection can be checked. Coroutines run
 * on background threads while the test thread waits for their futures.
 */
#include "kit/relay_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/read.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/streambuf.hpp>

#include "tests/kit/loopback.h"
#include "tests/kit/test_relay.h"
#include "tests/support/temp_dir.h"

namespace {

namespace asio = boost::asio;
using kit::RelayEndpoint;
using kit::RelayTransport;
using kit::TransportError;
using Bytes = std::vector<std::uint8_t>;
using namespace kit_test;

// Byte i is seed + 7i modulo 256, so the default gives 3, 10, 17 and so on. As 7 is odd, all 256
// values occur before the sequence repeats, which makes a shifted or cut record visible.
Bytes pattern(std::size_t size, std::uint8_t seed = 3) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 7);
    return bytes;
}

std::string hex(const Bytes& bytes) {
    return kit::hexEncodedString(bytes);
}

// A 16-byte token whose first byte needs its leading zero.
const Bytes token{0x00, 0x0A, 0xFF, 0x10, 0x01, 0x23, 0x45, 0x67,
                  0x89, 0xAB, 0xCD, 0xEF, 0x7F, 0x80, 0x09, 0x90};
const std::string tokenText = "000aff100123456789abcdef7f800990";

// Gives each test its own relay, directory and threads. The order of the members matters: the
// relay uses the directory's path, and the threads, declared first, are destroyed last.
class RelayTransportTest : public ::testing::Test {
protected:
    IoThreads threads{2};
    test_support::TempDir dir;
    TestRelay relay{dir.path()};

    // Returns once start() has completed, so a test can send or receive at once. A failed start
    // throws here.
    std::shared_ptr<RelayTransport> started(const Bytes& rendezvous = token) {
        auto transport = std::make_shared<RelayTransport>(threads.executor(), relay.url(), rendezvous);
        runSync(threads.executor(), transport->start());
        return transport;
    }
};

TEST(HexEncodedString, GivesTwoLowerCaseDigitsPerByteHighHalfFirst) {
    EXPECT_EQ(kit::hexEncodedString(token), tokenText);
    EXPECT_EQ(kit::hexEncodedString(Bytes{}), "");
}

TEST(RelayEndpointParse, ReadsSchemeHostPortAndTarget) {
    struct Case {
        const char* url;
        bool tls;
        const char* host;
        const char* port;
        const char* hostHeader;
        const char* target;
    };
    // Only wss, in any letter case, turns TLS on; https counts as plain and gets port 80. The host
    // header repeats a port that the URL names and keeps the brackets of an IPv6 address, while
    // the host to connect to loses them. User name and fragment are dropped, and a query without a
    // path gets a leading slash.
    for (const Case& c : {
             Case{"wss://relay.example.com/ws", true, "relay.example.com", "443", "relay.example.com", "/ws"},
             Case{"ws://127.0.0.1:8080/ws?x=1#f", false, "127.0.0.1", "8080", "127.0.0.1:8080", "/ws?x=1"},
             Case{"WSS://relay.example.com", true, "relay.example.com", "443", "relay.example.com", "/"},
             Case{"https://relay.example.com/ws", false, "relay.example.com", "80", "relay.example.com",
                  "/ws"},
             Case{"ws://[::1]:9/ws", false, "::1", "9", "[::1]:9", "/ws"},
             Case{"ws://user@host?q", false, "host", "80", "host", "/?q"},
         }) {
        SCOPED_TRACE(c.url);
        const RelayEndpoint endpoint = RelayEndpoint::parse(c.url);
        EXPECT_EQ(endpoint.tls, c.tls);
        EXPECT_EQ(endpoint.host, c.host);
        EXPECT_EQ(endpoint.port, c.port);
        EXPECT_EQ(endpoint.hostHeader, c.hostHeader);
        EXPECT_EQ(endpoint.target, c.target);
    }
    // Refused are a missing host, a port outside 1 to 65535, a port that is empty or has trailing
    // letters, and a bracket that is never closed.
    for (const char* bad : {"ws:///ws", "ws://host:0/", "ws://host:65536/", "ws://host:8x/", "ws://[::1/",
                            "ws://host:/ws", ""}) {
        SCOPED_TRACE(bad);
        EXPECT_THROW(RelayEndpoint::parse(bad), std::invalid_argument);
    }
}

TEST_F(RelayTransportTest, TheTokenGoesFirstAsLowerCaseHexTextThenEachRecordAsOneBinaryMessage) {
    auto transport = started();
    runSync(threads.executor(), transport->send(Bytes{1, 2, 3}));
    // An empty record is still a message of its own and must not be swallowed.
    runSync(threads.executor(), transport->send(Bytes{}));
    runSync(threads.executor(), transport->send(pattern(65536)));

    const auto first = relay.waitFor(tokenText, "first").at(0);
    EXPECT_EQ(first.at("kind"), "text");
    // The payload is itself hex text, and the log codes it as hex once more: the token's first
    // digit 0 appears as 30, and its 32 digits as 64.
    EXPECT_EQ(first.at("hex"), hex(Bytes(tokenText.begin(), tokenText.end())));
    const auto messages = relay.waitFor(tokenText, "message", 3);
    ASSERT_EQ(messages.size(), 3u);
    for (const auto& message : messages) EXPECT_EQ(message.at("kind"), "binary");
    EXPECT_EQ(messages[0].at("hex"), "010203");
    EXPECT_EQ(messages[1].at("hex"), "");
    EXPECT_EQ(messages[2].at("hex"), hex(pattern(65536)));
}

TEST_F(RelayTransportTest, TextAndBinaryMessagesFromTheRelayAreRecordsUpToTheLimit) {
    auto transport = started();
    relay.to(tokenText, {{"op", "send"}, {"kind", "binary"}, {"hex", "0a0b"}});
    relay.to(tokenText, {{"op", "send"}, {"kind", "text"}, {"hex", hex(Bytes{'h', 'i'})}});
    relay.to(tokenText, {{"op", "send"}, {"kind", "binary"}, {"hex", ""}});
    // A size instead of hex makes the relay produce the payload itself, with the same bytes as
    // pattern() with its default seed.
    relay.to(tokenText, {{"op", "send"}, {"kind", "binary"}, {"size", 65536}});
    EXPECT_EQ(runSync(threads.executor(), transport->receive()), (Bytes{0x0A, 0x0B}));
    EXPECT_EQ(runSync(threads.executor(), transport->receive()), (Bytes{'h', 'i'}));
    // An empty message arrives as an empty record; it does not stand for the end of the
    // connection.
    EXPECT_TRUE(runSync(threads.executor(), transport->receive()).empty());
    const Bytes largest = runSync(threads.executor(), transport->receive());
    ASSERT_EQ(largest.size(), 65536u);
    for (std::size_t i = 0; i < largest.size(); ++i)
        ASSERT_EQ(largest[i], static_cast<std::uint8_t>(i * 7 + 3));
}

TEST_F(RelayTransportTest, ARecordAboveTheLimitIsRefusedAndNothingIsSent) {
    auto transport = started();
    // The refusal comes from the transport itself and names the actual size and the limit.
    EXPECT_EQ(failureOf<TransportError>(spawn(threads.executor(), transport->send(pattern(65537)))),
              TransportError::recordTooLarge(65537, 65536));
    // This send shows that the connection survived the refusal. Its record being the only one
    // logged shows that no part of the large one went out.
    runSync(threads.executor(), transport->send(Bytes{9}));
    const auto messages = relay.waitFor(tokenText, "message");
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0].at("hex"), "09");
}

TEST_F(RelayTransportTest, AnIncomingMessageAboveTheLimitFailsTheReceiveAndEndsTheConnection) {
    auto transport = started();
    relay.to(tokenText, {{"op", "send"}, {"kind", "binary"}, {"size", 65537}});
    const TransportError error = failureOf<TransportError>(spawn(threads.executor(), transport->receive()));
    EXPECT_EQ(error.kind(), TransportError::Kind::connectionFailed);
    EXPECT_FALSE(error.text().empty());
    // 1009 is the WebSocket close code for a message that is too big. The transport gives it to
    // the relay, so the connection is over for sending too.
    EXPECT_EQ(relay.waitFor(tokenText, "closed").at(0).at("code"), 1009);
    EXPECT_EQ(failureOf<TransportError>(spawn(threads.executor(), transport->send(Bytes{1}))), TransportError::closed());
}

TEST_F(RelayTransportTest, PingsAreAnsweredWithoutWakingTheReceiveEvenWhenNoneIsWaiting) {
    auto transport = started();
    // Nobody receives: the owner is busy with an earlier frame. The relay still gets its pong.
    relay.to(tokenText, {{"op", "ping"}});
    relay.to(tokenText, {{"op", "send"}, {"kind", "binary"}, {"hex", "01"}});
    // The record sent after the ping is the first thing received, so the ping was not handed out
    // as a record.
    EXPECT_EQ(runSync(threads.executor(), transport->receive()), Bytes{1});

    auto receiving = spawn(threads.executor(), transport->receive());
    relay.to(tokenText, {{"op", "ping"}});
    // A ping handed to the waiting receive would have completed it by now.
    EXPECT_TRUE(stillPending(receiving));
    relay.to(tokenText, {{"op", "send"}, {"kind", "binary"}, {"hex", "02"}});
    ASSERT_TRUE(finishesWithin(receiving));
    EXPECT_EQ(receiving.get(), Bytes{2});
}

TEST_F(RelayTransportTest, ACloseFromTheRelayEndsReceivingWithClosedAfterTheRecordsBeforeIt) {
    auto transport = started();
    relay.to(tokenText, {{"op", "send"}, {"kind", "binary"}, {"hex", "07"}});
    relay.waitFor(tokenText, "first");
    relay.command({{"op", "close"}, {"token", tokenText}, {"code", 1000}});
    // The connection has already ended before the first receive, so the record must have been kept
    // by the transport. It is delivered first, and the closed error follows.
    EXPECT_EQ(relay.waitFor(tokenText, "closed").at(0).at("code"), 1000);
    EXPECT_EQ(runSync(threads.executor(), transport->receive()), Bytes{7});
    EXPECT_EQ(failureOf<TransportError>(spawn(threads.executor(), transport->receive())), TransportError::closed());
    EXPECT_EQ(failureOf<TransportError>(spawn(threads.executor(), transport->send(Bytes{1}))), TransportError::closed());
}

TEST_F(RelayTransportTest, CloseSaysGoingAwayAndFailsWhatIsPending) {
    auto transport = started();
    auto receiving = spawn(threads.executor(), transport->receive());
    ASSERT_TRUE(stillPending(receiving));
    // close() is called from a thread that is not one of the executor's, and the join makes sure
    // the call has returned before the checks.
    std::thread([&] { transport->close(); }).join();
    EXPECT_EQ(failureOf<TransportError>(std::move(receiving)), TransportError::closed());
    // 1001 is the WebSocket code for an endpoint that is going away.
    EXPECT_EQ(relay.waitFor(tokenText, "closed").at(0).at("code"), 1001);

    transport->close();  // a second time does nothing
    EXPECT_EQ(failureOf<TransportError>(spawn(threads.executor(), transport->receive())), TransportError::closed());
    EXPECT_EQ(failureOf<TransportError>(spawn(threads.executor(), transport->send(Bytes{1}))), TransportError::closed());
    EXPECT_EQ(failureOf<TransportError>(spawn(threads.executor(), transport->start())), TransportError::closed());
    EXPECT_EQ(relay.waitFor(tokenText, "message", 0).size(), 0u);
}

TEST_F(RelayTransportTest, AnUnansweredCloseIsForcedAfterTheGracePeriod) {
    auto transport = started();
    // From here on the relay does not answer the close, so the closing handshake cannot finish by
    // itself.
    relay.to(tokenText, {{"op", "mute"}});
    // Taken before close(), so the measured time cannot come out shorter than the real wait.
    const auto closing = std::chrono::steady_clock::now();
    transport->close();
    // Whoever waits to connect again under the token is told only once the connection is dropped.
    std::promise<std::chrono::steady_clock::time_point> gone;
    // Registered after close() on purpose: the transport is still closing, so the callback has to
    // wait for the connection to be dropped.
    transport->whenGone([&] { gone.set_value(std::chrono::steady_clock::now()); });
    relay.waitFor(tokenText, "dropped");
    // Never before the grace period: the relay had its chance to answer.
    const auto grace = std::chrono::milliseconds(kit::relayCloseGraceMilliseconds - 50);
    EXPECT_GE(std::chrono::steady_clock::now() - closing, grace);
    auto goneAt = gone.get_future();
    // The 20 seconds only keep a missing callback from hanging the test; the lower bound is
    // checked on the time the callback recorded.
    ASSERT_EQ(goneAt.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_GE(goneAt.get() - closing, grace);
}

TEST_F(RelayTransportTest, ATransportIsGoneOnceTheRelayAnsweredItsCloseOrAtOnceWhenNeverStarted) {
    for (const bool start : {true, false}) {
        SCOPED_TRACE(start ? "started" : "never started");
        // The second round never connects, so it has no close to wait for, but it still counts as
        // gone only after close().
        auto transport = start ? started() : std::make_shared<RelayTransport>(threads.executor(), relay.url(), token);
        std::promise<void> gone;
        transport->whenGone([&] { gone.set_value(); });
        auto told = gone.get_future();
        EXPECT_EQ(told.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
            << "gone before it was closed";
        transport->close();
        EXPECT_EQ(told.wait_for(std::chrono::seconds(20)), std::future_status::ready);
        // A plain bool is enough because the callback runs inside whenGone() once the transport
        // has gone, so it is set before the next line reads it.
        bool again = false;
        transport->whenGone([&] { again = true; });
        EXPECT_TRUE(again) << "a transport that has gone says so at once";
    }
    // Only the started transport reached the relay, so the first close logged is its own.
    EXPECT_EQ(relay.waitFor(tokenText, "closed").at(0).at("code"), 1001);
}

TEST_F(RelayTransportTest, ReleasingATransportThatWasNotClosedDropsTheConnection) {
    // The test drops its only reference without calling close(). 1006 is the code a WebSocket
    // endpoint reports when the connection ended without a close message, so releasing a transport
    // is not an orderly goodbye.
    started().reset();
    EXPECT_EQ(relay.waitFor(tokenText, "closed").at(0).at("code"), 1006);
}

TEST_F(RelayTransportTest, ConcurrentSendersEachKeepTheirOrder) {
    auto transport = started();
    constexpr int senders = 4;
    constexpr int perSender = 20;
    std::vector<std::future<void>> sending;
    for (int s = 0; s < senders; ++s) {
        sending.push_back(
            spawn(threads.executor(), [](std::shared_ptr<RelayTransport> t, int s) -> asio::awaitable<void> {
                // The transport and the sender's number are parameters, not captures: they are
                // copied into the coroutine's frame, whereas the lambda object is gone as soon as
                // the coroutine has been spawned.
                for (int i = 0; i < perSender; ++i) {
                    // The byte holds both numbers: sender 2, record 5 gives 2 * 32 + 5 = 69.
                    // Record numbers stay below 32 and the highest value is 3 * 32 + 19 = 115, so
                    // it fits and can be split again. The length grows with the record number,
                    // from 100 to 1050.
                    co_await t->send(Bytes(100 + 50 * i, static_cast<std::uint8_t>(s * 32 + i)));
                }
            }(transport, s)));
    }
    // get() waits for the sender and rethrows what made it fail.
    for (auto& f : sending) f.get();
    const auto messages = relay.waitFor(tokenText, "message", senders * perSender);
    std::vector<int> next(senders, 0);
    for (const auto& message : messages) {
        const std::string text = message.at("hex");
        const int value = std::stoi(text.substr(0, 2), nullptr, 16);
        const int s = value / 32;
        const int i = value % 32;
        // Senders may interleave in any way, but the records of one sender must come in the order
        // 0, 1, 2 and so on.
        EXPECT_EQ(i, next[s]++);
        // Comparing length and content shows that no two records were mixed or joined, even with
        // four senders at work.
        EXPECT_EQ(text, hex(Bytes(100 + 50 * i, static_cast<std::uint8_t>(value))));
    }
}

TEST_F(RelayTransportTest, TwoTransportsWithTheSameTokenCarryRecordsBothWays) {
    auto computer = started();
    auto phone = started();
    runSync(threads.executor(), phone->send(Bytes{1, 1}));
    runSync(threads.executor(), computer->send(Bytes{2, 2}));
    // All sends finish before anybody receives, so the records wait for their reader, the largest
    // one included.
    runSync(threads.executor(), phone->send(pattern(65536, 9)));
    EXPECT_EQ(runSync(threads.executor(), computer->receive()), (Bytes{1, 1}));
    EXPECT_EQ(runSync(threads.executor(), computer->receive()), pattern(65536, 9));
    EXPECT_EQ(runSync(threads.executor(), phone->receive()), (Bytes{2, 2}));
    // One side leaving ends the other's session through the relay.
    computer->close();
    EXPECT_EQ(failureOf<TransportError>(spawn(threads.executor(), phone->receive())), TransportError::closed());
}

TEST_F(RelayTransportTest, StartFailsWhenTheRelayCannotBeReachedOrTheTransportIsSpent) {
    // Nobody listens.
    tcp::endpoint nobody;
    {
        // Binding and then closing an acceptor at the end of the block yields a port number that
        // was just free, so connecting to it is refused.
        auto acceptor = loopbackAcceptor(threads.io());
        nobody = acceptor.local_endpoint();
    }
    RelayTransport unreachable(threads.executor(), "ws://127.0.0.1:" + std::to_string(nobody.port()) + "/ws",
                               token);
    EXPECT_EQ(failureOf<TransportError>(spawn(threads.executor(), unreachable.start())),
              TransportError::connectionFailed("Connection refused"));
    // A failed start spends the transport.
    EXPECT_EQ(failureOf<TransportError>(spawn(threads.executor(), unreachable.start())), TransportError::closed());

    // A URL that cannot be parsed does not make the constructor throw. It surfaces from start() as
    // a failed connection carrying the parser's sentence, so callers have one place to handle
    // both.
    RelayTransport unreadable(threads.executor(), "ws://:80/ws", token);
    const TransportError error = failureOf<TransportError>(spawn(threads.executor(), unreadable.start()));
    EXPECT_EQ(error.kind(), TransportError::Kind::connectionFailed);
    EXPECT_EQ(error.text(), "The relay URL \"ws://:80/ws\" names no host.");

    // A successful start uses the transport up as well: a second start() is refused.
    auto transport = started();
    EXPECT_EQ(failureOf<TransportError>(spawn(threads.executor(), transport->start())), TransportError::closed());
}

TEST_F(RelayTransportTest, CloseBeforeReadyFailsTheStartAndSendsNoCloseMessage) {
    // A server that takes the connection and never answers the WebSocket upgrade.
    auto acceptor = loopbackAcceptor(threads.io());
    RelayTransport transport(threads.executor(),
                             "ws://127.0.0.1:" + std::to_string(acceptor.local_endpoint().port()), token);
    auto starting = spawn(threads.executor(), transport.start());
    tcp::socket silent = acceptor.accept();
    asio::streambuf request;
    // The blank line ends the upgrade request, so from here the start is waiting for a response
    // that never comes.
    asio::read_until(silent, request, "\r\n\r\n");
    const std::size_t requestSize = request.size();
    ASSERT_TRUE(stillPending(starting));

    transport.close();
    EXPECT_EQ(failureOf<TransportError>(std::move(starting)), TransportError::closed());
    boost::system::error_code error;
    // Reads until the other side ends the stream and appends to the same buffer, so a close
    // message sent before the upgrade was complete would make the buffer grow.
    asio::read(silent, request, asio::transfer_all(), error);
    EXPECT_EQ(error, asio::error::eof);
    EXPECT_EQ(request.size(), requestSize) << "nothing follows the upgrade request";
}

// Runs the relay behind TLS with certificates made for the test. The relay is optional because it
// can be built only after SetUp() has written the certificates, and it stays empty when the test
// is skipped.
class TlsRelayTransportTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!test_support::haveProgram("openssl")) GTEST_SKIP() << "openssl is not installed";
        certificates = makeTestCertificates(dir.path());
        relay.emplace(dir.path(), TestRelay::Tls{certificates.serverCertificate, certificates.serverKey});
    }
    // Runs even when an assertion ends the test early, so the variable does not leak into later
    // tests of the same process.
    void TearDown() override { unsetenv("SSL_CERT_FILE"); }

    IoThreads threads{2};
    test_support::TempDir dir;
    TestCertificates certificates;
    std::optional<TestRelay> relay;
};

TEST_F(TlsRelayTransportTest, WssConnectsWithTlsAndChecksTheRelaysCertificateAndName) {
    struct Case {
        const char* name;
        std::string scheme;
        std::string host;
        bool trustTestCa;
        bool connects;
    };
    // One case connects and three fail, each for a single reason. The second reaches the same
    // relay by its address, which the certificate does not name, so trusting the authority alone
    // is not enough.
    for (const Case& c : {Case{"trusted, right name", "wss", "localhost", true, true},
                          Case{"trusted, name not in the certificate", "wss", "127.0.0.1", true, false},
                          Case{"certificate from an unknown authority", "wss", "localhost", false, false},
                          Case{"plain WebSocket to a TLS relay", "ws", "localhost", true, false}}) {
        SCOPED_TRACE(c.name);
        const auto trusted = c.trustTestCa ? certificates.caCertificate : certificates.otherCaCertificate;
        // OpenSSL takes its default trusted certificates from this variable, so it is set before
        // the transport is created. The untrusted case points to another authority's certificate
        // instead of an empty list.
        setenv("SSL_CERT_FILE", trusted.c_str(), 1);
        const Bytes rendezvous = token;
        auto transport =
            std::make_shared<RelayTransport>(threads.executor(), relay->url(c.scheme, c.host), rendezvous);
        auto starting = spawn(threads.executor(), transport->start());
        if (!c.connects) {
            const TransportError error = failureOf<TransportError>(std::move(starting));
            EXPECT_EQ(error.kind(), TransportError::Kind::connectionFailed) << error.what();
            continue;
        }
        ASSERT_TRUE(finishesWithin(starting));
        starting.get();
        const std::string text = kit::hexEncodedString(rendezvous);
        runSync(threads.executor(), transport->send(Bytes{4, 2}));
        EXPECT_EQ(relay->waitFor(text, "message").at(0).at("hex"), "0402");
        relay->to(text, {{"op", "send"}, {"kind", "binary"}, {"hex", "2a"}});
        EXPECT_EQ(runSync(threads.executor(), transport->receive()), Bytes{42});
        transport->close();
        // As only one case connects, the first close logged under the token belongs to it.
        EXPECT_EQ(relay->waitFor(text, "closed").at(0).at("code"), 1001);
    }
}

}  // namespace
