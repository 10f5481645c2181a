/*
 * Tests a session that sends and receives encrypted frames, over real loopback connections and a
 * pool of four threads. A frame is encoded, sealed and sent as one record; the read loop receives
 * a record, opens and decodes it, then awaits a handler with the frame or with the error. The
 * computer's end is a session throughout, while the phone's end may be a bare transport and
 * channel with which a test builds bad records. Tests run coroutines on the pool and wait for
 * their futures, and what the handlers saw is shared with the test thread under a mutex.
 */
#include "kit/secure_session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "kit/codec_error.h"
#include "kit/crypto_error.h"
#include "tests/kit/loopback.h"

namespace {

namespace asio = boost::asio;
using kit::AEADChannel;
using kit::Bytes;
using kit::CodecError;
using kit::ControlFrame;
using kit::CryptoError;
using kit::Frame;
using kit::FrameCodec;
using kit::PeerID;
using kit::SecureSession;
using kit::SessionKeys;
using kit::TransportError;
using namespace kit_test;

// The nonce serves as a label, so a test can tell which ping arrived.
Frame ping(std::uint32_t nonce) {
    return ControlFrame::Ping{nonce};
}

// A frame of another kind, or another control message, throws instead of yielding a number, so a
// wrong frame cannot pass for a ping.
std::uint32_t pingNonce(const Frame& frame) {
    const auto* control = frame.as<ControlFrame>();
    if (!control) throw std::runtime_error("not a control frame");
    return std::get<ControlFrame::Ping>(control->message).nonce;
}

// Big-endian, as in the channel's records; at() throws if the record has fewer than eight bytes.
std::uint64_t counterOf(const Bytes& record) {
    std::uint64_t counter = 0;
    for (int i = 0; i < 8; ++i) counter = (counter << 8) | record.at(i);
    return counter;
}

// One sender: its pings one after another, each awaited before the next.
asio::awaitable<void> sendPings(std::shared_ptr<SecureSession> session, int sender, int count) {
    // The nonce is sender * 1000 + index, so the fifth ping of sender 3 is 3004. Senders stay
    // distinguishable only while count is at most 1000.
    for (int i = 0; i < count; ++i)
        co_await session->send(ping(static_cast<std::uint32_t>(sender * 1000 + i)));
}

// What a read loop saw, in order, and whether it has returned.
struct Observed {
    // Guards both vectors: handlers append on pool threads while the test thread reads.
    std::mutex lock;
    std::vector<Frame> frames;
    std::vector<std::exception_ptr> errors;

    // The handler keeps a pointer to this object, which must therefore outlive the loop it is
    // given to. The lock is released without any suspension in between, so the thread that took it
    // also frees it.
    SecureSession::FrameHandler onFrame() {
        return [this](Frame frame) -> asio::awaitable<void> {
            std::lock_guard guard(lock);
            frames.push_back(std::move(frame));
            co_return;
        };
    }
    SecureSession::ErrorHandler onError() {
        return [this](std::exception_ptr error) -> asio::awaitable<void> {
            std::lock_guard guard(lock);
            errors.push_back(error);
            co_return;
        };
    }
    std::size_t frameCount() {
        std::lock_guard guard(lock);
        return frames.size();
    }
};

// receiveFrame() as something a test can wait for: co_spawn needs a value it can default.
asio::awaitable<std::optional<Frame>> receiveOne(std::shared_ptr<SecureSession> session) {
    // On return the optional holds a frame, so callers may dereference it; a failure comes out as
    // an exception instead.
    co_return co_await session->receiveFrame();
}

// Gives back a copy of the stored error if it has the wanted type. Another standard exception is
// turned into a runtime_error carrying its text, so the test report shows what really happened.
// The pointer must not be null.
template <typename Error>
Error errorAs(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const Error& e) {
        return e;
    } catch (const std::exception& other) {
        throw std::runtime_error(std::string("another error: ") + other.what());
    }
}

// The computer's session on one end of a loopback connection; the phone's end is either a
// second session or a bare transport with its own channel, to send records a session never
// would.
class SecureSessionLink : public ::testing::Test {
protected:
    // Members are built in this order and destroyed in reverse: the connection needs the pool's
    // context, and the session needs the connection and the keys.
    IoThreads threads{4};
    TransportPair link = connectedTransports(threads.io());
    KeyPair keys = mirroredKeys();
    std::shared_ptr<SecureSession> computer = SecureSession::create(
        threads.executor(), link.accepted, std::make_unique<AEADChannel>(keys.computer));
    // This channel and the one inside phoneSession() start from the same keys with separate
    // counters. A test uses one or the other, since using both would seal two records under the
    // same counter.
    AEADChannel phoneChannel{keys.phone};

    std::shared_ptr<SecureSession> phoneSession() {
        return SecureSession::create(threads.executor(), link.dialled,
                                     std::make_unique<AEADChannel>(keys.phone));
    }
    // Waits for the send to finish, so records reach the connection in the order of the calls.
    void phoneSends(const Bytes& record) { runSync(threads.executor(), link.dialled->send(record)); }
    Bytes phoneReceives() { return runSync(threads.executor(), link.dialled->receive()); }
    // Takes the next counter at the moment of sealing, whether or not the record is sent, so the
    // order of calls here fixes the numbers.
    Bytes sealed(const Frame& frame) { return phoneChannel.seal(FrameCodec().encode(frame)); }
};

TEST_F(SecureSessionLink, ManyConcurrentSendersAllArriveInOrderAtThePeer) {
    constexpr int senders = 16;
    constexpr int perSender = 150;
    auto phone = phoneSession();
    Observed seen;
    auto reading = spawn(threads.executor(), phone->run(seen.onFrame(), seen.onError()));

    // Each sender awaits its own sends one after another, from its own strand, all at once.
    std::vector<std::future<void>> sending;
    for (int s = 0; s < senders; ++s) {
        // A strand of its own lets each sender run on a different pool thread, so the sends really
        // compete inside the session.
        sending.push_back(spawn(asio::make_strand(threads.executor()), sendPings(computer, s, perSender)));
    }
    for (auto& f : sending) {
        ASSERT_TRUE(finishesWithin(f));
        f.get();
    }
    // The last frame of all: once it is there, everything sent before it is too.
    runSync(threads.executor(), computer->send(ping(999'999)));
    // A finished send does not mean that the phone has handled the frame, so this polls for up to
    // 2000 * 10 ms, or 20 seconds. Running out of time is caught by the size check below, which
    // expects 16 * 150 + 1 = 2401 frames.
    for (int i = 0; i < 2000 && seen.frameCount() < senders * perSender + 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    phone->close();
    ASSERT_TRUE(finishesWithin(reading));

    std::lock_guard guard(seen.lock);
    ASSERT_EQ(seen.frames.size(), std::size_t{senders * perSender + 1});
    ASSERT_EQ(seen.errors.size(), 1u) << "only the final close: no record was refused as out of order";
    // Holds the next index due from each sender, starting at 0. Nonce 3004 belongs to sender 3 and
    // must find 4 there; senders may interleave freely. The final ping is left out of the loop
    // because it follows a different numbering.
    std::map<int, int> next;
    for (std::size_t k = 0; k + 1 < seen.frames.size(); ++k) {
        const auto nonce = static_cast<int>(pingNonce(seen.frames[k]));
        EXPECT_EQ(nonce % 1000, next[nonce / 1000]++) << "sender " << nonce / 1000 << " out of order";
    }
    EXPECT_EQ(pingNonce(seen.frames.back()), 999'999u);
}

TEST_F(SecureSessionLink, AFrameTheCodecRefusesUsesNoCounter) {
    // The data alone reaches the payload limit, so the chunk's other fields push the encoded frame
    // over it.
    kit::VideoChunk tooLong(1, 0, 1, true, 10, 10, Bytes(FrameCodec::maxPayloadSize, 0));
    const auto refused = failureOf<CodecError>(spawn(threads.executor(), computer->send(tooLong)));
    EXPECT_EQ(refused.kind(), CodecError::Kind::overlongLength);

    runSync(threads.executor(), computer->send(ping(1)));
    const Bytes record = phoneReceives();
    // Encoding comes before sealing, so the refused frame never took a number. Had it done so,
    // this record would carry 1 and the phone would see a gap.
    EXPECT_EQ(counterOf(record), 0u);
    EXPECT_EQ(pingNonce(FrameCodec().decode(phoneChannel.open(record))), 1u);
}

TEST_F(SecureSessionLink, ReplayedForgedAndUndecodableRecordsAreSkippedAndTheLoopGoesOn) {
    Observed seen;
    auto reading = spawn(threads.executor(), computer->run(seen.onFrame(), seen.onError()));

    // Sealing order matches sending order: counters 0, 1 for the forged record, 2 for the garbage
    // and 3 for the last ping. Otherwise a valid record could be refused as a replay.
    const Bytes first = sealed(ping(1));
    Bytes forged = sealed(ping(2));
    // Byte 10 lies past the eight counter bytes, so the counter stays valid and only
    // authentication fails.
    forged[10] ^= 0x01;
    // The hex escape ends at the space, so the first byte is 9, which the codec reports as an
    // unsupported version.
    const std::string garbage = "\x09 not a frame";
    phoneSends(first);
    phoneSends(first);                                                     // replayed
    phoneSends(forged);                                                    // fails authentication
    phoneSends(phoneChannel.seal(Bytes(garbage.begin(), garbage.end())));  // opens, does not decode
    phoneSends(Bytes(5, 0));                                               // too short to be a record
    phoneSends(sealed(ping(3)));
    link.dialled->close();  // the phone leaves: the loop's transport fails

    ASSERT_TRUE(finishesWithin(reading));
    reading.get();  // the loop never throws
    std::lock_guard guard(seen.lock);
    ASSERT_EQ(seen.frames.size(), 2u);
    EXPECT_EQ(pingNonce(seen.frames[0]), 1u);
    EXPECT_EQ(pingNonce(seen.frames[1]), 3u);
    // Four skipped records and then the closed transport, in the order they arrived. Only the last
    // of these ends the loop.
    ASSERT_EQ(seen.errors.size(), 5u);
    EXPECT_EQ(errorAs<CryptoError>(seen.errors[0]), CryptoError::replayDetected(0));
    EXPECT_EQ(errorAs<CryptoError>(seen.errors[1]), CryptoError::authenticationFailed());
    EXPECT_EQ(errorAs<CodecError>(seen.errors[2]).kind(), CodecError::Kind::unsupportedVersion);
    EXPECT_EQ(errorAs<CryptoError>(seen.errors[3]), CryptoError::malformedRecord());
    EXPECT_EQ(errorAs<TransportError>(seen.errors[4]), TransportError::closed());
}

TEST_F(SecureSessionLink, ReceiveFrameThrowsEachFailureAsItComes) {
    const Bytes first = sealed(ping(7));
    phoneSends(first);
    phoneSends(first);
    EXPECT_EQ(pingNonce(*runSync(threads.executor(), receiveOne(computer))), 7u);
    // The second copy fails alone and the session stays usable: the next call gets as far as the
    // transport and reports its closing.
    EXPECT_EQ(failureOf<CryptoError>(spawn(threads.executor(), receiveOne(computer))),
              CryptoError::replayDetected(0));
    link.dialled->close();
    EXPECT_EQ(failureOf<TransportError>(spawn(threads.executor(), receiveOne(computer))),
              TransportError::closed());
}

TEST_F(SecureSessionLink, RepliesSentFromTheFrameHandlerReachThePeer) {
    // The loop does not hold the session while a handler runs, so a handler may answer.
    auto session = computer;
    auto onFrame = [session](Frame frame) -> asio::awaitable<void> {
        co_await session->send(ControlFrame::Pong{pingNonce(frame)});
    };
    Observed seen;
    auto reading = spawn(threads.executor(), computer->run(onFrame, seen.onError()));
    // The reply is awaited before the next ping goes out, so each round depends on the handler
    // having sent while the loop was still running.
    for (std::uint32_t nonce : {5u, 6u}) {
        phoneSends(sealed(ping(nonce)));
        const Frame reply = FrameCodec().decode(phoneChannel.open(phoneReceives()));
        EXPECT_EQ(std::get<ControlFrame::Pong>(reply.as<ControlFrame>()->message).nonce, nonce);
    }
    computer->close();
    ASSERT_TRUE(finishesWithin(reading));
}

TEST_F(SecureSessionLink, CloseEndsTheWaitingLoopWithOneErrorAndFailsEveryPendingSend) {
    Observed seen;
    auto reading = spawn(threads.executor(), computer->run(seen.onFrame(), seen.onError()));
    // Gives the loop time to reach its receive, so that close() meets a waiting reader.
    ASSERT_TRUE(stillPending(reading));

    // Fill the connection so that sends queue up behind one that the transport cannot finish:
    // the phone reads nothing.
    std::vector<std::future<void>> sending;
    kit::VideoChunk chunk(1, 0, 1, true, 10, 10, Bytes(60'000, 0x55));
    // 400 chunks of 60,000 bytes are about 24 MB, meant to be more than the kernel will buffer.
    for (int i = 0; i < 400; ++i) sending.push_back(spawn(threads.executor(), computer->send(chunk)));

    // Closes from a thread outside the pool, and joins it so that the second call comes strictly
    // after the first.
    std::thread([&] { computer->close(); }).join();
    computer->close();  // twice does no harm

    ASSERT_TRUE(finishesWithin(reading));
    reading.get();
    {
        std::lock_guard guard(seen.lock);
        ASSERT_EQ(seen.errors.size(), 1u);
        EXPECT_EQ(errorAs<TransportError>(seen.errors[0]), TransportError::closed());
        EXPECT_TRUE(seen.frames.empty());
    }
    int failed = 0;
    for (auto& f : sending) {
        ASSERT_TRUE(finishesWithin(f)) << "a send was left pending after close()";
        // Sends that fitted into the buffers may succeed. The others have to fail with closed, and
        // the count below makes sure that at least one was really waiting.
        try {
            f.get();
        } catch (const TransportError& error) {
            EXPECT_EQ(error, TransportError::closed());
            ++failed;
        }
    }
    EXPECT_GT(failed, 0) << "the kernel buffers took every send before close()";
    EXPECT_EQ(failureOf<TransportError>(spawn(threads.executor(), computer->send(ping(1)))),
              TransportError::closed());
}

TEST_F(SecureSessionLink, ALoopStartedByACancelledCoroutineReturnsWithoutReceiving) {
    // Sent before the loop starts, so a loop that did receive would have a record to take, and the
    // last check would then not find it.
    phoneSends(sealed(ping(1)));
    Observed seen;
    asio::cancellation_signal cancel;
    auto started = std::make_shared<std::promise<void>>();
    auto waitingToStart = started->get_future();
    auto session = computer;
    // The coroutine reads its captures through this closure, so the closure is a named variable
    // that lives until the coroutine has finished.
    auto caller = [&seen, session, started]() -> asio::awaitable<void> {
        asio::steady_timer timer(co_await asio::this_coro::executor, std::chrono::hours(1));
        started->set_value();
        boost::system::error_code ignored;
        // The timer would run for an hour, so only the cancellation ends the wait. Redirecting the
        // error lets the coroutine carry on instead of throwing here.
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        // A caller that looks at its cancellation itself rather than failing its next await.
        co_await asio::this_coro::throw_if_cancelled(false);
        // The cancellation was delivered before this call and no further signal will come. The
        // loop is expected to notice the state it inherits and return without calling either
        // handler.
        co_await session->run(seen.onFrame(), seen.onError());
    };
    auto strand = asio::make_strand(threads.executor());
    auto running =
        asio::co_spawn(strand, caller(), asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(finishesWithin(waitingToStart));
    // Posting to the strand makes the signal fire only after the coroutine has suspended on its
    // timer, since the coroutine occupies the strand from set_value() until then. It also keeps
    // the signal from being used on two threads at once.
    asio::post(strand, [&] { cancel.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(finishesWithin(running));
    running.get();
    std::lock_guard guard(seen.lock);
    EXPECT_TRUE(seen.frames.empty());
    EXPECT_TRUE(seen.errors.empty());
    // The record is still there for the next reader.
    EXPECT_EQ(pingNonce(*runSync(threads.executor(), receiveOne(computer))), 1u);
}

TEST_F(SecureSessionLink, KnowsItsPeerFromTheChannel) {
    // The ID comes from the keys that the channel was built with.
    EXPECT_EQ(computer->peerID(), keys.computer.peerID);
}

}  // namespace
