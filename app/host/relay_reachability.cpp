#include "app/host/relay_reachability.h"

#include "kit/relay_transport.h"

#include <atomic>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace host {

namespace asio = boost::asio;

bool RelaySlots::claim(const Key& key, const void* waiter, Wake wake) {
    std::lock_guard guard(lock_);
    if (held_.insert(key).second) {
        forget(key, waiter);
        return true;
    }
    if (waiter && wake) waiting_[key].insert_or_assign(waiter, std::move(wake));
    return false;
}

void RelaySlots::release(const Key& key) {
    std::map<const void*, Wake> woken;
    {
        std::lock_guard guard(lock_);
        held_.erase(key);
        if (const auto found = waiting_.find(key); found != waiting_.end()) {
            woken = std::move(found->second);
            waiting_.erase(found);
        }
    }
    for (auto& [waiter, wake] : woken) wake();
}

void RelaySlots::stopWaiting(const Key& key, const void* waiter) {
    std::lock_guard guard(lock_);
    forget(key, waiter);
}

void RelaySlots::forget(const Key& key, const void* waiter) {
    const auto found = waiting_.find(key);
    if (found == waiting_.end()) return;
    found->second.erase(waiter);
    if (found->second.empty()) waiting_.erase(found);
}

// One responder loop. Runs on its own strand, so a cancel posted to the strand either comes
// before the loop arms its pause timer (the loop then sees the flag) or cancels the armed wait.
struct RelayReachability::Loop {
    explicit Loop(const asio::any_io_executor& executor)
        : strand(asio::make_strand(executor)), pause(strand) {}

    // Ends a pause at once, and a serve that is still waiting at the relay for its phone (a
    // session already running is left to end by itself or through terminate).
    void cancel() {
        cancelled = true;
        asio::post(strand, [self = weakSelf] {
            if (const auto loop = self.lock()) {
                loop->pause.cancel();
                loop->serving.emit(asio::cancellation_type::terminal);
            }
        });
    }

    // Ends a pause at once: the relay connection the loop found held has been freed. The loop
    // arms its pause on the strand right after the failed claim, so this always comes after it.
    void slotFreed() {
        asio::post(strand, [self = weakSelf] {
            if (const auto loop = self.lock()) loop->pause.cancel();
        });
    }

    asio::strand<asio::any_io_executor> strand;
    asio::steady_timer pause;
    asio::cancellation_signal serving;
    std::atomic<bool> cancelled = false;
    std::atomic<bool> finished = false;
    std::weak_ptr<Loop> weakSelf;
};

namespace {

struct LoopArguments {
    std::shared_ptr<SessionAccepting> accepter;
    std::shared_ptr<RelaySlots> slots;
    RelayReachability::TransportFactory makeTransport;
    std::string relayURL;
    kit::Bytes token;
    kit::Bytes prologue;
    kit::X25519PrivateKey privateKey;
    std::function<bool()> continueWhile;
    kit::HandshakeAuthorizer authorize;
    std::chrono::nanoseconds backoff;
    std::shared_ptr<std::atomic<int>> activeLoops;
};

asio::awaitable<void> runLoop(std::shared_ptr<RelayReachability::Loop> loop, LoopArguments arguments) {
    const RelaySlots::Key key{arguments.relayURL, arguments.token};
    const auto goOn = [&] { return !loop->cancelled && arguments.continueWhile(); };
    const RelaySlots::Wake wake = [self = loop->weakSelf] {
        if (const auto waiting = self.lock()) waiting->slotFreed();
    };
    while (goOn()) {
        if (arguments.slots->claim(key, loop.get(), wake)) {
            std::shared_ptr<kit::Transport> transport;
            try {
                transport = arguments.makeTransport(arguments.relayURL, arguments.token);
                if (!loop->cancelled) {
                    co_await asio::co_spawn(
                        loop->strand,
                        arguments.accepter->serve(transport, arguments.privateKey, arguments.prologue,
                                                  arguments.authorize),
                        asio::bind_cancellation_slot(loop->serving.slot(), asio::use_awaitable));
                }
            } catch (...) {
                // serve reports nothing; a transport that could not even be made is one failed pass.
            }
            // The slot stays held until the relay has seen this connection go: a loop that took
            // it earlier would meet the leaving connection there instead of a phone, lose that
            // pass, and keep the phone waiting for its whole pause.
            if (transport) {
                transport->close();
                transport->whenGone([slots = arguments.slots, key] { slots->release(key); });
            } else {
                arguments.slots->release(key);
            }
        }
        if (!goOn()) break;
        loop->pause.expires_after(arguments.backoff);
        if (loop->cancelled) break;
        boost::system::error_code ignored;
        co_await loop->pause.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
    }
    arguments.slots->stopWaiting(key, loop.get());
    loop->finished = true;
    --*arguments.activeLoops;
}

}  // namespace

RelayReachability::RelayReachability(asio::any_io_executor executor, std::shared_ptr<SessionAccepting> accepter,
                                     std::chrono::nanoseconds backoff, TransportFactory makeTransport)
    : executor_(std::move(executor)),
      accepter_(std::move(accepter)),
      backoff_(backoff),
      makeTransport_(std::move(makeTransport)) {
    if (!makeTransport_) {
        makeTransport_ = [executor = executor_](const std::string& relayURL, const kit::Bytes& token) {
            return std::make_shared<kit::RelayTransport>(executor, relayURL, token);
        };
    }
}

RelayReachability::~RelayReachability() {
    std::lock_guard guard(lock_);
    for (auto& [id, loop] : tasks_) loop->cancel();
}

void RelayReachability::startResponder(const std::string& id, const std::string& relayURL,
                                       const kit::Bytes& token, const kit::Bytes& prologue,
                                       const kit::X25519PrivateKey& privateKey,
                                       std::function<bool()> continueWhile,
                                       kit::HandshakeAuthorizer authorize) {
    auto loop = std::make_shared<Loop>(executor_);
    loop->weakSelf = loop;
    if (!continueWhile) continueWhile = [] { return true; };
    ++*activeLoops_;
    asio::co_spawn(loop->strand,
                   runLoop(loop, LoopArguments{accepter_, slots_, makeTransport_, relayURL, token, prologue,
                                               privateKey, std::move(continueWhile), std::move(authorize),
                                               backoff_, activeLoops_}),
                   asio::detached);
    std::lock_guard guard(lock_);
    auto& entry = tasks_[id];
    if (entry) entry->cancel();
    entry = std::move(loop);
}

void RelayReachability::stopResponder(const std::string& id) {
    std::shared_ptr<Loop> removed;
    {
        std::lock_guard guard(lock_);
        const auto found = tasks_.find(id);
        if (found == tasks_.end()) return;
        removed = std::move(found->second);
        tasks_.erase(found);
    }
    removed->cancel();
}

std::vector<std::string> RelayReachability::responderIds() const {
    std::lock_guard guard(lock_);
    std::vector<std::string> ids;
    for (const auto& [id, loop] : tasks_) ids.push_back(id);
    return ids;
}

bool RelayReachability::isRunning(const std::string& id) const {
    std::lock_guard guard(lock_);
    const auto found = tasks_.find(id);
    return found != tasks_.end() && !found->second->finished;
}

}  // namespace host
