#pragma once
// The record transport contract every peer-link transport fulfils (local TCP, relay), its
// error type and record limit, and ContinuationResumer, which turns callbacks that may race
// each other into one resumption of an awaiting coroutine.

#include <cstddef>
#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "kit/transport_error.h"

namespace kit {

// Carries whole records between the two ends of a session: first the two handshake
// messages, then sealed records. Records are opaque; a transport never reads or changes them.
// send() may be called by several coroutines at once (records never interleave); receive()
// has one caller at a time. close() is synchronous, never fails, may be called more than once
// and from any thread, and makes every pending operation fail.
class Transport {
public:
    virtual ~Transport() = default;

    // Brings the connection up; returns once records can flow.
    virtual boost::asio::awaitable<void> start() = 0;
    // Transmits one whole record; returns once the connection has taken it.
    virtual boost::asio::awaitable<void> send(std::span<const std::uint8_t> record) = 0;
    // The next whole record from the peer, in the order the peer sent them.
    virtual boost::asio::awaitable<std::vector<std::uint8_t>> receive() = 0;
    // Ends the connection.
    virtual void close() noexcept = 0;
    // Calls `gone` once the connection has really ended, which a close may leave for later (a
    // polite close waits for the other end's answer): whoever opens the next connection to the
    // same place under the same name waits for this, so that the two never meet there. Called
    // at once, on the caller's thread, when the connection has ended or ends on the spot;
    // otherwise later, on the transport's own thread. May be called from any thread.
    virtual void whenGone(std::function<void()> gone) { gone(); }
    // Where the connection comes from, as a key for sharing out what one source may ask of this
    // computer: the peer's network (its IPv4 address, or the /64 of its IPv6 address) for TCP,
    // the rendezvous token for the relay. Empty when unknown.
    virtual std::string origin() const { return {}; }
};

namespace detail {
template <typename T>
struct ResumerSignature {
    using type = void(std::exception_ptr, T);
};
template <>
struct ResumerSignature<void> {
    using type = void(std::exception_ptr);
};
}  // namespace detail

// Holds one suspended coroutine until the first of several competing callbacks (a completion,
// a state change, close()) resumes it; every later resume does nothing. May be resumed from
// any thread: the coroutine itself always continues on its own executor, never inside the
// callback that resumed it.
template <typename T = void>
class ContinuationResumer {
public:
    using Signature = typename detail::ResumerSignature<T>::type;

    // Made around the suspended caller's completion handler; keeps the caller's executor busy
    // until it is resumed.
    template <typename Handler>
    explicit ContinuationResumer(Handler continuation)
        : executor_(boost::asio::prefer(
              boost::asio::any_io_executor(boost::asio::get_associated_executor(continuation)),
              boost::asio::execution::outstanding_work.tracked)) {
        auto held = std::make_shared<Handler>(std::move(continuation));
        continuation_ = [held](auto&&... args) { std::move (*held)(std::forward<decltype(args)>(args)...); };
    }
    ContinuationResumer(const ContinuationResumer&) = delete;
    ContinuationResumer& operator=(const ContinuationResumer&) = delete;

    template <typename... Value>
    void resumeReturning(Value&&... value) {
        std::lock_guard guard(lock_);
        if (!continuation_) return;
        post(std::exception_ptr(), std::forward<Value>(value)...);
    }

    void resumeThrowing(std::exception_ptr error) {
        std::lock_guard guard(lock_);
        if (!continuation_) return;
        if constexpr (std::is_void_v<T>) {
            post(std::move(error));
        } else {
            post(std::move(error), T{});
        }
    }

    template <typename Error>
    void resumeThrowing(Error error) {
        resumeThrowing(std::make_exception_ptr(std::move(error)));
    }

    bool spent() const {
        std::lock_guard guard(lock_);
        return !continuation_;
    }

private:
    template <typename... Args>
    void post(Args&&... args) {
        boost::asio::post(
            executor_, [continuation = std::move(continuation_),
                        ... args = std::forward<Args>(args)]() mutable { continuation(std::move(args)...); });
        continuation_ = nullptr;
        executor_ = boost::asio::any_io_executor();
    }

    mutable std::mutex lock_;
    boost::asio::any_io_executor executor_;
    std::function<Signature> continuation_;
};

// Suspends the calling coroutine, hands a fresh resumer to `begin` and returns what the resumer
// is resumed with (or throws its error). Pass `begin` as a named object: a lambda temporary
// inside a co_await expression is destroyed twice by g++ 12.
template <typename T, typename Begin>
boost::asio::awaitable<T> awaitResumer(Begin&& begin) {
    using Signature = typename ContinuationResumer<T>::Signature;
    return boost::asio::async_initiate<const boost::asio::use_awaitable_t<>&, Signature>(
        [begin = std::forward<Begin>(begin)](auto continuation) mutable {
            begin(std::make_shared<ContinuationResumer<T>>(std::move(continuation)));
        },
        boost::asio::use_awaitable);
}

}  // namespace kit
