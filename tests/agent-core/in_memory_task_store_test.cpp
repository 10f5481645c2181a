/*
 * Runs the shared task store contract against InMemoryTaskStore, then checks what that store adds:
 * the wording of its errors, the form of its ids and the order of its lists. Each test here builds
 * its own store, so no records carry over from one to the next.
 */
#include "agent-core/src/in_memory_task_store.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <regex>

#include "tests/agent-core/task_store_contract.h"

namespace {

using agent_core::AgentError;
using agent_core::InMemoryTaskStore;

struct InMemoryStoreMaker {
    std::shared_ptr<agent_core::TaskStore> make() { return std::make_shared<InMemoryTaskStore>(); }
};

}  // namespace

INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, TaskStoreContract, ::testing::Types<InMemoryStoreMaker>);

namespace {

TEST(InMemoryTaskStore, NamesAMissingTaskWithoutItsId) {
    InMemoryTaskStore store;
    // One error value serves for the three calls, so its text can't carry the id they were given.
    const AgentError expected(AgentError::StoreError, "no such task");
    EXPECT_EQ(store.append("nope", {}).error(), expected);
    EXPECT_EQ(store.set_status("nope", agent_core::TaskStatus::Done).error(), expected);
    EXPECT_EQ(store.set_usage("nope", {}, "").error(), expected);
}

TEST(InMemoryTaskStore, MakesRandomVersionFourIds) {
    InMemoryTaskStore store;
    auto a = store.create("p", std::nullopt);
    auto b = store.create("p", std::nullopt);
    ASSERT_TRUE(a && b);
    // The fixed 4 is the UUID version, and [89ab] the variant, whose top two bits are 10.
    const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
    EXPECT_TRUE(std::regex_match(*a, uuid)) << *a;
    EXPECT_NE(*a, *b);
}

TEST(InMemoryTaskStore, ListsByCreationOrderNotByTheClock) {
    // Records made within one second, and one whose clock went backwards, list newest made first.
    std::uint64_t clock = 100;
    std::uint64_t ticks[] = {100, 100, 100, 50};
    int call = 0;
    // Each reading of the clock uses up a tick, so the store may ask for the time at most four
    // times here: a fifth would index past the array.
    InMemoryTaskStore store([&] { return clock = ticks[call++]; });
    for (const char* id : {"a", "b", "c", "d"}) ASSERT_TRUE(store.create_with_id(id, "p", std::nullopt));
    auto listed = store.list(std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(listed);
    std::vector<std::string> ids;
    for (const auto& r : *listed) ids.push_back(r.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"d", "c", "b", "a"}));
    auto two = store.list(2);
    ASSERT_TRUE(two);
    ASSERT_EQ(two->size(), 2u);
    EXPECT_EQ((*two)[0].id, "d");
    EXPECT_EQ((*two)[1].id, "c");
    // Newest first puts "a", made at 100, at index 3 and "d", made at 50, at index 0.
    EXPECT_EQ((*listed)[3].created_at_unix, 100u);
    EXPECT_EQ((*listed)[0].created_at_unix, 50u);
}

}  // namespace
