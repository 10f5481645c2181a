#pragma once
// A session accepter for tests that runs the real handshake but no session: after a handshake
// that succeeds, it keeps the connection as the peer's "live session" until the phone closes it
// or terminate() ends it. Records its calls ("setLocalHello(<name>)",
// "setHandshakeFailureObserver", "accept", "serve", "terminate(<fingerprint>)"), reports failed
// handshakes to the observer as the real accepter does, and counts sessions. Any thread.

#include "app/host/session_accepting.h"
#include "kit/handshake_runner.h"

#include <chrono>
#include <condition_variable>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace host {

class FakeSessionAccepter final : public SessionAccepting {
public:
    void setLocalHello(const kit::HelloPayload& hello) override {
        std::lock_guard guard(lock_);
        hello_ = hello;
        calls_.push_back("setLocalHello(" + hello.deviceName + ")");
    }
    void setHandshakeFailureObserver(HandshakeFailureObserver observer) override {
        std::lock_guard guard(lock_);
        observer_ = std::move(observer);
        calls_.push_back("setHandshakeFailureObserver");
    }

    boost::asio::awaitable<void> accept(std::shared_ptr<kit::Transport> transport, kit::X25519PrivateKey key,
                                        std::vector<kit::ResponderCandidate> candidates) override {
        record("accept");
        Handling handling(*this, transport);
        try {
            co_await transport->start();
        } catch (...) {
            transport->close();
            co_return;
        }
        co_await run(std::move(transport), std::move(key), std::move(candidates));
    }

    boost::asio::awaitable<void> serve(std::shared_ptr<kit::Transport> transport, kit::X25519PrivateKey key,
                                       kit::Bytes prologue, kit::HandshakeAuthorizer authorize) override {
        record("serve");
        Handling handling(*this, transport);
        try {
            co_await transport->start();
        } catch (...) {
            transport->close();
            co_return;
        }
        std::vector<kit::ResponderCandidate> candidates;
        candidates.push_back(kit::ResponderCandidate{std::move(prologue), std::move(authorize)});
        co_await run(std::move(transport), std::move(key), std::move(candidates));
    }

    boost::asio::awaitable<void> terminate(kit::PeerID peer) override {
        std::vector<std::shared_ptr<kit::Transport>> ending;
        {
            std::lock_guard guard(lock_);
            calls_.push_back("terminate(" + peer.fingerprint() + ")");
            const auto [first, last] = live_.equal_range(peer);
            for (auto it = first; it != last; ++it) ending.push_back(it->second);
        }
        for (const auto& transport : ending) transport->close();
        co_return;
    }

    std::vector<std::string> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }
    std::optional<kit::HelloPayload> hello() const {
        std::lock_guard guard(lock_);
        return hello_;
    }
    // Live sessions of the peer now.
    int liveSessions(const kit::PeerID& peer) const {
        std::lock_guard guard(lock_);
        return static_cast<int>(live_.count(peer));
    }
    // Handshakes that ended in a session, so far.
    int sessionsOpened() const {
        std::lock_guard guard(lock_);
        return sessionsOpened_;
    }
    // Waits (up to 20 s) until `predicate` holds; checked after each change.
    template <typename Predicate>
    bool waitUntil(Predicate predicate) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        for (;;) {
            if (predicate(*this)) return true;
            std::unique_lock guard(lock_);
            if (std::chrono::steady_clock::now() > deadline) return false;
            changed_.wait_for(guard, std::chrono::milliseconds(10));
        }
    }
    // Closes every connection being handled (handshake or session) and waits (up to 20 s) until
    // every accept and serve has returned: call it before the test's executor goes away.
    bool closeAllAndWait() {
        std::vector<std::shared_ptr<kit::Transport>> all;
        {
            std::lock_guard guard(lock_);
            all = handling_;
        }
        for (const auto& transport : all) transport->close();
        return waitUntil([](const FakeSessionAccepter& a) {
            std::lock_guard guard(a.lock_);
            return a.handling_.empty();
        });
    }
    // Handshake failures seen so far, each once the observer was told.
    int failures() const {
        std::lock_guard guard(lock_);
        return failures_;
    }

private:
    // Registers a connection as being handled for the lifetime of one accept or serve.
    struct Handling {
        Handling(FakeSessionAccepter& owner, std::shared_ptr<kit::Transport> transport)
            : owner(owner), transport(std::move(transport)) {
            std::lock_guard guard(owner.lock_);
            owner.handling_.push_back(this->transport);
        }
        ~Handling() {
            {
                std::lock_guard guard(owner.lock_);
                std::erase(owner.handling_, transport);
            }
            owner.changed_.notify_all();
        }
        FakeSessionAccepter& owner;
        std::shared_ptr<kit::Transport> transport;
    };

    boost::asio::awaitable<void> run(std::shared_ptr<kit::Transport> transport, kit::X25519PrivateKey key,
                                     std::vector<kit::ResponderCandidate> candidates) {
        std::optional<kit::PeerID> peer;
        std::exception_ptr failure;
        try {
            const auto keys = co_await kit::NoisePatternHandshake().performResponder(*transport, key, candidates);
            peer = keys.peerID;
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            transport->close();
            HandshakeFailureObserver observer;
            {
                std::lock_guard guard(lock_);
                observer = observer_;
            }
            if (observer) observer(failure);
            {
                // Counted once the observer has heard of it, so a test that saw the count can
                // rely on what the observer did.
                std::lock_guard guard(lock_);
                ++failures_;
            }
            changed_.notify_all();
            co_return;
        }
        {
            std::lock_guard guard(lock_);
            live_.emplace(*peer, transport);
            ++sessionsOpened_;
        }
        changed_.notify_all();
        try {
            for (;;) co_await transport->receive();
        } catch (...) {
        }
        transport->close();
        {
            std::lock_guard guard(lock_);
            for (auto it = live_.begin(); it != live_.end(); ++it) {
                if (it->second == transport) {
                    live_.erase(it);
                    break;
                }
            }
        }
        changed_.notify_all();
    }

    void record(std::string call) {
        std::lock_guard guard(lock_);
        calls_.push_back(std::move(call));
    }

    mutable std::mutex lock_;
    std::condition_variable changed_;
    std::vector<std::string> calls_;
    std::optional<kit::HelloPayload> hello_;
    HandshakeFailureObserver observer_;
    std::multimap<kit::PeerID, std::shared_ptr<kit::Transport>> live_;
    std::vector<std::shared_ptr<kit::Transport>> handling_;
    int sessionsOpened_ = 0;
    int failures_ = 0;
};

}  // namespace host
