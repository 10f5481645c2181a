/*
 * Pins the JSON text of a TaskRecord in both directions, and which strings pass as task ids.
 * Writing is compared byte for byte with golden files; reading is checked by a round trip through
 * the writer, then with hand-written texts. Refusals are compared as whole messages with line and
 * column, so wording and position are both part of the expected behaviour.
 */
#include "agent-core/src/task.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/support/temp_dir.h"

namespace {

using agent_core::EventKind;
using agent_core::TaskEvent;
using agent_core::TaskRecord;
using agent_core::TaskStatus;
using agent_core::Usage;
namespace task = agent_core::task;

std::string golden(const std::string& name) {
    return test_support::readFile(std::string(VELMORA_SOURCE_DIR) + "/tests/agent-core/golden/" + name);
}

// Sets all eight members, so one dropped by the writer or the parser shows up in the golden
// comparison or the round trip. The strings mix characters JSON must escape (quote, backslash,
// newline, other control characters) with multi-byte text.
TaskRecord fullRecord() {
    TaskRecord r;
    r.id = "19a2b3c4d5e6f708-2a";
    r.prompt = "Tidy the \"Downloads\" folder\nthen report\tback \\ done";
    r.status = TaskStatus::Done;
    r.created_at_unix = 1765929600;
    r.events = {{EventKind::Started, "Starting"},
                {EventKind::NeedsPin, "Approve? caf\u00e9 \u2713 \x01\x1f\b\f\r"},
                {EventKind::Done, ""}};
    r.scope = "home-lab";
    // The last counter is the largest 64-bit unsigned value; a detour through a double or a signed
    // integer would change it.
    r.usage = Usage{1, 2, 3, 18446744073709551615u};
    r.model = "claude-sonnet-4-5";
    return r;
}

TEST(TaskRecordWriting, MatchesTheTaskFileLayoutByteForByte) {
    EXPECT_EQ(task::write_task_record(fullRecord()), golden("task_record.json"));
    // With just an id set, this fixes how defaults and unset optional members are written.
    TaskRecord fresh;
    fresh.id = "t1";
    EXPECT_EQ(task::write_task_record(fresh), golden("task_record_new.json"));
}

TEST(TaskRecordReading, ReadsBackWhatItWrites) {
    TaskRecord fresh;
    fresh.id = "t1";
    for (const TaskRecord& original : {fullRecord(), fresh}) {
        TaskRecord back;
        ASSERT_TRUE(task::parse_task_record(task::write_task_record(original), back));
        EXPECT_EQ(back, original);
    }
}

TEST(TaskRecordReading, AppliesTheReadingRules) {
    // Sixty characters without braces. With the opening `{` it ends at column 61, so the `}` that
    // reveals the missing `events` is column 62. Changing this text shifts the columns expected by
    // the cases built on it.
    const std::string head = R"("id":"a","prompt":"p","status":"running","created_at_unix":5)";
    // A wrong scalar is reported at its last character: `{"id":7` gives column 7. A map in place
    // of the events list is refused on sight, at column 71, just before its brace. A repeated key
    // is refused at its closing quote, before its value is read.
    struct Case {
        // In object form `scope`, `usage` and `model` may be absent, but null is accepted for
        // `scope` and `model` and refused for `usage`. In array form `scope` must be present, if
        // only as null: five elements are refused, six are enough, and a ninth counts as trailing
        // characters.
        std::string text;
        const char* error;  // "" when the text reads
    } cases[] = {
        // Optional members, nulls and defaults.
        {"{" + head + R"(,"events":[]})", ""},
        {"{" + head + R"(,"events":[],"scope":null,"model":null})", ""},
        {"{" + head + R"(,"events":[],"usage":null})", "invalid type: null, expected struct Usage at line 1 column 86"},
        {"{" + head + "}", "missing field `events` at line 1 column 62"},
        {"{\"events\":[]," + head + R"(,"unknown":{"x":[1,2]}})", ""},
        {R"({"events":[],"id":"a","prompt":"p","status":"running"})", "missing field `created_at_unix` at line 1 column 54"},
        // Names are matched exactly.
        {R"({"id":"a","prompt":"p","status":"Done","created_at_unix":5,"events":[]})",
         "unknown variant `Done`, expected one of `queued`, `running`, `done`, `failed`, `cancelled` at line 1 "
         "column 38"},
        {R"({"id":"a","prompt":"p","status":"paused","created_at_unix":5,"events":[]})",
         "unknown variant `paused`, expected one of `queued`, `running`, `done`, `failed`, `cancelled` at line 1 "
         "column 40"},
        {R"({"id":"a","prompt":"p","status":3,"created_at_unix":5,"events":[]})",
         "invalid type: integer `3`, expected enum TaskStatus at line 1 column 33"},
        {"{" + head + R"(,"events":[{"kind":"needs-pin","text":"t"}]})",
         "unknown variant `needs-pin`, expected one of `started`, `thinking`, `action`, `needs_pin`, `done`, "
         "`error` at line 1 column 91"},
        {"{" + head + R"(,"events":[{"kind":"done"}]})", "missing field `text` at line 1 column 87"},
        {"{" + head + R"(,"events":[{"kind":"done","text":"a","text":"b"}]})",
         "duplicate field `text` at line 1 column 104"},
        // Types.
        {R"({"id":"a","prompt":"p","status":"done","created_at_unix":1.5,"events":[]})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 60"},
        {R"({"id":"a","prompt":"p","status":"done","created_at_unix":-1,"events":[]})",
         "invalid value: integer `-1`, expected u64 at line 1 column 59"},
        {R"({"id":"a","prompt":"p","status":"done","created_at_unix":"5","events":[]})",
         "invalid type: string \"5\", expected u64 at line 1 column 60"},
        {R"({"id":7,"prompt":"p","status":"done","created_at_unix":5,"events":[]})",
         "invalid type: integer `7`, expected a string at line 1 column 7"},
        {R"({"id":"a","prompt":"p","status":"done","created_at_unix":18446744073709551615,"events":[]})", ""},
        {"{" + head + R"(,"events":{}})", "invalid type: map, expected a sequence at line 1 column 71"},
        {"{" + head + R"(,"events":[],"id":"b"})", "duplicate field `id` at line 1 column 78"},
        {"{" + head + R"(,"events":[]} x)", "trailing characters at line 1 column 76"},
        // Array form.
        {R"(["a","p","done",5,[],null])", ""},
        {R"(["a","p","done",5,[],"s",{"output_tokens":1},"m"])", ""},
        {R"(["a","p","done",5,[]])", "invalid length 5, expected struct TaskRecord with 8 elements at line 1 column 21"},
        {R"(["a","p","done",5,[],null,{},null,1])", "trailing characters at line 1 column 35"},
        {R"(["a","p","done",5,[["action","clicked"]]])",
         "invalid length 5, expected struct TaskRecord with 8 elements at line 1 column 41"},
    };
    for (const auto& c : cases) {
        TaskRecord record;
        // Success yields an empty text(), so accepted and refused texts share one comparison.
        EXPECT_EQ(task::parse_task_record(c.text, record).text(), c.error) << c.text;
    }
}

TEST(TaskRecordReading, FillsAbsentMembersAndLosesUnknownOnes) {
    TaskRecord record;
    ASSERT_TRUE(task::parse_task_record(
        R"({"model":null,"events":[{"text":"t","kind":"needs_pin","at":1}],"extra":true,"scope":null,)"
        R"("created_at_unix":9,"status":"failed","prompt":"p","id":"x"})",
        record));
    EXPECT_EQ(record.status, TaskStatus::Failed);
    EXPECT_EQ(record.events, (std::vector<TaskEvent>{{EventKind::NeedsPin, "t"}}));
    EXPECT_FALSE(record.scope.has_value());
    EXPECT_FALSE(record.model.has_value());
    EXPECT_EQ(record.usage, Usage{});
    // Unknown members are accepted but not kept, so reading and rewriting a record drops them.
    const std::string written = task::write_task_record(record);
    EXPECT_EQ(written.find("extra"), std::string::npos);
    // Searched with its quotes because the bare letters also occur in `created_at_unix`.
    EXPECT_EQ(written.find("\"at\""), std::string::npos);

    TaskRecord fromArray;
    // Events and usage have array forms too: an event is kind then text, and `[1,2]` fills the
    // first two counters, leaving the others 0.
    ASSERT_TRUE(task::parse_task_record(R"(["a","p","done",5,[["action","clicked"]],"s",[1,2],"m"])", fromArray));
    EXPECT_EQ(fromArray.events, (std::vector<TaskEvent>{{EventKind::Action, "clicked"}}));
    EXPECT_EQ(fromArray.usage, (Usage{1, 2, 0, 0}));
    EXPECT_EQ(fromArray.scope, std::optional<std::string>("s"));
}

// The cases draw this rule: 1 to 128 ASCII letters, digits, `.`, `_` or `-`, with no dot in front.
// A final dot and a leading `_` or `-` are fine, while a trailing newline is refused.
TEST(TaskIds, FollowTheIdRule) {
    struct Case {
        std::string id;
        bool valid;
    } cases[] = {
        {"", false},
        {std::string(128, 'a'), true},
        {std::string(129, 'a'), false},
        {".hidden", false},
        {"ends.", true},
        {"a/b", false},
        {"a b", false},
        {"caf\u00e9", false},
        {"a\n", false},
        {"Az09-._", true},
        {"_-.x", true},
        {"19a2b3c4d5e6f708-0", true},
        {"123e4567-e89b-42d3-a456-426614174000", true},
    };
    for (const auto& c : cases) EXPECT_EQ(task::is_valid_task_id(c.id), c.valid) << c.id;
}

}  // namespace
