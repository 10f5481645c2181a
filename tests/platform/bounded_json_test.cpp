/*
 * Checks that parseOutsideJson reads or refuses text with the same words as the strict reader, and
 * that it also stops when a tree gets too deep or too costly in memory. Small builders generate
 * texts that sit just at or just past a limit, or far beyond it. Each result comes back as a
 * Status plus an output value, and beyondOutsideLimits tells a refusal for depth or memory from
 * one for malformed text. Lone surrogate escapes are mended in a separate step on the text, before
 * it is parsed.
 */
#include "platform/bounded_json.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// `levels` arrays inside one another around `core`.
std::string nestedArrays(std::size_t levels, const std::string& core = "") {
    // Bracket n stands at column n, so an error column on the first line is also the level that
    // was refused.
    return std::string(levels, '[') + core + std::string(levels, ']');
}

// `levels` objects inside one another, each the "a" member of the one around it.
std::string nestedObjects(std::size_t levels) {
    std::string text;
    // Each level adds five characters, so the brace of level n stands at column 5 * (n - 1) + 1;
    // level 128 gives 636.
    for (std::size_t i = 0; i < levels; ++i) text += "{\"a\":";
    text += "1";
    return text + std::string(levels, '}');
}

TEST(OutsideJson, ReadsWhatTheStrictReaderReadsAndRefusesTheRestWithItsReason) {
    using namespace std::string_literals;
    struct Case {
        const char* name;
        // Held as std::string with its own length, so that the cases built with the s suffix keep
        // their NUL bytes.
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
        {"a NUL byte after the value", "{\"a\":1}\0x"s, "trailing characters at line 1 column 8"},
        {"a NUL byte ending the text", "{\"a\":1}\0"s, "trailing characters at line 1 column 8"},
        {"a NUL byte after a number", "12\0 3"s, "trailing characters at line 1 column 3"},
        {"a NUL byte after white space", "[1] \0"s, "trailing characters at line 1 column 5"},
        {"a NUL byte on the next line", "{}\n\0"s, "trailing characters at line 2 column 1"},
        {"a NUL byte in a string", "{\"a\":\"x\0y\"}"s,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 8"},
        {"a NUL byte before the value", "\0{}"s, "expected value at line 1 column 1"},
    };
    for (const auto& c : cases) {
        // The marker shows whether the output was written: a refused text must leave it as it was.
        nlohmann::json value = "untouched";
        const platform::json::Status status = platform::parseOutsideJson(c.text, value);
        if (c.error.empty()) {
            EXPECT_TRUE(status) << c.name << ": " << status.text();
            EXPECT_EQ(value, nlohmann::json::parse(c.text)) << c.name;
            EXPECT_FALSE(platform::beyondOutsideLimits(status)) << c.name;
        } else {
            EXPECT_EQ(status.text(), c.error) << c.name;
            EXPECT_EQ(value, "untouched") << c.name;
            // In this table only the depth errors count as limits; malformed text must not.
            EXPECT_EQ(platform::beyondOutsideLimits(status), c.error.starts_with("recursion")) << c.name;
            // The strict reader refuses it with the same words.
            platform::json::Document document;
            platform::json::Status strict = platform::json::Document::parse(c.text, document);
            // Document::parse stops after the first value, so what follows it, as in "{} []", is
            // reported only by finish.
            if (strict) strict = document.finish();
            EXPECT_EQ(strict.text(), c.error) << c.name;
        }
    }
}

// 16 MiB of `element`s side by side in one array.
std::string sideBySide(const std::string& element) {
    // With "[[],[]]" the text grows by eight bytes a step and ends, after the bracket, at
    // 16,777,217 bytes holding 2,097,152 elements of three arrays each.
    std::string text = "[" + element;
    while (text.size() < (std::size_t{16} << 20)) text += "," + element;
    return text + "]";
}

// A tool server's list of `count` tools, each with six described parameters.
std::string toolList(int count) {
    std::string tools;
    for (int i = 0; i < count; ++i) {
        std::string properties;
        for (int p = 0; p < 6; ++p) {
            const std::string n = std::to_string(p);
            properties += (p ? ",\"param_" : "\"param_") + n +
                          R"(":{"type":"string","description":"The value )" + "of parameter number " + n +
                          R"( for this tool","enum":["a","b","c"]})";
        }
        tools += (i ? ",{\"name\":\"tool_" : "{\"name\":\"tool_") + std::to_string(i) +
                 R"(","description":"Reads the file at the given path and returns its contents as text.",)" +
                 R"("inputSchema":{"type":"object","properties":{)" + properties +
                 R"(},"required":["param_0","param_1"],"additionalProperties":false,)" +
                 R"("$schema":"http://json-schema.org/draft-07/schema#"}})";
    }
    return R"({"jsonrpc":"2.0","id":1,"result":{"tools":[)" + tools + "]}}";
}

TEST(OutsideJson, ATextWhoseTreeWouldPassTheMemoryBudgetIsRefusedWhereItPassesIt) {
    struct Case {
        const char* name;
        std::string text;
        bool read;
    };
    // The budget is on the tree, not on the text: the accepted single string is 16,777,218 bytes
    // long, one more than the refused arrays.
    const Case cases[] = {
        {"16 MiB of arrays two deep", sideBySide("[[],[]]"), false},
        {"16 MiB in one string", "\"" + std::string(std::size_t{16} << 20, 'x') + "\"", true},
        {"10,000 tools with their schemas", toolList(10'000), true},
    };
    for (const Case& c : cases) {
        nlohmann::json value = "untouched";
        const platform::json::Status status = platform::parseOutsideJson(c.text, value);
        if (c.read) {
            EXPECT_TRUE(status) << c.name << ": " << status.text();
            EXPECT_NE(value, "untouched") << c.name;
            continue;
        }
        // Only the start is compared, so the column where the budget runs out is left open.
        EXPECT_TRUE(status.text().starts_with("size limit exceeded at line 1 column "))
            << c.name << ": " << status.text();
        EXPECT_TRUE(platform::beyondOutsideLimits(status)) << c.name;
        EXPECT_EQ(value, "untouched") << c.name;
    }
}

TEST(OutsideJson, MembersAreSortedAndNumbersKeepTheirKind) {
    nlohmann::json value;
    // The first number is 2^64 - 1, which fits neither a signed integer nor, exactly, a double; it
    // survives only if kept as unsigned.
    ASSERT_TRUE(platform::parseOutsideJson(R"({"b":18446744073709551615,"a":-1,"c":1.5})", value));
    EXPECT_EQ(value.dump(), R"({"a":-1,"b":18446744073709551615,"c":1.5})");
    EXPECT_TRUE(value["b"].is_number_unsigned());
}

TEST(OutsideJson, LoneSurrogateEscapesReadAsTheReplacementCharacter) {
    struct Case {
        const char* text;
        const char* mended;  // nullptr: left as it is
        // A nullptr here means that the text must be refused.
        const char* read;    // the string value read from the mended text
    };
    const Case cases[] = {
        {R"(["\ud800"])", R"(["\ufffd"])", "\xEF\xBF\xBD"},
        {R"(["caf\udce9.txt"])", R"(["caf\ufffd.txt"])", "caf\xEF\xBF\xBD.txt"},
        {R"(["\uD800\u0041"])", R"(["\ufffd\u0041"])", "\xEF\xBF\xBD" "A"},
        {R"(["\ud800\ud800\udc00"])", R"(["\ufffd\ud800\udc00"])", "\xEF\xBF\xBD\xF0\x90\x80\x80"},
        {R"(["\udc00\ud800"])", R"(["\ufffd\ufffd"])", "\xEF\xBF\xBD\xEF\xBF\xBD"},
        // a pair, an escaped backslash before "ud800", and no escape at all stay as they are
        {R"(["\ud83d\ude00"])", nullptr, "\xF0\x9F\x98\x80"},
        {R"(["\\ud800"])", nullptr, "\\ud800"},
        {R"(["\u00e9 plain"])", nullptr, "\xC3\xA9 plain"},
        {R"(["\ud8"])", nullptr, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const std::optional<std::string> mended = platform::withLoneSurrogatesReplaced(c.text);
        if (c.mended)
            EXPECT_EQ(mended, std::optional<std::string>(c.mended));
        else
            EXPECT_FALSE(mended);
        nlohmann::json value;
        // An empty result from the mending step means nothing had to change, so the original text
        // is parsed.
        const auto status = platform::parseOutsideJson(mended.value_or(c.text), value);
        if (!c.read) {
            EXPECT_FALSE(status);
            continue;
        }
        ASSERT_TRUE(status) << status.text();
        EXPECT_EQ(value[0].get<std::string>(), c.read);
    }
}

}  // namespace
