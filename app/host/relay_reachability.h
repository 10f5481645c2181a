#pragma once
// Keeps this computer waiting at the relay: one responder loop per purpose (a paired phone, under
// its fingerprint; the pairing window, under "pairing"), each connecting with its rendezvous
// token, letting the accepter serve whatever arrives, then pausing and connecting again until it
// is stopped or its continue test says no. At most one connection per (relay URL, token) is open
// at any time, whichever loops want it, and a closed one counts until the relay has seen it go; a
// loop that found its connection held by another takes it as soon as it is gone, without waiting
// for the rest of its pause. startResponder and stopResponder may be called from any thread; the
// loops run on the executor given at creation.

#include "app/host/session_accepting.h"

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

namespace host {

// The relay connections currently open (or being opened), one per (relay URL, token), and the
// loops that wait for one of them to be freed. Any thread.
class RelaySlots {
public:
    using Key = std::pair<std::string, kit::Bytes>;
    // Told once that the slot it waited for was released; called with no lock held.
    using Wake = std::function<void()>;

    // True when the key was free and is now held. Otherwise `wake`, when given, is called once
    // the key is next released; `waiter` names whoever waits, so that asking again replaces its
    // earlier wish instead of adding one.
    bool claim(const Key& key, const void* waiter = nullptr, Wake wake = {});
    // Frees the key and wakes whoever waits for it.
    void release(const Key& key);
    // `waiter` no longer waits for the key.
    void stopWaiting(const Key& key, const void* waiter);

private:
    void forget(const Key& key, const void* waiter);  // with lock_ held

    std::mutex lock_;
    std::set<Key> held_;
    std::map<Key, std::map<const void*, Wake>> waiting_;
};

class RelayReachability {
public:
    // Makes the transport of one relay connection (not yet started).
    using TransportFactory =
        std::function<std::shared_ptr<kit::Transport>(const std::string& relayURL, const kit::Bytes& token)>;

    // `makeTransport` defaults to kit::RelayTransport on `executor`.
    RelayReachability(boost::asio::any_io_executor executor, std::shared_ptr<SessionAccepting> accepter,
                      std::chrono::nanoseconds backoff, TransportFactory makeTransport = {});
    // Stops every loop.
    ~RelayReachability();
    RelayReachability(const RelayReachability&) = delete;
    RelayReachability& operator=(const RelayReachability&) = delete;

    // Starts a loop under `id`; a loop already under that id is cancelled and replaced.
    // `continueWhile` is asked before each pass and before each pause; `authorize` is the one
    // handshake candidate's authoriser. Both are called on the loop's thread.
    void startResponder(const std::string& id, const std::string& relayURL, const kit::Bytes& token,
                        const kit::Bytes& prologue, const kit::X25519PrivateKey& privateKey,
                        std::function<bool()> continueWhile, kit::HandshakeAuthorizer authorize);
    // Ends the loop under `id`, if any: a pause ends at once, a session being served is left to
    // finish. Unknown ids change nothing.
    void stopResponder(const std::string& id);

    // The ids that have an entry (a finished loop keeps its entry until replaced or stopped).
    std::vector<std::string> responderIds() const;
    // Whether the loop under `id` exists and has not ended.
    bool isRunning(const std::string& id) const;
    // Loops that have not ended, stopped ones included.
    int activeLoops() const { return *activeLoops_; }

    struct Loop;

private:
    boost::asio::any_io_executor executor_;
    std::shared_ptr<SessionAccepting> accepter_;
    std::chrono::nanoseconds backoff_;
    TransportFactory makeTransport_;
    mutable std::mutex lock_;
    std::map<std::string, std::shared_ptr<Loop>> tasks_;
    std::shared_ptr<RelaySlots> slots_ = std::make_shared<RelaySlots>();
    std::shared_ptr<std::atomic<int>> activeLoops_ = std::make_shared<std::atomic<int>>(0);
};

}  // namespace host
