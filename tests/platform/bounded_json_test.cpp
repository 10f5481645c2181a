#include "platform/bounded_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// `levels` arrays inside one another around `core`.
std::string nestedArrays(std::size_t levels, const std::string& core = "") {
    return std::string(levels, '[') + core + std::string(levels, ']');
}

// `levels` objects inside one another, each the "a" member of the one around it.
std::string nestedObjects(std::size_t levels) {
    std::string text;
    for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(levels, '}');
}

TEST(OutsideJson, ReadsWhatTheStrictReaderReadsAndRefusesTheRestWithItsReason) {
    struct Case {
        const char* name;
        std::string text;
        std::string error;  // empty: read
    };
    const std::vector<Case> cases = {
        {"arrays at the limit", nestedArrays(platform::kOutsideJsonLevels, "1"), ""},
        {"objects at the limit", nestedObjects(platform::kOutsideJsonLevels), ""},
        {"arrays one level deeper", nestedArrays(platform::kOutsideJsonLevels + 1),
         "recursion limit exceeded at line 1 column 128"},
        {"objects one level deeper", nestedObjects(platform::kOutsideJsonLevels + 1),
         "recursion limit exceeded at line 1 column 636"},
        {"100,000 arrays", nestedArrays(100'000), "recursion limit exceeded at line 1 column 128"},
        {"100,000 objects, never closed", std::string(100'000, '{'),
         "key must be a string at line 1 column 2"},
        {"deep after a newline", "{\"x\":\n" + nestedArrays(100'000),
         "recursion limit exceeded at line 2 column 127"},
        {"not JSON", "hello", "expected value at line 1 column 1"},
        {"two values", "{} []", "trailing characters at line 1 column 4"},
        {"empty", "", "EOF while parsing a value at line 1 column 0"},
        {"after a byte-order mark", "\xEF\xBB\xBF{\"a\":[1]}", ""},
    };
    for (const auto& c : cases) {
        nlohmann::json value = "untouched";
        const platform::json::Status status = platform::parseOutsideJson(c.text, value);
        if (c.error.empty()) {
            EXPECT_TRUE(status) << c.name << ": " << status.text();
            EXPECT_EQ(value, nlohmann::json::parse(c.text)) << c.name;
            EXPECT_FALSE(platform::nestsTooDeep(status)) << c.name;
        } else {
            EXPECT_EQ(status.text(), c.error) << c.name;
            EXPECT_EQ(value, "untouched") << c.name;
            EXPECT_EQ(platform::nestsTooDeep(status), c.error.starts_with("recursion")) << c.name;
        }
    }
}

TEST(OutsideJson, MembersAreSortedAndNumbersKeepTheirKind) {
    nlohmann::json value;
    ASSERT_TRUE(platform::parseOutsideJson(R"({"b":18446744073709551615,"a":-1,"c":1.5})", value));
    EXPECT_EQ(value.dump(), R"({"a":-1,"b":18446744073709551615,"c":1.5})");
    EXPECT_TRUE(value["b"].is_number_unsigned());
}

}  // namespace
