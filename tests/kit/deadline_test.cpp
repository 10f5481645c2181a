/*
 * Checks withDeadline, which runs an operation against a time limit and calls a handler when the
 * limit passes. The tests cover an operation that ends in time, one that ends only because the
 * handler closes its transport, a race between the two, and a cancelled caller. Throughout, a
 * counter in the handler is compared with the result, because the two must agree: DeadlineExceeded
 * goes with one call, any other outcome with none.
 */
#include "kit/deadline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/steady_timer.hpp>

#include "kit/tcp_transport.h"
#include "tests/kit/loopback.h"

namespace {

namespace asio = boost::asio;
using kit::DeadlineExceeded;
using kit::withDeadline;
using namespace kit_test;

// The text cuts the fraction off instead of rounding, so 2.9 shows as 2s and 0.5 as 0s, while
// seconds() keeps the exact limit.
TEST(DeadlineExceeded, ShowsTheLimitInWholeSeconds) {
    EXPECT_STREQ(DeadlineExceeded(10).what(), "timed out after 10s");
    EXPECT_STREQ(DeadlineExceeded(2.9).what(), "timed out after 2s");
    EXPECT_STREQ(DeadlineExceeded(0.5).what(), "timed out after 0s");
    EXPECT_DOUBLE_EQ(DeadlineExceeded(2.9).seconds(), 2.9);
}

class Deadline : public ::testing::Test {
protected:
    IoThreads threads{2};
};

TEST_F(Deadline, AnOperationWithinTheLimitKeepsItsValueOrItsError) {
    std::atomic<int> expiries{0};
    auto onExpiry = [&] { ++expiries; };
    auto value = runSync(threads.executor(),
                         withDeadline(10, onExpiry, []() -> asio::awaitable<int> { co_return 42; }));
    EXPECT_EQ(value, 42);

    auto failing = spawn(threads.executor(), withDeadline(10, onExpiry, []() -> asio::awaitable<void> {
                             throw std::runtime_error("own failure");
                             // Never reached, but it makes the lambda a coroutine. Without it the
                             // error would be thrown while the lambda is called and not while its
                             // result is awaited.
                             co_return;
                         }));
    // The wait is shorter than the 10-second limit, so a timer left running after the failure
    // would be noticed.
    ASSERT_TRUE(finishesWithin(failing, std::chrono::seconds(5))) << "the timer was not cancelled";
    try {
        failing.get();
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_STREQ(error.what(), "own failure");
    }
    EXPECT_EQ(expiries.load(), 0);
}

// What withDeadline is for: a receive that no cancellation ends, ended by closing its transport.
TEST_F(Deadline, ExpiryCallsOnExpiryOnceAndWaitsForTheOperationToEnd) {
    auto sockets = connectedSockets(threads.io());
    auto transport = std::make_shared<kit::TcpTransport>(std::move(sockets.accepted));
    std::atomic<int> expiries{0};
    auto operationEnded = std::make_shared<std::atomic<bool>>(false);
    auto onExpiry = [&] {
        ++expiries;
        transport->close();
    };
    auto operation = [transport, operationEnded]() -> asio::awaitable<void> {
        try {
            // The peer sends nothing, so this ends only when the expiry handler closes the
            // transport.
            co_await transport->receive();
        } catch (...) {
            // Set before the error travels on, so that the check below can tell whether
            // DeadlineExceeded arrived before or after the operation's end.
            operationEnded->store(true);
            throw;
        }
    };
    auto waiting = spawn(threads.executor(), withDeadline(0.05, onExpiry, operation));
    ASSERT_TRUE(finishesWithin(waiting));
    try {
        waiting.get();
        ADD_FAILURE() << "no error";
    } catch (const DeadlineExceeded& error) {
        EXPECT_DOUBLE_EQ(error.seconds(), 0.05);
        EXPECT_TRUE(operationEnded->load()) << "thrown before the operation had ended";
    }
    EXPECT_EQ(expiries.load(), 1);
}

// An operation ending just as the limit runs out: whichever side wins, the result agrees with
// whether onExpiry ran. A session already admitted must never see its transport closed.
TEST_F(Deadline, AnOperationFinishingAsTheTimerFiresIsNeverBothKeptAndExpired) {
    // Several threads let the operation and the limit, both 2 ms long, finish at the same moment.
    IoThreads busy(4);
    int kept = 0;
    int expired = 0;
    for (int round = 0; round < 200; ++round) {
        // A fresh counter for each round, so a call of the handler is never charged to another
        // round.
        auto expiries = std::make_shared<std::atomic<int>>(0);
        auto operation = [executor = busy.executor()]() -> asio::awaitable<int> {
            asio::steady_timer timer(executor, std::chrono::milliseconds(2));
            co_await timer.async_wait(asio::use_awaitable);
            co_return 7;
        };
        auto racing = spawn(busy.executor(), withDeadline(
                                                 0.002, [expiries] { ++*expiries; }, operation));
        ASSERT_TRUE(finishesWithin(racing));
        try {
            EXPECT_EQ(racing.get(), 7);
            EXPECT_EQ(expiries->load(), 0) << "kept the value and closed the resource too";
            ++kept;
        } catch (const DeadlineExceeded&) {
            EXPECT_EQ(expiries->load(), 1);
            ++expired;
        }
    }
    // How often each side wins depends on scheduling, so the counts are recorded and not asserted.
    RecordProperty("kept", kept);
    RecordProperty("expired", expired);
}

TEST_F(Deadline, ACancelledCallerGetsTheCancellationAndNoExpiry) {
    IoThreads one(1);  // a cancellation signal is emitted on the thread that runs the operation
    std::atomic<int> expiries{0};
    asio::cancellation_signal cancel;
    auto started = std::make_shared<std::promise<void>>();
    auto operationStarted = started->get_future();
    auto operation = [executor = one.executor(), started]() -> asio::awaitable<void> {
        asio::steady_timer timer(executor, std::chrono::seconds(30));
        // Signals that the operation is running, so the cancellation is not sent before there is
        // something to cancel. With a single thread, the posted emit can run only after the
        // coroutine has suspended in its wait.
        started->set_value();
        co_await timer.async_wait(asio::use_awaitable);
    };
    auto waiting = asio::co_spawn(one.executor(),
                                  withDeadline(
                                      5, [&] { ++expiries; }, operation),
                                  asio::bind_cancellation_slot(cancel.slot(), asio::use_future));
    ASSERT_TRUE(finishesWithin(operationStarted));
    asio::post(one.executor(), [&] { cancel.emit(asio::cancellation_type::terminal); });
    // Four seconds is below the 5-second limit and the 30-second timer, so ending in time can only
    // come from the cancellation.
    ASSERT_TRUE(finishesWithin(waiting, std::chrono::seconds(4))) << "not cancelled";
    try {
        waiting.get();
        ADD_FAILURE() << "no error";
    } catch (const boost::system::system_error& error) {
        EXPECT_EQ(error.code(), asio::error::operation_aborted);
    }
    EXPECT_EQ(expiries.load(), 0);
}

}  // namespace
