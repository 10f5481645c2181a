#pragma once
// Keeps a wait for a person's answer awake: a background thread wakes the waiting thread every
// 100 ms, so it notices its deadline and the run's cancel signal without a timer of its own.
// Made and dropped by the waiting thread; the background thread ends within 100 ms of the drop.
//
// The wait it serves, on the run's thread:
//   auto waker = std::make_shared<Waker>();
//   Pending<Decision> answer = approver.decide(request);
//   Ticker ticker = Ticker::start();
//   for (;;) {
//       if (cancel.cancelled()) break;                        // cancelled
//       if (auto decision = answer.poll(waker)) break;        // answered
//       if (std::chrono::steady_clock::now() >= deadline) break;  // timed out
//       ticker.wake_with(waker);
//       waker->wait();  // the answer, or the next tick
//   }

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>

#include "agent-core/src/pending.h"

namespace agent_core {

class Ticker {
public:
    // Starts the background thread (detached; it frees its share of the state when it ends).
    static Ticker start();

    Ticker(Ticker&&) noexcept = default;
    Ticker& operator=(Ticker&&) noexcept;
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;
    // Stops the thread at its next tick.
    ~Ticker();

    // The waker to wake from now on, replacing (and releasing) the one given before. Does
    // nothing on a ticker that was moved from.
    void wake_with(std::shared_ptr<Waker> waker);

    // How long the thread sleeps between wake-ups.
    static constexpr auto kInterval = std::chrono::milliseconds(100);

private:
    struct Shared {
        std::mutex mutex;
        std::shared_ptr<Waker> waker;
        std::atomic<bool> stop{false};
    };
    explicit Ticker(std::shared_ptr<Shared> shared) : shared_(std::move(shared)) {}
    void stop();
    std::shared_ptr<Shared> shared_;
};

}  // namespace agent_core
