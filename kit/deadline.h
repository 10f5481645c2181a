#pragma once
// Runs an asynchronous operation under a time limit. The operation and a timer run side by
// side on the caller's executor; whichever ends first decides the result, and the call returns
// only after both have ended.

#include <atomic>
#include <chrono>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <type_traits>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "kit/await_on.h"

namespace kit {

// The time limit of withDeadline ran out. Its text is "timed out after 10s" for 10 seconds
// (the seconds truncated toward zero).
class DeadlineExceeded : public std::runtime_error {
public:
    explicit DeadlineExceeded(double seconds);
    double seconds() const { return seconds_; }

private:
    double seconds_;
};

namespace detail {

template <typename Awaitable>
struct AwaitableValue;
template <typename T>
struct AwaitableValue<boost::asio::awaitable<T>> {
    using type = T;
};

// Which side of a deadline race ended first; only the first claim counts.
class DeadlineRace {
public:
    enum class Winner { none, operation, timer, cancellation };
    bool claim(Winner winner) {
        Winner expected = Winner::none;
        return winner_.compare_exchange_strong(expected, winner);
    }
    Winner winner() const { return winner_.load(); }

private:
    std::atomic<Winner> winner_{Winner::none};
};

std::chrono::steady_clock::duration deadlineDuration(double seconds);

template <typename T>
struct DeadlineOutcome {
    DeadlineRace race;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> value{};
};

// The operation and the timer as two children of one group, both on the strand this runs on:
// cancellation between them is only safe on one strand.
template <typename T, typename Operation>
boost::asio::awaitable<void> runDeadlineRace(double seconds, std::function<void()> onExpiry,
                                             Operation operation, DeadlineOutcome<T>* outcome) {
    namespace asio = boost::asio;
    using Winner = DeadlineRace::Winner;
    auto executor = co_await asio::this_coro::executor;
    asio::steady_timer timer(executor, deadlineDuration(seconds));

    auto runOperation = [&]() -> asio::awaitable<void> {
        try {
            if constexpr (std::is_void_v<T>) {
                co_await operation();
            } else {
                outcome->value.emplace(co_await operation());
            }
        } catch (...) {
            outcome->failure = std::current_exception();
        }
        outcome->race.claim(Winner::operation);
    };
    auto runTimer = [&]() -> asio::awaitable<void> {
        boost::system::error_code error;
        co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, error));
        if (error) {
            // Cancelled: either the operation ended first (its claim stands) or the caller
            // was cancelled.
            outcome->race.claim(Winner::cancellation);
            co_return;
        }
        if (outcome->race.claim(Winner::timer) && onExpiry) onExpiry();
    };

    auto group =
        asio::experimental::make_parallel_group(asio::co_spawn(executor, runOperation(), asio::deferred),
                                                asio::co_spawn(executor, runTimer(), asio::deferred));
    co_await group.async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
}

}  // namespace detail

// Runs `operation()` and returns its value or throws its error, unless `seconds` pass first:
// then `onExpiry` (when given) is called once, from the timer, and the call waits until the
// operation has ended before it throws DeadlineExceeded. An operation that waits on the
// network does not end just because it is cancelled; `onExpiry` is how its owner makes it end
// (closing the transport it waits on). An operation that finishes just as the timer fires
// keeps its result and `onExpiry` is not called. If the calling coroutine is cancelled before
// either ends, both are cancelled and the cancellation error is thrown. The operation runs on
// a strand of the caller's executor.
template <typename Operation>
auto withDeadline(double seconds, std::function<void()> onExpiry, Operation operation)
    -> boost::asio::awaitable<typename detail::AwaitableValue<std::invoke_result_t<Operation&>>::type> {
    namespace asio = boost::asio;
    using T = typename detail::AwaitableValue<std::invoke_result_t<Operation&>>::type;
    using Winner = detail::DeadlineRace::Winner;

    auto executor = co_await asio::this_coro::executor;
    detail::DeadlineOutcome<T> outcome;
    // Named, not a temporary inside the co_await: g++ 12 destroys such temporaries twice.
    auto race = detail::runDeadlineRace<T>(seconds, std::move(onExpiry), std::move(operation), &outcome);
    co_await awaitOn(asio::make_strand(executor), std::move(race));

    switch (outcome.race.winner()) {
        case Winner::timer:
            throw DeadlineExceeded(seconds);
        case Winner::cancellation:
            throw boost::system::system_error(asio::error::operation_aborted);
        case Winner::operation:
        case Winner::none:
            break;
    }
    if (outcome.failure) std::rethrow_exception(outcome.failure);
    if constexpr (!std::is_void_v<T>) {
        co_return std::move(*outcome.value);
    }
}

}  // namespace kit
