// Relay responder loops against transports that stay open until closed: one connection per
// relay URL and token at a time, replacement, stopping, and the continue test.

#include "app/host/relay_reachability.h"
#include "app/host/fake_action_performer.h"
#include "app/host/fake_agent_services.h"
#include "app/host/fake_deadline_scheduler.h"
#include "app/host/fake_input_translator.h"
#include "app/host/fake_session_accepting.h"
#include "app/host/host_model_links.h"
#include "kit/fake_wall_clock.h"
#include "kit/relay_transport.h"
#include "platform/fake/fake_screen_capturer.h"
#include "platform/fake/fake_video_encoder.h"
#include "tests/kit/loopback.h"
#include "tests/kit/test_relay.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/thread_pool.hpp>

#include <thread>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using test_support::waitUntil;

// Counts the relay connections the loops open, per token, and the most ever open at once.
class Connections {
public:
    void opened(const kit::Bytes& token, std::shared_ptr<kit::Transport> transport) {
        std::lock_guard guard(lock_);
        open_[token].push_back(std::move(transport));
        ++made_;
        std::size_t total = 0;
        for (const auto& [t, list] : open_) {
            maxPerToken_ = std::max(maxPerToken_, list.size());
            total += list.size();
        }
        maxTotal_ = std::max(maxTotal_, total);
        changed_.notify_all();
    }
    void closed(const kit::Transport* transport) {
        std::lock_guard guard(lock_);
        for (auto& [token, list] : open_) {
            std::erase_if(list, [&](const auto& t) { return t.get() == transport; });
        }
        changed_.notify_all();
    }
    // A closed connection the relay has not yet seen go: it counts as open until letGo().
    void lingering(const kit::Bytes& token, std::function<void()> gone) {
        std::lock_guard guard(lock_);
        lingering_[token].push_back(std::move(gone));
    }
    // The relay sees the token's closed connections go.
    void letGo(const kit::Bytes& token) {
        std::vector<std::function<void()>> going;
        {
            std::lock_guard guard(lock_);
            going.swap(lingering_[token]);
        }
        for (auto& gone : going) gone();
    }
    // Closes (ends the "session" of) every open connection of the token.
    void closeAll(const kit::Bytes& token) {
        std::vector<std::shared_ptr<kit::Transport>> list;
        {
            std::lock_guard guard(lock_);
            list = open_[token];
        }
        for (const auto& transport : list) transport->close();
    }
    bool waitUntil(const std::function<bool()>& condition) {
        std::unique_lock guard(lock_);
        return changed_.wait_for(guard, 20s, condition);
    }
    std::size_t openFor(const kit::Bytes& token) { return open_[token].size(); }  // with the lock held
    int made() const { return made_; }
    std::size_t maxPerToken() const { return maxPerToken_; }
    std::size_t maxTotal() const { return maxTotal_; }
    std::mutex lock_;

private:
    std::condition_variable changed_;
    std::map<kit::Bytes, std::vector<std::shared_ptr<kit::Transport>>> open_;
    std::map<kit::Bytes, std::vector<std::function<void()>>> lingering_;
    int made_ = 0;
    std::size_t maxPerToken_ = 0;
    std::size_t maxTotal_ = 0;
};

// A relay connection that starts at once and then hears nothing until it is closed. One that
// lingers stays at the relay after its close until the test lets it go, as a close message
// waits for the relay's answer.
class QuietTransport final : public kit::Transport, public std::enable_shared_from_this<QuietTransport> {
public:
    QuietTransport(asio::any_io_executor executor, Connections& connections, kit::Bytes token,
                   bool lingers = false)
        : wait_(executor), connections_(connections), token_(std::move(token)), lingers_(lingers) {}
    asio::awaitable<void> start() override {
        connections_.opened(token_, shared_from_this());
        co_return;
    }
    asio::awaitable<void> send(std::span<const std::uint8_t>) override { co_return; }
    asio::awaitable<std::vector<std::uint8_t>> receive() override {
        // Looks again every few milliseconds, so a close() at any moment is seen.
        while (!closed_) {
            wait_.expires_after(2ms);
            boost::system::error_code ignored;
            co_await wait_.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        }
        throw kit::TransportError::closed();
    }
    void close() noexcept override {
        if (closed_.exchange(true)) return;
        if (!lingers_) {
            connections_.closed(this);
            return;
        }
        connections_.lingering(token_, [this, self = shared_from_this()] {
            std::vector<std::function<void()>> watchers;
            {
                std::lock_guard guard(lock_);
                gone_ = true;
                watchers.swap(watchers_);
            }
            connections_.closed(this);
            for (auto& gone : watchers) gone();
        });
    }
    void whenGone(std::function<void()> gone) override {
        {
            std::lock_guard guard(lock_);
            if (lingers_ && !gone_) {
                watchers_.push_back(std::move(gone));
                return;
            }
        }
        gone();
    }

private:
    asio::steady_timer wait_;
    Connections& connections_;
    kit::Bytes token_;
    const bool lingers_;
    std::atomic<bool> closed_ = false;
    std::mutex lock_;
    bool gone_ = false;
    std::vector<std::function<void()>> watchers_;
};

class RelayLoops : public ::testing::Test {
protected:
    RelayLoops()
        : accepter_(std::make_shared<host::FakeSessionAccepter>()),
          reachability_(io_.executor(), accepter_, 5ms, [this](const std::string&, const kit::Bytes& token) {
              return std::make_shared<QuietTransport>(io_.executor(), connections_, token);
          }) {}
    // The loops use the members below the io threads: every loop ends before those go.
    ~RelayLoops() override {
        for (const auto& id : reachability_.responderIds()) reachability_.stopResponder(id);
        const bool ended = waitUntil([&] {
            connections_.closeAll(tokenA);
            connections_.closeAll(tokenB);
            return reachability_.activeLoops() == 0;
        });
        EXPECT_TRUE(ended) << "a stopped responder loop did not end within 20 s";
    }

    void start(const std::string& id, const kit::Bytes& token, std::function<bool()> continueWhile = {}) {
        reachability_.startResponder(id, "ws://127.0.0.1:9/ws", token, {}, key_, std::move(continueWhile),
                                     [](const kit::PeerID&, const kit::X25519Bytes&) { return true; });
    }
    bool waitForOpen(const kit::Bytes& token, std::size_t count) {
        return connections_.waitUntil([&] { return connections_.openFor(token) == count; });
    }

    kit_test::IoThreads io_{3};
    Connections connections_;
    std::shared_ptr<host::FakeSessionAccepter> accepter_;
    kit::X25519PrivateKey key_ = kit::X25519PrivateKey::generate();
    const kit::Bytes tokenA = kit::Bytes(16, 0xaa);
    const kit::Bytes tokenB = kit::Bytes(16, 0xbb);
    host::RelayReachability reachability_;
};

TEST_F(RelayLoops, ContinueTestAlreadyFalseOpensNothing) {
    start("pairing", tokenA, [] { return false; });
    ASSERT_TRUE(waitUntil([&] { return reachability_.activeLoops() == 0; }));
    EXPECT_EQ(connections_.made(), 0);
    EXPECT_FALSE(reachability_.isRunning("pairing"));
    EXPECT_EQ(reachability_.responderIds(), std::vector<std::string>{"pairing"});  // entry kept
}

TEST_F(RelayLoops, ReplacementWaitsForTheOldSessionsSlot) {
    start("PEER", tokenA);
    ASSERT_TRUE(waitForOpen(tokenA, 1));
    start("PEER", tokenA);  // the old loop is cancelled but its session goes on
    EXPECT_EQ(connections_.made(), 1);
    connections_.closeAll(tokenA);  // the old session ends: the new loop may connect
    ASSERT_TRUE(connections_.waitUntil(
        [&] { return connections_.made() == 2 && connections_.openFor(tokenA) == 1; }));
    EXPECT_EQ(connections_.maxPerToken(), 1u);
    reachability_.stopResponder("PEER");
    connections_.closeAll(tokenA);
    EXPECT_TRUE(waitUntil([&] { return reachability_.activeLoops() == 0; }));
}

TEST_F(RelayLoops, OneConnectionPerTokenWhateverTheIds) {
    start("pairing", tokenA);
    start("PEER", tokenA);
    start("OTHER", tokenB);
    ASSERT_TRUE(waitForOpen(tokenA, 1));
    ASSERT_TRUE(waitForOpen(tokenB, 1));  // a different token runs independently
    for (int round = 0; round < 5; ++round) {
        const int before = connections_.made();
        connections_.closeAll(tokenA);
        ASSERT_TRUE(connections_.waitUntil(
            [&] { return connections_.made() > before && connections_.openFor(tokenA) == 1; }));
    }
    EXPECT_EQ(connections_.maxPerToken(), 1u);
    EXPECT_EQ(connections_.maxTotal(), 2u);
    for (const auto* id : {"pairing", "PEER", "OTHER"}) reachability_.stopResponder(id);
    connections_.closeAll(tokenA);
    connections_.closeAll(tokenB);
}

TEST_F(RelayLoops, StoppingEndsAPauseAtOnceAndUnknownIdsAreIgnored) {
    // A relay that cannot be reached, and an hour's pause between attempts.
    auto failing = std::make_shared<host::FakeSessionAccepter>();
    std::atomic<int> attempts = 0;
    host::RelayReachability slow(
        io_.executor(), failing, 1h,
        [&](const std::string&, const kit::Bytes&) -> std::shared_ptr<kit::Transport> {
            ++attempts;
            throw std::runtime_error("relay unreachable");
        });
    slow.stopResponder("nobody");
    slow.startResponder("PEER", "ws://127.0.0.1:9/ws", tokenA, {}, key_, {},
                        [](const kit::PeerID&, const kit::X25519Bytes&) { return true; });
    ASSERT_TRUE(waitUntil([&] { return attempts == 1; }));
    slow.stopResponder("PEER");
    EXPECT_TRUE(waitUntil([&] { return slow.activeLoops() == 0; }));
    EXPECT_EQ(attempts, 1);
    EXPECT_TRUE(slow.responderIds().empty());
}

TEST_F(RelayLoops, ALoopThatFoundItsConnectionHeldTakesItAsSoonAsItIsFreed) {
    // An hour's pause between passes: only the freed connection can let the second loop in.
    host::RelayReachability slow(io_.executor(), accepter_, 1h, [this](const std::string&, const kit::Bytes& token) {
        return std::make_shared<QuietTransport>(io_.executor(), connections_, token);
    });
    const auto authorize = [](const kit::PeerID&, const kit::X25519Bytes&) { return true; };
    slow.startResponder("pairing", "ws://127.0.0.1:9/ws", tokenA, {}, key_, {}, authorize);
    ASSERT_TRUE(waitForOpen(tokenA, 1));
    // Asked before its first pass and again before its pause: by then it found the connection held.
    const auto asked = std::make_shared<std::atomic<int>>(0);
    slow.startResponder("PEER", "ws://127.0.0.1:9/ws", tokenA, {}, key_,
                        [asked] {
                            ++*asked;
                            return true;
                        },
                        authorize);
    ASSERT_TRUE(waitUntil([&] { return *asked >= 2; }));
    EXPECT_EQ(connections_.made(), 1);

    connections_.closeAll(tokenA);  // the pairing session ends
    EXPECT_TRUE(connections_.waitUntil([&] { return connections_.made() == 2 && connections_.openFor(tokenA) == 1; }))
        << "the waiting loop did not connect once the connection was freed";
    EXPECT_EQ(connections_.maxPerToken(), 1u);

    for (const auto* id : {"pairing", "PEER"}) slow.stopResponder(id);
    EXPECT_TRUE(waitUntil([&] {
        connections_.closeAll(tokenA);
        return slow.activeLoops() == 0;
    }));
}

TEST_F(RelayLoops, AFreedConnectionIsTakenOnlyOnceTheRelayHasSeenItGoWhicheverLoopCameFirst) {
    // The pairing window's responder leaves the relay while the phone's own responder either
    // already waits for the connection or starts only after the pairing session has ended.
    for (const bool phoneLoopFirst : {true, false}) {
        SCOPED_TRACE(phoneLoopFirst ? "the phone's loop waits before the session ends"
                                    : "the phone's loop starts while the old connection leaves");
        const kit::Bytes token(16, phoneLoopFirst ? 0x01 : 0x02);
        Connections connections;
        // An hour's pause between passes: only the wake-up at the freed connection lets it in.
        host::RelayReachability slow(io_.executor(), accepter_, 1h,
                                     [&](const std::string&, const kit::Bytes& t) {
                                         return std::make_shared<QuietTransport>(io_.executor(), connections, t,
                                                                                 true);
                                     });
        const auto authorize = [](const kit::PeerID&, const kit::X25519Bytes&) { return true; };
        const auto startPhoneLoop = [&] {
            slow.startResponder("PEER", "ws://127.0.0.1:9/ws", token, {}, key_, {}, authorize);
        };
        slow.startResponder("pairing", "ws://127.0.0.1:9/ws", token, {}, key_, {}, authorize);
        ASSERT_TRUE(connections.waitUntil([&] { return connections.openFor(token) == 1; }));
        if (phoneLoopFirst) startPhoneLoop();
        slow.stopResponder("pairing");
        connections.closeAll(token);  // the pairing session ends; its close waits for the relay
        ASSERT_TRUE(waitUntil([&] { return slow.activeLoops() == (phoneLoopFirst ? 1 : 0); }));  // it has left
        if (!phoneLoopFirst) startPhoneLoop();
        // Time enough for a loop that does not wait to reach the relay beside the leaving one.
        std::this_thread::sleep_for(200ms);
        EXPECT_EQ(connections.made(), 1) << "the phone's loop met the leaving connection at the relay";

        connections.letGo(token);
        EXPECT_TRUE(connections.waitUntil([&] { return connections.made() == 2 && connections.openFor(token) == 1; }))
            << "the phone's loop did not connect once the old connection had gone";
        EXPECT_EQ(connections.maxPerToken(), 1u);

        slow.stopResponder("PEER");
        EXPECT_TRUE(waitUntil([&] {
            connections.closeAll(token);
            connections.letGo(token);
            return slow.activeLoops() == 0;
        }));
    }
}

// With the real accepter and a real relay: a responder waiting at the relay for its phone leaves
// the relay when it is stopped (revocation, a pairing window closed), instead of waiting forever.
TEST(RelayResponderAtARealRelay, StoppingAWaitingResponderClosesItsRelayConnection) {
    test_support::TempDir dir;
    kit_test::TestRelay relay(dir.path());
    // The pool outlives the io threads: the sessions there keep input strands made on it.
    asio::thread_pool blocking(1);
    kit_test::IoThreads io(3);
    host::FakeAgentServices agent;
    auto accepter = host::SessionAccepter::create(
        io.executor(),
        host::SessionAccepter::Services{
            host::SessionRunner::Services{agent.services(), std::make_shared<kit::FakeWallClock>(),
                                          std::make_shared<platform::FakeScreenCapturer>(),
                                          std::make_shared<platform::FakeVideoEncoderFactory>(),
                                          blocking.get_executor(), blocking.get_executor(),
                                          std::make_shared<host::FakeDeadlineScheduler>()},
            [] { return std::make_shared<host::FakeInputTranslator>(); }});
    auto link = std::make_shared<host::AccepterLink>(accepter, std::make_shared<host::FakeActionPerformer>());
    {
        host::RelayReachability reachability(io.executor(), link, 10ms);
        const kit::Bytes token(16, 0x5c);
        const auto tokenText = kit::hexEncodedString(token);
        reachability.startResponder("PEER", relay.url(), token, {}, kit::X25519PrivateKey::generate(), {},
                                    [](const kit::PeerID&, const kit::X25519Bytes&) { return true; });
        relay.waitFor(tokenText, "first");  // the responder is waiting at the relay
        reachability.stopResponder("PEER");
        EXPECT_TRUE(waitUntil([&] { return reachability.activeLoops() == 0; }))
            << "the stopped responder's loop did not end within 20 s";
        EXPECT_EQ(relay.waitFor(tokenText, "closed").size(), 1u);
    }
    blocking.join();
}

}  // namespace
