// The cancel token's wake-up hooks: what a blocking exchange registers to be woken when the run
// is cancelled.

#include "agent-core/src/cancel.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

namespace {

using agent_core::CancelToken;

TEST(CancelToken, RunsLiveHooksOnceAndNeverARemovedOne) {
    CancelToken token;
    int live = 0;
    int removed = 0;
    auto kept = token.on_cancel([&] { ++live; });
    {
        auto gone = token.on_cancel([&] { ++removed; });
    }
    const CancelToken copy = token;
    copy.cancel();
    copy.cancel();
    EXPECT_EQ(live, 1);
    EXPECT_EQ(removed, 0);
    EXPECT_TRUE(token.cancelled());

    // Registered after the cancel: runs at once, on this thread.
    int late = 0;
    auto after = token.on_cancel([&] { ++late; });
    EXPECT_EQ(late, 1);
}

TEST(CancelToken, AHookRemovedWhileCancellingIsNotRunningOnceRemoved) {
    for (int round = 0; round < 200; ++round) {
        CancelToken token;
        auto flag = std::make_unique<std::atomic<int>>(0);
        auto hook = token.on_cancel([raw = flag.get()] { raw->fetch_add(1); });
        std::thread canceller([&] { token.cancel(); });
        hook.reset();
        flag.reset();  // would be a use after free if the hook could still be running
        canceller.join();
    }
}

}  // namespace
