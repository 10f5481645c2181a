#include "agent-ffi/src/channel_approver.h"

#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using agent_core::ApprovalClass;
using agent_core::ApprovalRequest;
using agent_core::Decision;
using agent_core::Pending;
using agent_core::Waker;
using agent_ffi::ChannelApprover;
using agent_ffi::RunHandle;

ApprovalRequest request(std::string id) {
    ApprovalRequest r = ApprovalRequest::create(ApprovalClass::new_app(), std::nullopt, std::nullopt, "");
    r.id = std::move(id);
    return r;
}

TEST(ChannelApprover, AnAnswerReachesTheWaiterOnceAndWakesIt) {
    auto handle = RunHandle::create();
    ChannelApprover approver(handle);
    Pending<Decision> pending = approver.decide(request("a-1"));
    auto waker = std::make_shared<Waker>();
    EXPECT_EQ(pending.poll(waker), std::nullopt);

    bool first = false;
    bool second = true;
    std::thread phone([&] {
        first = handle->respond("a-1", Decision::allow_once("phone"));
        second = handle->respond("a-1", Decision::decline());
    });
    waker->wait();  // woken by the answer
    phone.join();
    EXPECT_TRUE(first);
    EXPECT_FALSE(second);
    EXPECT_EQ(pending.poll(waker), Decision::allow_once("phone"));
    EXPECT_TRUE(pending.finished());

    // Nobody asked: nothing to answer.
    EXPECT_FALSE(handle->respond("never-asked", Decision::allow_once("")));
    EXPECT_FALSE(handle->respond("", Decision::decline()));
}

TEST(ChannelApprover, AReplacedQuestionDeclinesItsFirstWaiterAndKeepsTheNewOne) {
    auto handle = RunHandle::create();
    ChannelApprover approver(handle);
    auto waker = std::make_shared<Waker>();
    std::optional<Pending<Decision>> first = approver.decide(request("same"));
    EXPECT_EQ(first->poll(waker), std::nullopt);

    Pending<Decision> second = approver.decide(request("same"));
    waker->wait();  // the first waiter is woken by its closed channel
    EXPECT_EQ(first->poll(waker), std::nullopt);
    EXPECT_TRUE(first->finished());  // finished without a value: a decline

    // The first waiter letting go does not take the newer question's entry with it.
    first.reset();
    EXPECT_TRUE(handle->respond("same", Decision::allow_and_remember("watch")));
    EXPECT_EQ(second.poll(waker), Decision::allow_and_remember("watch"));
}

TEST(ChannelApprover, AWaitGivenUpLeavesNothingToAnswer) {
    auto handle = RunHandle::create();
    ChannelApprover approver(handle);

    // Dropped: the question stops waiting.
    { Pending<Decision> dropped = approver.decide(request("dropped")); }
    EXPECT_FALSE(handle->respond("dropped", Decision::allow_once("late")));

    // Closed while a copy is still held: the same, and the copy stays empty.
    Pending<Decision> closed = approver.decide(request("closed"));
    Pending<Decision> copy = closed;
    EXPECT_EQ(closed.close(), std::nullopt);
    EXPECT_FALSE(handle->respond("closed", Decision::allow_once("late")));
    EXPECT_EQ(copy.poll(std::make_shared<Waker>()), std::nullopt);
    EXPECT_TRUE(copy.finished());

    // An answer that came before the waiter gave up is handed over by close().
    Pending<Decision> answered = approver.decide(request("answered"));
    EXPECT_TRUE(handle->respond("answered", Decision::decline()));
    EXPECT_EQ(answered.close(), Decision::decline());
}

TEST(ChannelApprover, AQuestionLeftWhenTheHandleGoesIsDeclined) {
    std::optional<Pending<Decision>> pending;
    {
        auto handle = RunHandle::create();
        ChannelApprover approver(handle);
        pending = approver.decide(request("orphan"));
    }
    EXPECT_EQ(pending->poll(std::make_shared<Waker>()), std::nullopt);
    EXPECT_TRUE(pending->finished());
    pending.reset();  // letting go after the handle is gone is harmless
}

// Answers race waiters that give up at once: an answer counts as delivered exactly when its
// waiter got it, and no question is left waiting afterwards.
TEST(ChannelApprover, AnswersRacingAbandonedWaitsAreDeliveredExactlyWhenReceived) {
    auto handle = RunHandle::create();
    ChannelApprover approver(handle);
    constexpr int kRounds = 2000;
    std::vector<int> delivered(kRounds, 0);
    std::vector<int> received(kRounds, 0);
    std::atomic<int> asked{-1};

    std::thread phone([&] {
        for (int i = 0; i < kRounds; ++i) {
            while (asked.load() < i) std::this_thread::yield();
            delivered[i] = handle->respond("q-" + std::to_string(i), Decision::allow_once(std::to_string(i)));
        }
    });
    auto waker = std::make_shared<Waker>();
    for (int i = 0; i < kRounds; ++i) {
        Pending<Decision> pending = approver.decide(request("q-" + std::to_string(i)));
        asked.store(i);
        std::optional<Decision> answer = pending.poll(waker);
        if (!answer && i % 2 == 0) std::this_thread::yield();
        // Most waiters close, which hands over an answer that came meanwhile; every fourth just
        // drops its Pending, and an answer arriving in between is then lost to it.
        if (!answer && i % 4 != 3) answer = pending.close();
        if (answer) {
            EXPECT_EQ(*answer, Decision::allow_once(std::to_string(i)));
            received[i] = 1;
        }
    }
    phone.join();
    for (int i = 0; i < kRounds; ++i) {
        if (i % 4 != 3) {
            EXPECT_EQ(delivered[i], received[i]) << i;
        } else if (received[i]) {
            EXPECT_TRUE(delivered[i]) << i;
        }
        EXPECT_FALSE(handle->respond("q-" + std::to_string(i), Decision::decline())) << i;
    }
}

}  // namespace
