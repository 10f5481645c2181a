/*
 * Checks how token counts are read from JSON text or from a parsed value, written back and added
 * up. Rows of input drive the reader, and each row compares either the resulting counts or the
 * exact error text. The writers are compared with golden files, the sum with numbers at the top of
 * the 64-bit range. The tests share no state and do not depend on their order.
 */
#include "agent-core/src/usage.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/json_reader.h"
#include "tests/support/temp_dir.h"

namespace {

using agent_core::Usage;
namespace json = platform::json;
namespace llm = agent_core::llm;

std::string golden(const std::string& name) {
    return test_support::readFile(std::string(VELMORA_SOURCE_DIR) + "/tests/agent-core/golden/" + name);
}

TEST(UsageReading, ReadsCountsAndRefusesBadOnes) {
    // An error's column is where the reader stopped: in {"input_tokens":-1} the value fills
    // columns 17 and 18, hence 18. A repeated name fails at the end of its second key, before its
    // value is looked at.
    struct Case {
        const char* text;
        Usage expected;
        const char* error;  // "" when the text reads
    } cases[] = {
        {"{}", {}, ""},
        {R"({"output_tokens":7})", {0, 7, 0, 0}, ""},
        {R"({"input_tokens":1,"output_tokens":2,"cache_read_input_tokens":3,"cache_creation_input_tokens":4})",
         {1, 2, 3, 4}, ""},
        {R"({"cache_read_input_tokens":18446744073709551615})", {0, 0, 18446744073709551615u, 0}, ""},
        {R"({"extra":{"nested":[1,2]},"input_tokens":5,"note":"x"})", {5, 0, 0, 0}, ""},
        {"[1,2]", {1, 2, 0, 0}, ""},
        {"[]", {}, ""},
        {"[1,2,3,4]", {1, 2, 3, 4}, ""},
        {R"({"input_tokens":-1})", {}, "invalid value: integer `-1`, expected u64 at line 1 column 18"},
        {R"({"input_tokens":1.5})", {}, "invalid type: floating point `1.5`, expected u64 at line 1 column 19"},
        {R"({"input_tokens":1e2})", {}, "invalid type: floating point `100.0`, expected u64 at line 1 column 19"},
        {R"({"input_tokens":null})", {}, "invalid type: null, expected u64 at line 1 column 20"},
        {R"({"input_tokens":"3"})", {}, "invalid type: string \"3\", expected u64 at line 1 column 19"},
        {R"({"input_tokens":18446744073709551616})", {},
         "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 36"},
        {R"({"input_tokens":1,"input_tokens":1})", {}, "duplicate field `input_tokens` at line 1 column 32"},
        {"[1,2,3,4,5]", {}, "trailing characters at line 1 column 10"},
        {"null", {}, "invalid type: null, expected struct Usage at line 1 column 4"},
    };
    for (const auto& c : cases) {
        Usage usage;
        json::Status status = json::readText(c.text, usage, llm::read_usage);
        EXPECT_EQ(status.text(), c.error) << c.text;
        // Error rows leave expected at zeros, which says nothing about what a failed read leaves
        // in usage.
        if (status) {
            EXPECT_EQ(usage, c.expected) << c.text;
        }
    }
}

TEST(UsageReading, ReadsAParsedValue) {
    Usage usage;
    ASSERT_TRUE(json::readValue(nlohmann::json::parse(R"({"output_tokens":7,"other":{}})"), usage, llm::read_usage));
    EXPECT_EQ(usage, (Usage{0, 7, 0, 0}));
    // A parsed value has no position in a text, so the message ends without line and column.
    EXPECT_EQ(json::readValue(nlohmann::json::parse(R"({"input_tokens":-1})"), usage, llm::read_usage).text(),
              "invalid value: integer `-1`, expected u64");
}

TEST(UsageWriting, DeclaredOrderAsAMemberSortedAsAValue) {
    // Four different counts make a swapped pair visible in either golden file.
    const Usage usage{1, 2, 3, 4};
    EXPECT_EQ(json::write(llm::usage_to_member(usage)), golden("usage_member.json"));
    EXPECT_EQ(json::write(llm::usage_to_value(usage)), golden("usage_value.json"));
}

TEST(UsageSums, SaturateInsteadOfWrapping) {
    // UINT64_MAX - 1 plus 3 would wrap to 1 and UINT64_MAX plus 1 to 0; both must stay at
    // UINT64_MAX, while 5 + 5 and 0 + 1 add as usual.
    const Usage big{UINT64_MAX - 1, 5, 0, UINT64_MAX};
    EXPECT_EQ(llm::saturating_add(big, Usage{3, 5, 1, 1}), (Usage{UINT64_MAX, 10, 1, UINT64_MAX}));
}

}  // namespace
