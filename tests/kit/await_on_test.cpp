// Awaiting work on another strand while the caller may be cancelled. One thread runs everything,
// so the test decides the order in which the work's end and the caller's cancellation arrive.

#include "kit/await_on.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

class AwaitOn : public ::testing::Test {
protected:
    // Runs until nothing is left to do; false when that takes longer than the ceiling.
    bool runToTheEnd() {
        io.restart();
        io.run_for(20s);
        return io.stopped();
    }

    asio::io_context io;
    asio::strand<asio::io_context::executor_type> caller = asio::make_strand(io);
    asio::strand<asio::io_context::executor_type> worker = asio::make_strand(io);
    asio::steady_timer gate{worker, 1h};
    asio::cancellation_signal stop;
};

TEST_F(AwaitOn, CancellingTheCallerCancelsTheWork) {
    bool workCancelled = false;
    bool callerCancelled = false;
    auto work = [&]() -> asio::awaitable<void> {
        try {
            co_await gate.async_wait(asio::use_awaitable);
        } catch (const boost::system::system_error& error) {
            workCancelled = error.code() == asio::error::operation_aborted;
            throw;
        }
    };
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
            try {
                co_await kit::awaitOn(worker, work());
            } catch (const boost::system::system_error& error) {
                callerCancelled = error.code() == asio::error::operation_aborted;
            }
        },
        asio::bind_cancellation_slot(stop.slot(), asio::detached));
    io.poll();  // the work waits at the gate
    asio::post(caller, [&] { stop.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(runToTheEnd()) << "the cancelled work did not end";
    EXPECT_TRUE(workCancelled);
    EXPECT_TRUE(callerCancelled);
}

// The work's end is queued on the busy worker strand before the caller's cancellation is passed
// on, so the caller has resumed (and let go of its cancellation handler) by the time the
// cancellation's turn on the worker strand comes. Under AddressSanitizer, a cancellation that
// reached freed memory fails the test.
TEST_F(AwaitOn, ACancellationArrivingAsTheWorkEndsIsHarmless) {
    bool workEnded = false;
    bool callerEnded = false;
    auto work = [&]() -> asio::awaitable<int> {
        boost::system::error_code ignored;
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, ignored));
        workEnded = true;
        co_return 7;
    };
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
            EXPECT_EQ(co_await kit::awaitOn(worker, work()), 7);
            callerEnded = true;
        },
        asio::bind_cancellation_slot(stop.slot(), asio::detached));
    io.poll();
    ASSERT_FALSE(workEnded);
    gate.cancel();                  // the work's end is queued...
    asio::post(worker, [] {});      // ...behind another step of the worker strand...
    asio::post(caller, [&] { stop.emit(asio::cancellation_type::terminal); });  // ...and the stop
    ASSERT_TRUE(runToTheEnd()) << "the work or its caller did not end";
    EXPECT_TRUE(workEnded);
    EXPECT_TRUE(callerEnded);
}

// Work that waits on something no cancellation ends is ended by `onCancel`, called as the
// cancellation is passed on; once the work has ended, a stop of the caller must not reach it
// (it would close what the caller now uses).
TEST_F(AwaitOn, OnCancelRunsAsTheWorkIsCancelledAndNeverOnceTheWorkHasEnded) {
    std::vector<std::string> events;
    auto onCancel = [&] { events.push_back("onCancel"); };
    auto waiting = [&]() -> asio::awaitable<void> {
        boost::system::error_code error;
        co_await gate.async_wait(asio::redirect_error(asio::use_awaitable, error));
        events.push_back(error == asio::error::operation_aborted ? "work cancelled" : "work ended");
    };
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
            // Named, not temporaries inside the co_await: g++ 12 destroys those twice.
            auto awaiting = kit::awaitOn(worker, waiting(), onCancel);
            co_await std::move(awaiting);
        },
        asio::bind_cancellation_slot(stop.slot(), asio::detached));
    io.poll();
    asio::post(caller, [&] { stop.emit(asio::cancellation_type::terminal); });
    ASSERT_TRUE(runToTheEnd());
    EXPECT_EQ(events, (std::vector<std::string>{"onCancel", "work cancelled"}));

    // The caller goes on to wait where its cancellation is not passed on, and is stopped there.
    events.clear();
    asio::cancellation_signal laterStop;
    asio::steady_timer rest{caller, 1h};
    auto quick = []() -> asio::awaitable<int> { co_return 7; };
    asio::co_spawn(
        caller,
        [&]() -> asio::awaitable<void> {
            auto awaiting = kit::awaitOn(worker, quick(), onCancel);
            EXPECT_EQ(co_await std::move(awaiting), 7);
            boost::system::error_code ignored;
            co_await rest.async_wait(asio::bind_cancellation_slot(
                asio::cancellation_slot(), asio::redirect_error(asio::use_awaitable, ignored)));
            events.push_back("caller ended");
        },
        asio::bind_cancellation_slot(laterStop.slot(), asio::detached));
    io.restart();
    io.poll();
    asio::post(caller, [&] { laterStop.emit(asio::cancellation_type::terminal); });
    io.poll();
    rest.cancel();
    ASSERT_TRUE(runToTheEnd());
    EXPECT_EQ(events, (std::vector<std::string>{"caller ended"}));
}

}  // namespace
