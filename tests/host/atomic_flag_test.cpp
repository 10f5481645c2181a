// The pairing gate: of many threads taking a set flag at once, exactly one wins.

#include "app/host/atomic_flag.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

TEST(AtomicFlag, TakeSucceedsOnceAndClearStopsIt) {
    host::AtomicFlag flag(true);
    EXPECT_TRUE(flag.value());
    // Taking clears the flag as it succeeds, so the second take finds nothing.
    EXPECT_TRUE(flag.take());
    EXPECT_FALSE(flag.value());
    EXPECT_FALSE(flag.take());

    host::AtomicFlag cleared(true);
    cleared.clear();
    EXPECT_FALSE(cleared.take());
}

TEST(AtomicFlag, ExactlyOneOfManyConcurrentTakersWins) {
    // A take that read and cleared in two steps could let two of the eight threads win, giving a
    // sum of 2; fifty rounds offer more chances to catch that.
    for (int round = 0; round < 50; ++round) {
        host::AtomicFlag flag(true);
        std::atomic<int> winners = 0;
        std::vector<std::thread> threads;
        for (int i = 0; i < 8; ++i) threads.emplace_back([&] { winners += flag.take() ? 1 : 0; });
        for (auto& thread : threads) thread.join();
        EXPECT_EQ(winners, 1);
    }
}

}  // namespace
