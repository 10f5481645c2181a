#pragma once
// Awaiting a coroutine that runs on another executor, with the caller's cancellation passed on.
//
// Boost 1.81's co_spawn passes an awaiting coroutine's cancellation on by queueing it for the
// spawned coroutine's executor with a plain pointer into the awaiting operation's slot. When the
// spawned coroutine ends before that queued cancellation runs, the awaiting coroutine resumes and
// frees the slot's handler first, and the cancellation then runs on freed memory. A relay
// responder stopped just as its connection came up met exactly that. Here the signal the spawned
// coroutine listens to is shared with every cancellation queued for it.

#include <functional>
#include <memory>
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/cancellation_state.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kit {

// Runs `work` on `executor` (a strand, so that a cancellation reaches `work` between its steps)
// and returns its value or rethrows its error. Cancelling the caller cancels `work`; `onCancel`,
// when given, is called on `executor` first, for work that waits on something no cancellation
// ends (closing the transport it waits on). Once `work` has ended, the caller's cancellation no
// longer reaches either (the caller's slot is cleared as it resumes).
template <typename Executor, typename T>
boost::asio::awaitable<T> awaitOn(Executor executor, boost::asio::awaitable<T> work,
                                  std::function<void()> onCancel = {}) {
    namespace asio = boost::asio;
    auto signal = std::make_shared<asio::cancellation_signal>();
    asio::cancellation_state caller = co_await asio::this_coro::cancellation_state;
    asio::cancellation_slot callerSlot = caller.slot();
    if (callerSlot.is_connected()) {
        callerSlot.assign([signal, executor, onCancel = std::move(onCancel)](asio::cancellation_type type) {
            asio::dispatch(executor, [signal, type, onCancel] {
                if (onCancel) onCancel();
                signal->emit(type);
            });
        });
    }
    co_return co_await asio::co_spawn(executor, std::move(work),
                                      asio::bind_cancellation_slot(signal->slot(), asio::use_awaitable));
}

}  // namespace kit
