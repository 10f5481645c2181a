/*
 * Holds each Memory implementation to the same behaviour on order, replacement, forgetting and
 * concurrent use. The fixture owns a settable clock and one store made from it; its helpers set
 * the time, store a fact and read everything back, and the tests compare the keys or whole entries
 * that return. Each test runs on a new fixture, so it starts from an empty store with the clock at
 * 0.
 */
#pragma once
// The rules every Memory follows, as a typed test suite. A store plugs in with a maker type:
// default-constructible, holding whatever its stores need (a folder), with
//   std::shared_ptr<agent_core::Memory> make(std::function<std::uint64_t()> clock);
// giving a fresh, empty store whose entries are dated by `clock`. Then, in a *_test.cpp:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Files, MemoryContract, ::testing::Types<FsMemoryMaker>);
// The facts here are never the owner's, so a store's own order for owner facts plays no part.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent-core/src/memory.h"

template <class Maker>
class MemoryContract : public ::testing::Test {
protected:
    // The largest limit means no cut. A failed recall is recorded as a test failure and gives an
    // empty list, so callers need no check of their own. error() is evaluated only on failure,
    // because gtest skips the streamed message when the check passes.
    std::vector<agent_core::MemoryEntry> all() {
        auto entries = store->recall(std::numeric_limits<std::size_t>::max());
        EXPECT_TRUE(entries) << entries.error().to_string();
        return entries ? *entries : std::vector<agent_core::MemoryEntry>{};
    }
    std::vector<std::string> keys(const std::vector<agent_core::MemoryEntry>& entries) {
        std::vector<std::string> out;
        for (const auto& entry : entries) out.push_back(entry.key);
        return out;
    }
    void remember(const std::string& key, const std::string& value, std::uint64_t at,
                  std::optional<std::string> scope = std::nullopt) {
        // The clock must be set before the call, since the store takes the entry's date from it.
        now = at;
        auto done = store->remember(key, value, agent_core::Provenance::task("t-" + key), std::move(scope));
        // ASSERT leaves only this helper: the calling test is marked as failed but goes on.
        ASSERT_TRUE(done) << done.error().to_string();
    }

    // Atomic because the store may read the clock from whichever thread calls it. Members are
    // built in the order they are declared, so the clock and the maker have to stay above the
    // store that uses them; on teardown the store goes first.
    std::atomic<std::uint64_t> now{0};
    Maker maker;
    std::shared_ptr<agent_core::Memory> store = maker.make([this] { return now.load(); });
};

TYPED_TEST_SUITE_P(MemoryContract);

TYPED_TEST_P(MemoryContract, RecallGivesTheNewestFirstUpToTheLimit) {
    EXPECT_TRUE(this->all().empty());
    this->remember("a", "1", 10);
    this->remember("b", "2", 30);
    this->remember("c", "3", 20);
    // Dates 10, 30 and 20 give b, c, a: the order follows the dates, not the calls.
    EXPECT_EQ(this->keys(this->all()), (std::vector<std::string>{"b", "c", "a"}));
    auto two = this->store->recall(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(this->keys(*two), (std::vector<std::string>{"b", "c"}));
    auto none = this->store->recall(0);
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
}

// With equal dates the fact stored first comes first, so a store that sorts by date needs a stable
// sort or a tie-break on position.
TYPED_TEST_P(MemoryContract, EqualTimesKeepTheStoredOrder) {
    for (const char* key : {"x", "y", "z"}) this->remember(key, "v", 7);
    EXPECT_EQ(this->keys(this->all()), (std::vector<std::string>{"x", "y", "z"}));
}

TYPED_TEST_P(MemoryContract, RememberingAKeyAgainReplacesTheWholeFactInItsPlace) {
    this->remember("first", "1", 5);
    this->remember("browser", "Safari", 5);
    this->remember("last", "3", 5);
    this->now = 5;
    // Calls the store directly because the helper would always record a task as the provenance.
    ASSERT_TRUE(this->store->remember("browser", "Firefox", agent_core::Provenance::unknown(),
                                      std::optional<std::string>("work")));
    const auto entries = this->all();
    ASSERT_EQ(this->keys(entries), (std::vector<std::string>{"first", "browser", "last"}));
    // Value, provenance and scope are all new, yet the fact keeps its middle place, because its
    // date still ties with the others at 5.
    EXPECT_EQ(entries[1], (agent_core::MemoryEntry{"browser", "Firefox", 5, agent_core::Provenance::unknown(),
                                                   std::optional<std::string>("work")}));

    // The scope is no part of the identity: remembering without one moves the fact back.
    this->remember("browser", "Chromium", 9);
    const auto again = this->all();
    ASSERT_EQ(again.size(), 3u);
    // Date 9 beats the two facts at 5, so the replaced fact now leads, and its old scope "work" is
    // gone.
    EXPECT_EQ(again[0], (agent_core::MemoryEntry{"browser", "Chromium", 9,
                                                 agent_core::Provenance::task("t-browser"), std::nullopt}));
}

// Neither case nor surrounding blanks are evened out, so "browser" and " browser" are two facts.
// Forgetting a key that isn't there succeeds and changes nothing.
TYPED_TEST_P(MemoryContract, ForgetMatchesKeysExactly) {
    this->remember("browser", "Firefox", 1);
    this->remember(" browser", "padded", 2);
    ASSERT_TRUE(this->store->forget("Browser"));
    ASSERT_TRUE(this->store->forget("nothing here"));
    EXPECT_EQ(this->all().size(), 2u);
    ASSERT_TRUE(this->store->forget("browser"));
    EXPECT_EQ(this->keys(this->all()), std::vector<std::string>{" browser"});
}

TYPED_TEST_P(MemoryContract, ConcurrentChangesAreNeverLost) {
    constexpr int kThreads = 4;
    constexpr int kEach = 10;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                const std::string key = std::to_string(t) + ":" + std::to_string(i);
                EXPECT_TRUE(this->store->remember(key, "v", agent_core::Provenance::task("t"), std::nullopt));
                EXPECT_TRUE(this->store->recall(3));
            }
            EXPECT_TRUE(this->store->forget(std::to_string(t) + ":0"));
        });
    }
    for (auto& thread : threads) thread.join();
    std::set<std::string> stored;
    for (const auto& entry : this->all()) stored.insert(entry.key);
    // Each of the 4 threads stores 10 keys of its own and forgets the one ending in :0, which
    // leaves 4 * 9 = 36. A lower count means one thread's write overwrote another's.
    EXPECT_EQ(stored.size(), static_cast<std::size_t>(kThreads * (kEach - 1)));
    EXPECT_FALSE(stored.count("0:0"));
    EXPECT_TRUE(stored.count("3:9"));
}

// A test added above must be named here as well, or gtest reports it as not listed.
REGISTER_TYPED_TEST_SUITE_P(MemoryContract, RecallGivesTheNewestFirstUpToTheLimit,
                            EqualTimesKeepTheStoredOrder, RememberingAKeyAgainReplacesTheWholeFactInItsPlace,
                            ForgetMatchesKeysExactly, ConcurrentChangesAreNeverLost);
