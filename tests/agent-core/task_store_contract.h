/*
 * Checks one set of storage rules against any task store, whatever it keeps its records in. Each
 * test gets a new fixture, whose maker supplies an empty store, and works only through the store's
 * public calls: create, update, then read back and compare. Failed calls are followed by a read or
 * a count to show that nothing was changed or added. The tests share no state, so they can run in
 * any order.
 */
#pragma once
// The behaviour every TaskStore promises, as a typed test suite. A store plugs in with a maker
// type: default-constructible, holding whatever its stores need (a folder), with
//   std::shared_ptr<agent_core::TaskStore> make();
// giving a fresh, empty store. Then, in a *_test.cpp:
//   INSTANTIATE_TYPED_TEST_SUITE_P(Files, TaskStoreContract, ::testing::Types<FsStoreMaker>);
// What the stores word differently (the text for a missing task, the id form, the order of
// records made within one second) is tested beside each store.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "agent-core/src/task.h"

// The base class depends on the template parameter, so the tests must reach its members through
// `this->`.
template <class Maker>
class TaskStoreContract : public ::testing::Test {
protected:
    // Whole seconds, rounded down, so two calls close together often return the same value.
    static std::uint64_t nowUnix() {
        return static_cast<std::uint64_t>(
            std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
                .count());
    }
    // The record, which must exist.
    agent_core::TaskRecord fetch(const std::string& id) {
        // A lookup has two layers: the outer result says whether the store could be read, the
        // inner optional whether the task exists.
        auto got = store->get(id);
        // The streamed error is evaluated only when the check fails, so error() is not called on a
        // successful result.
        EXPECT_TRUE(got) << got.error().to_string();
        // EXPECT is used because ASSERT needs a function returning void. After a failure the
        // caller gets a default record, and the test goes on with a failure already noted.
        EXPECT_TRUE(got && got->has_value()) << id;
        return got && got->has_value() ? **got : agent_core::TaskRecord{};
    }
    // Asks for the largest possible limit so that no record is cut off. A failed listing also
    // returns 0, which could pass for an empty store, so the failure is recorded first.
    std::size_t count() {
        auto all = store->list(std::numeric_limits<std::size_t>::max());
        EXPECT_TRUE(all);
        return all ? all->size() : 0;
    }

    // The order of these two members matters. The maker must exist before make() is called, and
    // because members are destroyed in reverse, the fixture lets go of the store before the maker
    // and its resources, such as a folder, go away.
    Maker maker;
    std::shared_ptr<agent_core::TaskStore> store = maker.make();
};

TYPED_TEST_SUITE_P(TaskStoreContract);

TYPED_TEST_P(TaskStoreContract, CreateMakesAFreshQueuedRecord) {
    // The creation time is bracketed by two clock readings. Both bounds are inclusive because all
    // of this usually happens within one second.
    const std::uint64_t before = this->nowUnix();
    auto first = this->store->create("tidy up", std::optional<std::string>("home"));
    auto second = this->store->create("", std::nullopt);
    const std::uint64_t after = this->nowUnix();
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_TRUE(second) << second.error().to_string();
    // Ids must differ even for tasks made within the same second, so a time in seconds is not
    // enough to build one.
    EXPECT_NE(*first, *second);
    EXPECT_TRUE(agent_core::task::is_valid_task_id(*first)) << *first;
    EXPECT_TRUE(agent_core::task::is_valid_task_id(*second)) << *second;

    const agent_core::TaskRecord record = this->fetch(*first);
    EXPECT_EQ(record.id, *first);
    EXPECT_EQ(record.prompt, "tidy up");
    EXPECT_EQ(record.status, agent_core::TaskStatus::Queued);
    EXPECT_GE(record.created_at_unix, before);
    EXPECT_LE(record.created_at_unix, after);
    EXPECT_TRUE(record.events.empty());
    EXPECT_EQ(record.scope, std::optional<std::string>("home"));
    EXPECT_EQ(record.usage, agent_core::Usage{});
    EXPECT_FALSE(record.model.has_value());
    EXPECT_FALSE(this->fetch(*second).scope.has_value());
}

TYPED_TEST_P(TaskStoreContract, CreateWithIdRefusesUnusableIds) {
    // One id for each reason to refuse: empty, one character over the limit of 128, a leading dot,
    // a path separator, a space, and a non-ASCII letter.
    for (const std::string& id : {std::string(), std::string(129, 'a'), std::string(".hidden"), std::string("a/b"),
                                 std::string("a b"), std::string("caf\u00e9")}) {
        auto made = this->store->create_with_id(id, "p", std::nullopt);
        ASSERT_FALSE(made) << id;
        EXPECT_EQ(made.error(), agent_core::AgentError(agent_core::AgentError::StoreError,
                                                       "'" + id + "' is not a usable task id"));
    }
    EXPECT_EQ(this->count(), 0u);
    // The accepted side of the same limits: exactly 128 characters, and a dot that is not at the
    // front.
    ASSERT_TRUE(this->store->create_with_id(std::string(128, 'a'), "p", std::nullopt));
    ASSERT_TRUE(this->store->create_with_id("ends.", "p", std::nullopt));
    EXPECT_EQ(this->fetch("ends.").id, "ends.");
}

TYPED_TEST_P(TaskStoreContract, CreateWithIdRefusesAnIdInUse) {
    ASSERT_TRUE(this->store->create_with_id("job-1", "first", std::optional<std::string>("s")));
    // Adds an event first, so that a store which quietly replaced the record would lose it and
    // fail the comparison below.
    ASSERT_TRUE(this->store->append("job-1", {agent_core::EventKind::Started, "go"}));
    const agent_core::TaskRecord before = this->fetch("job-1");

    auto again = this->store->create_with_id("job-1", "second", std::nullopt);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), agent_core::AgentError(agent_core::AgentError::StoreError,
                                                    "a task with id 'job-1' already exists"));
    EXPECT_EQ(this->fetch("job-1"), before);
    EXPECT_EQ(this->count(), 1u);
}

TYPED_TEST_P(TaskStoreContract, UpdatesOfAMissingTaskFailAndCreateNothing) {
    const agent_core::Usage usage{1, 2, 3, 4};
    // All three updates run before the loop body starts, because the braced list is built first.
    // Its elements must share one type, so these three methods have to return the same result
    // type.
    for (auto result : {this->store->append("ghost", {agent_core::EventKind::Done, "x"}),
                        this->store->set_status("ghost", agent_core::TaskStatus::Done),
                        this->store->set_usage("ghost", usage, "m")}) {
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error().kind(), agent_core::AgentError::StoreError);
    }
    // Reading a missing task is not an error, unlike updating one: the call succeeds and holds no
    // record.
    auto got = this->store->get("ghost");
    ASSERT_TRUE(got);
    EXPECT_FALSE(got->has_value());
    EXPECT_EQ(this->count(), 0u);
}

// Mixes the three kinds of update on one record, so that a store writing back a stale or partial
// record would lose an earlier change.
TYPED_TEST_P(TaskStoreContract, UpdatesChangeOnlyWhatTheySay) {
    ASSERT_TRUE(this->store->create_with_id("t", "p", std::nullopt));
    ASSERT_TRUE(this->store->set_status("t", agent_core::TaskStatus::Running));
    ASSERT_TRUE(this->store->append("t", {agent_core::EventKind::Started, "one"}));
    // The quotes and the line break must come back unchanged, which tests the escaping of a store
    // that keeps records as text.
    ASSERT_TRUE(this->store->append("t", {agent_core::EventKind::NeedsPin, "two \"q\"\n"}));
    ASSERT_TRUE(this->store->set_usage("t", {10, 5, 0, 0}, "model-a"));
    ASSERT_TRUE(this->store->set_usage("t", {30, 12, 0, 0}, "model-b"));
    // Any status may follow any other.
    ASSERT_TRUE(this->store->set_status("t", agent_core::TaskStatus::Done));
    ASSERT_TRUE(this->store->set_status("t", agent_core::TaskStatus::Running));

    agent_core::TaskRecord record = this->fetch("t");
    EXPECT_EQ(record.prompt, "p");
    EXPECT_EQ(record.status, agent_core::TaskStatus::Running);
    EXPECT_EQ(record.events, (std::vector<agent_core::TaskEvent>{{agent_core::EventKind::Started, "one"},
                                                                 {agent_core::EventKind::NeedsPin, "two \"q\"\n"}}));
    EXPECT_EQ(record.usage, (agent_core::Usage{30, 12, 0, 0}));  // replaced, not summed
    EXPECT_EQ(record.model, std::optional<std::string>("model-b"));

    ASSERT_TRUE(this->store->set_usage("t", {}, ""));
    EXPECT_EQ(this->fetch("t").model, std::optional<std::string>(""));  // an empty name, not none

    // What get gives is a copy.
    record.events.clear();
    EXPECT_EQ(this->fetch("t").events.size(), 2u);
}

// The contract fixes how many records come back, not which ones or in what order, so ids are
// compared as sets and the limited list only by its size.
TYPED_TEST_P(TaskStoreContract, ListHonoursItsLimit) {
    auto none = this->store->list(std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(none);
    EXPECT_TRUE(none->empty());
    std::set<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        auto id = this->store->create("p" + std::to_string(i), std::nullopt);
        ASSERT_TRUE(id);
        ids.insert(*id);
    }
    // Zero means no records; it is not a way of asking for no limit.
    auto zero = this->store->list(0);
    ASSERT_TRUE(zero);
    EXPECT_TRUE(zero->empty());
    auto two = this->store->list(2);
    ASSERT_TRUE(two);
    EXPECT_EQ(two->size(), 2u);
    auto all = this->store->list(std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(all);
    std::set<std::string> listed;
    for (const auto& r : *all) listed.insert(r.id);
    EXPECT_EQ(listed, ids);
}

// Four threads append 25 events each to one record, so exactly 100 must remain. A store that
// reads, changes and writes back without a lock around all three steps would drop some.
TYPED_TEST_P(TaskStoreContract, ConcurrentUpdatesAreNeverLost) {
    ASSERT_TRUE(this->store->create_with_id("shared", "p", std::nullopt));
    constexpr int kThreads = 4;
    constexpr int kEach = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([this, t] {
            for (int i = 0; i < kEach; ++i) {
                // The text carries thread and step, such as `2:7`, so the order can be checked
                // afterwards.
                auto appended = this->store->append(
                    "shared", {agent_core::EventKind::Action, std::to_string(t) + ":" + std::to_string(i)});
                // ASSERT would only leave this lambda, not the test, so failures are recorded with
                // EXPECT and the thread carries on.
                EXPECT_TRUE(appended);
                auto read = this->store->get("shared");
                EXPECT_TRUE(read && read->has_value());
            }
        });
    }
    // Joining comes before any check, since the threads use the fixture through `this` and the
    // final count holds only once they have finished.
    for (auto& thread : threads) thread.join();
    const agent_core::TaskRecord record = this->fetch("shared");
    ASSERT_EQ(record.events.size(), static_cast<std::size_t>(kThreads * kEach));
    // Each thread's events keep their order.
    std::vector<int> next(kThreads, 0);
    // Threads may interleave freely, but each one's own steps must run 0, 1, 2 and so on. The
    // sequence `2:0`, `0:0`, `2:1` passes, while `2:1` before `2:0` fails.
    for (const auto& event : record.events) {
        const int t = std::stoi(event.text.substr(0, event.text.find(':')));
        EXPECT_EQ(event.text, std::to_string(t) + ":" + std::to_string(next[static_cast<std::size_t>(t)]++));
    }
}

// A new test must be added to this list as well as defined above; GoogleTest reports an error for
// one that is left out.
REGISTER_TYPED_TEST_SUITE_P(TaskStoreContract, CreateMakesAFreshQueuedRecord, CreateWithIdRefusesUnusableIds,
                            CreateWithIdRefusesAnIdInUse, UpdatesOfAMissingTaskFailAndCreateNothing,
                            UpdatesChangeOnlyWhatTheySay, ListHonoursItsLimit, ConcurrentUpdatesAreNeverLost);
