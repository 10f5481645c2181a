/*
 * Exercises the in-memory store and the JSON reading and writing of memory entry lists. A small
 * maker type hands the store to a typed suite from a shared header, while the plain tests below
 * call the parser, the writer and the store directly. The reading test runs a table of texts and
 * compares either the one entry read or the exact error; the writing test feeds parsed entries to
 * the writer and parses its output again. The last test fills a store and checks the order in
 * which recall returns it.
 */
#include "agent-core/src/memory.h"

#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>

#include "tests/agent-core/memory_contract.h"

namespace {

using agent_core::InMemoryMemory;
using agent_core::MemoryEntry;
using agent_core::Provenance;
namespace memory = agent_core::memory;

// The typed suite gets its store through make(). It returns the base interface, so the shared
// cases can use no more than Memory offers, and it takes the clock from the caller, so a case
// decides which times are stored.
struct InMemoryMemoryMaker {
    std::shared_ptr<agent_core::Memory> make(std::function<std::uint64_t()> clock) {
        return std::make_shared<InMemoryMemory>(std::move(clock));
    }
};

}  // namespace

// Runs the cases registered in MemoryContract against each listed maker. Another store could join
// with its own maker, under a different prefix if it is instantiated separately.
INSTANTIATE_TYPED_TEST_SUITE_P(InMemory, MemoryContract, ::testing::Types<InMemoryMemoryMaker>);

namespace {

TEST(MemoryEntryReading, AppliesTheReadingRules) {
    // Holds the three required members without braces, so a row can append further members before
    // closing the object.
    const std::string kv = R"("key":"k","value":"v","updated_at_unix":7)";
    // An entry with no scope and no provenance, one with null scope and kind "unknown", and a
    // three-element array must all read as this same value.
    const MemoryEntry plain{"k", "v", 7, Provenance::unknown(), std::nullopt};
    // An entry may be an object with members in any order or an array read by position. The
    // largest u64, 18446744073709551615, is accepted, while -1, 1.5 and 1e3 are refused; 1e3 is a
    // whole number, but its notation makes it floating point.
    struct Case {
        std::string text;
        std::optional<MemoryEntry> reads;  // none: the list is unreadable
        std::string error;                 // the reader's message, before its position
    } cases[] = {
        {"[{" + kv + "}]", plain, ""},
        {"[{" + kv + R"(,"scope":null,"provenance":{"kind":"unknown"}}])", plain, ""},
        {R"([{"scope":"work","updated_at_unix":7,"value":"v","provenance":{"id":"t1","kind":"task"},"key":"k"}])",
         MemoryEntry{"k", "v", 7, Provenance::task("t1"), "work"}, ""},
        {"[{" + kv + R"(,"extra":[1,2],"provenance":{"kind":"owner","note":"x"}}])",
         MemoryEntry{"k", "v", 7, Provenance::owner(), std::nullopt}, ""},
        {R"([["k","v",7]])", plain, ""},
        {R"([["k","v",7,{"kind":"owner"},"home"]])", MemoryEntry{"k", "v", 7, Provenance::owner(), "home"},
         ""},
        {R"([{"key":"k","value":"v","updated_at_unix":18446744073709551615}])",
         MemoryEntry{"k", "v", std::numeric_limits<std::uint64_t>::max(), {}, std::nullopt}, ""},
        {R"([{"key":"k","value":"v","updated_at_unix":-1}])", std::nullopt,
         "invalid value: integer `-1`, expected u64"},
        {R"([{"key":"k","value":"v","updated_at_unix":1.5}])", std::nullopt,
         "invalid type: floating point `1.5`, expected u64"},
        {R"([{"key":"k","value":"v","updated_at_unix":1e3}])", std::nullopt,
         "invalid type: floating point `1000.0`, expected u64"},
        {R"([{"key":"k","value":"v","updated_at_unix":"7"}])", std::nullopt,
         "invalid type: string \"7\", expected u64"},
        {R"([{"key":"k","updated_at_unix":7}])", std::nullopt, "missing field `value`"},
        {R"([{"key":"k","key":"k","value":"v","updated_at_unix":7}])", std::nullopt, "duplicate field `key`"},
        {R"([{"key":1,"value":"v","updated_at_unix":7}])", std::nullopt,
         "invalid type: integer `1`, expected a string"},
        {"[{" + kv + R"(,"scope":5}])", std::nullopt, "invalid type: integer `5`, expected a string"},
        {"[{" + kv + R"(,"provenance":{"kind":"Owner"}}])", std::nullopt,
         "unknown variant `Owner`, expected one of `unknown`, `owner`, `task`"},
        {"[{" + kv + R"(,"provenance":{"kind":"task"}}])", std::nullopt, "missing field `id`"},
        {"[{" + kv + R"(,"provenance":{"kind":"task","id":3}}])", std::nullopt,
         "invalid type: integer `3`, expected a string"},
        {"[{" + kv + R"(,"provenance":{"id":"t"}}])", std::nullopt, "missing field `kind`"},
        {"[{" + kv + R"(,"provenance":null}])", std::nullopt,
         "invalid type: null, expected internally tagged enum Provenance"},
        {"[{" + kv + R"(,"provenance":"owner"}])", std::nullopt,
         "invalid type: string \"owner\", expected internally tagged enum Provenance"},
        {"[{" + kv + R"(,"provenance":{"kind":"owner","kind":"owner"}}])", std::nullopt,
         "duplicate field `kind`"},
        {R"([["k","v"]])", std::nullopt, "invalid length 2, expected struct MemoryEntry with 5 elements"},
        {"[{" + kv + "}, {\"key\":\"k2\"}]", std::nullopt, "missing field `value`"},
        {"{" + kv + "}", std::nullopt, "invalid type: map, expected a sequence"},
        {"[] []", std::nullopt, "trailing characters"},
    };
    for (const Case& c : cases) {
        std::vector<MemoryEntry> entries;
        platform::json::Status status = memory::parse_memory_entries(c.text, entries);
        // A failed ASSERT leaves the whole test, so rows after it do not run; the text in the
        // message tells which row it was.
        if (c.reads) {
            ASSERT_TRUE(status) << c.text << ": " << status.text();
            // Checked before indexing, since entries[0] on an empty vector would be undefined
            // behaviour.
            ASSERT_EQ(entries.size(), 1u) << c.text;
            EXPECT_EQ(entries[0], *c.reads) << c.text;
        } else {
            ASSERT_FALSE(status) << c.text;
            EXPECT_EQ(status.error().message, c.error) << c.text;
            // The position is checked for presence alone, so the table need not spell out line and
            // column for each text.
            EXPECT_TRUE(status.error().hasPosition()) << c.text;
        }
    }
    std::vector<MemoryEntry> entries;
    // Whitespace on both sides of the list is accepted, unlike the second list in "[] []" above.
    ASSERT_TRUE(memory::parse_memory_entries(" []\n\t ", entries));
    EXPECT_TRUE(entries.empty());
}

TEST(MemoryEntryWriting, KeepsDeclaredOrderAndDropsWhatItDoesNotKnow) {
    std::vector<MemoryEntry> entries;
    // The input shuffles the members and adds an unknown one at both levels, "extra" and "x";
    // neither may survive into the output.
    ASSERT_TRUE(memory::parse_memory_entries(
        R"([{"extra":1,"provenance":{"x":2,"id":"t9","kind":"task"},"updated_at_unix":3,"value":"caf\u00e9 \"q\"","key":"k"}])",
        entries));
    // The writer sets the order: kind comes before id although the input had them reversed, and
    // scope is written as null although the input left it out. The accented letter comes out as
    // itself, not as an escape, while the quotes are escaped again.
    EXPECT_EQ(
        memory::write_memory_entries(entries),
        "[\n  {\n    \"key\": \"k\",\n    \"value\": \"caf\u00e9 \\\"q\\\"\",\n    \"updated_at_unix\": 3,\n"
        "    \"provenance\": {\n      \"kind\": \"task\",\n      \"id\": \"t9\"\n    },\n    \"scope\": "
        "null\n  }\n]");
    // An empty list has no line break between its brackets, unlike the indented form above.
    EXPECT_EQ(memory::write_memory_entries({}), "[]");
    std::vector<MemoryEntry> back;
    // Reading the output back must give equal entries, so writing loses nothing that MemoryEntry
    // holds.
    ASSERT_TRUE(memory::parse_memory_entries(memory::write_memory_entries(entries), back));
    EXPECT_EQ(back, entries);
}

TEST(InMemoryMemory, KeepsAppendOrderAndEveryEntry) {
    std::uint64_t now = 0;
    // The clock stays at 0, so all entries carry the same time and their order cannot come from
    // the timestamps.
    InMemoryMemory store([&] { return now; });
    ASSERT_TRUE(store.remember("task fact", "v", Provenance::task("t"), std::nullopt));
    ASSERT_TRUE(store.remember("owner fact", "v", Provenance::owner(), std::nullopt));
    // With the two facts above this makes 252 entries, enough to show that this store sets no
    // smaller cap.
    for (int i = 0; i < 250; ++i) ASSERT_TRUE(store.remember(std::to_string(i), "v", {}, std::nullopt));
    auto all = store.recall(std::numeric_limits<std::size_t>::max());
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 252u);
    EXPECT_EQ((*all)[0].key, "task fact");  // no owner-first order here
    // Two facts precede the numbered keys, so key i sits at index i + 2 and "249" is at 251.
    EXPECT_EQ((*all)[251].key, "249");
}

}  // namespace
