/*
 * Pins down the exact values, error texts and positions of the JSON reader, and the layouts of the
 * writer. Text goes through Document::parse into a tree, a Cursor on its root is handed to a
 * reader function that fills a struct, and finish then checks that nothing follows the value.
 * Already parsed nlohmann values take the same reader functions through readValue, but their
 * errors carry no position. Lines count from 1 and columns count bytes; column 0 means nothing on
 * that line has been read yet.
 */
#include "platform/json_reader.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace json = platform::json;

namespace {

// A small record with one field of each kind the readers offer.
struct Sample {
    std::string name;
    std::uint32_t count = 0;
    std::optional<std::string> note;
    std::vector<std::string> tags;
    bool flag = false;
};

// The order of the calls matters, because the array form assigns elements to members by position.
// A missing required member is an error, a missing or null optional one is left empty, and a
// defaulted one may be missing but not null.
json::Status readSample(const json::Cursor& c, Sample& out) {
    return json::Record("struct Sample")
        .required("name", out.name)
        .required("count", out.count)
        .optional("note", out.note)
        .defaulted("tags", out.tags)
        .defaulted("flag", out.flag)
        .read(c);
}

std::string sampleError(const std::string& text) {
    Sample sample;
    return json::readText(text, sample, readSample).text();
}

struct ErrorCase {
    const char* text;
    const char* error;
};

// Errors in the record layer: texts and where the reader stopped.
TEST(JsonRecordReading, ReportsRecordFaultsWithTheirPositions) {
    // A wrong scalar is reported at its last character, but an array or object at the character
    // before its opening bracket: in "count":[1] that is the colon, column 20. A missing member is
    // reported at the closing brace. A number of the right kind but out of range, such as
    // 4294967296 (2^32) for u32, is an "invalid value"; a wrong kind, 1.0 included, is an "invalid
    // type". The last case shows that escapes count with all their characters in the text.
    const ErrorCase cases[] = {
        {R"({"name":"a"})", "missing field `count` at line 1 column 12"},
        {"{\n  \"count\": 1\n}", "missing field `name` at line 3 column 1"},
        {R"({"name":"a","count":1,"name":"b"})", "duplicate field `name` at line 1 column 28"},
        {R"({"name":"a","count":1,"name" : "b"})", "duplicate field `name` at line 1 column 29"},
        {R"({"name":5,"count":1})", "invalid type: integer `5`, expected a string at line 1 column 9"},
        {R"({"name":"a","count":"7"})", "invalid type: string \"7\", expected u32 at line 1 column 23"},
        {R"({"name":"a","count":-1})", "invalid value: integer `-1`, expected u32 at line 1 column 22"},
        {R"({"name":"a","count":4294967296})", "invalid value: integer `4294967296`, expected u32 at line 1 column 30"},
        {R"({"name":"a","count":1.0})", "invalid type: floating point `1.0`, expected u32 at line 1 column 23"},
        {R"({"name":"a","count":1e3})", "invalid type: floating point `1000.0`, expected u32 at line 1 column 23"},
        {R"({"name":"a","count":-0})", "invalid type: floating point `-0.0`, expected u32 at line 1 column 22"},
        {R"({"name":"a","count":null})", "invalid type: null, expected u32 at line 1 column 24"},
        {R"({"name":"a","count":[1]})", "invalid type: sequence, expected u32 at line 1 column 20"},
        {R"({"name":"a","count": {}})", "invalid type: map, expected u32 at line 1 column 21"},
        {R"({"name":"a","count":1,"flag":null})", "invalid type: null, expected a boolean at line 1 column 33"},
        {R"({"name":"a","count":1,"tags":"x"})", "invalid type: string \"x\", expected a sequence at line 1 column 32"},
        {R"({"name":"a","count":1,"tags":["x",2]})", "invalid type: integer `2`, expected a string at line 1 column 35"},
        {R"("a")", "invalid type: string \"a\", expected struct Sample at line 1 column 3"},
        {R"(true)", "invalid type: boolean `true`, expected struct Sample at line 1 column 4"},
        {R"(["a"])", "invalid length 1, expected struct Sample with 5 elements at line 1 column 5"},
        {R"(["a",1,null,[],false,0])", "trailing characters at line 1 column 22"},
        {R"({"name":"a","count":1} x)", "trailing characters at line 1 column 24"},
        {"{\"name\":\"tab\\there \\\"q\\\" \\u0301\",\"count\":\"x\"}",
         "invalid type: string \"x\", expected u32 at line 1 column 44"},
    };
    for (const auto& c : cases) EXPECT_EQ(sampleError(c.text), c.error) << c.text;
}

TEST(JsonRecordReading, ReadsBothFormsAndSkipsUnknownMembers) {
    Sample sample;
    // The unknown member is passed over with everything nested in it, and members may come in any
    // order.
    ASSERT_TRUE(json::readText(R"({"extra":{"deep":[1,{"x":null}]},"count":3,"name":"n","note":null,"tags":["a"]})",
                               sample, readSample));
    EXPECT_EQ(sample.name, "n");
    EXPECT_EQ(sample.count, 3u);
    EXPECT_FALSE(sample.note.has_value());
    EXPECT_EQ(sample.tags, std::vector<std::string>{"a"});

    Sample fromArray;
    // The array may stop after the third element, because the two members left are defaulted; the
    // count is the largest u32.
    ASSERT_TRUE(json::readText(R"(["m", 4294967295, "n"])", fromArray, readSample));
    EXPECT_EQ(fromArray.name, "m");
    EXPECT_EQ(fromArray.count, 4294967295u);
    EXPECT_EQ(fromArray.note, std::optional<std::string>("n"));
    // The optional member still needs its element in the array form.
    Sample shortArray;
    EXPECT_EQ(json::readText(R"(["m", 1])", shortArray, readSample).text(),
              "invalid length 2, expected struct Sample with 5 elements at line 1 column 8");
}

TEST(JsonRecordReading, RefusesUnknownMembersWhenAsked) {
    struct Origin {
        std::string kind, id;
    } origin;
    auto read = [&](const json::Cursor& c, Origin& o) {
        // With denyUnknown an unlisted member is an error at the end of its name, reported here
        // before the missing `id` is noticed.
        return json::Record("struct Origin").required("kind", o.kind).required("id", o.id).denyUnknown().read(c);
    };
    EXPECT_EQ(json::readText(R"({"kind":"a","x":1})", origin, read).text(),
              "unknown field `x`, expected `kind` or `id` at line 1 column 15");
    EXPECT_EQ(json::readText(R"([])", origin, read).text(),
              "invalid length 0, expected struct Origin with 2 elements at line 1 column 2");
}

// Malformed text: the reader's own messages and positions.
TEST(JsonSyntax, ReportsMalformedTextWithPositions) {
    const ErrorCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"{\"name\":", "EOF while parsing a value at line 1 column 8"},
        {"{\"name\":\"a\",", "EOF while parsing a value at line 1 column 12"},
        {"{", "EOF while parsing an object at line 1 column 1"},
        {"{\"name\"", "EOF while parsing an object at line 1 column 7"},
        {"{\"name\":1", "EOF while parsing an object at line 1 column 9"},
        {"[", "EOF while parsing a list at line 1 column 1"},
        {"[1", "EOF while parsing a list at line 1 column 2"},
        {"{\"na", "EOF while parsing a string at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"{\"a\":x}", "expected value at line 1 column 6"},
        {"{\"a\":}", "expected value at line 1 column 6"},
        {"[,1]", "expected value at line 1 column 2"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"trux", "expected ident at line 1 column 4"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"{}\n\n  x", "trailing characters at line 3 column 3"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"\"a\\x\"", "invalid escape at line 1 column 4"},
        {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
        {"\xEF\xBB\xBF{}", "expected value at line 1 column 1"},
        {"\"\xC3\x28\"", "invalid unicode code point at line 1 column 3"},
        {"{\"a\":1,", "EOF while parsing a value at line 1 column 7"},
        {"[1,", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\":1 x", "expected `,` or `}` at line 1 column 8"},
        {"{\"a\" : 1,\n \"b\" 2}", "expected `:` at line 2 column 6"},
        {"01", "invalid number at line 1 column 2"},
        {"[-01]", "invalid number at line 1 column 4"},
        {"[1,,2]", "expected value at line 1 column 4"},
        {"\"\\u12\"", "invalid escape at line 1 column 6"},
        {"\"\\ud800x\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"nul", "EOF while parsing a value at line 1 column 3"},
        {"[true false]", "expected `,` or `]` at line 1 column 7"},
    };
    for (const auto& c : cases) {
        json::Document d;
        json::Status s = json::Document::parse(c.text, d);
        // Trailing text is found only by finish, which is asked only when the value itself was
        // read.
        if (s) s = d.finish();
        EXPECT_EQ(s.text(), c.error) << c.text;
    }
    // A NUL byte is not the end of the text.
    json::Document d;
    // The length is given because a string built from the literal alone would stop at the NUL
    // byte.
    json::Status s = json::Document::parse(std::string("{}\0", 3), d);
    ASSERT_TRUE(s);
    EXPECT_EQ(d.finish().text(), "trailing characters at line 1 column 3");
}

TEST(JsonSyntax, LimitsNesting) {
    json::Document d;
    // 127 levels are the most that is read; the 128th opening bracket is refused on sight, whether
    // or not it is ever closed.
    EXPECT_TRUE(json::Document::parse(std::string(127, '[') + std::string(127, ']'), d));
    EXPECT_EQ(json::Document::parse(std::string(128, '[') + std::string(128, ']'), d).text(),
              "recursion limit exceeded at line 1 column 128");
    // Deep input is refused early instead of exhausting the stack.
    EXPECT_FALSE(json::Document::parse(std::string(100000, '['), d));
}

TEST(JsonSyntax, KeepsNumberKinds) {
    json::Document d;
    // These sit at the edges of the integer kinds: 2^64 - 1 is still unsigned, 2^64 no longer fits
    // and becomes a float, and -2^63 is the smallest signed value.
    ASSERT_TRUE(json::Document::parse("[18446744073709551615, 18446744073709551616, -9223372036854775808, -1, 1.5]", d));
    const auto& items = d.root().value().items;
    EXPECT_EQ(items[0].kind, json::Kind::Unsigned);
    EXPECT_EQ(items[1].kind, json::Kind::Float);
    EXPECT_EQ(items[2].kind, json::Kind::Signed);
    EXPECT_EQ(items[3].kind, json::Kind::Signed);
    EXPECT_EQ(items[4].kind, json::Kind::Float);
    std::uint64_t big = 0;
    EXPECT_TRUE(d.root().at(items[0]).read(big));
    EXPECT_EQ(big, UINT64_MAX);
    // A float is not turned back into an integer, even when it is whole. Its shortest digits are
    // padded with zeros in the message, so they differ from those in the text.
    EXPECT_EQ(d.root().at(items[1]).read(big).text(),
              "invalid type: floating point `18446744073709552000.0`, expected u64 at line 1 column 43");
}

// A parsed value is held to the same depth as text, with the same error (without a position),
// however deep it goes: no reading path may run out of stack.
TEST(JsonValueReading, LimitsNestingLikeText) {
    // Wraps a null from the inside out, in a loop rather than by recursion, moving the tree built
    // so far into each new level instead of copying it. The null is not a level, so depth counts
    // only the containers.
    auto nested = [](std::size_t depth, bool objects) {
        nlohmann::json value = nullptr;
        for (std::size_t i = 0; i < depth; ++i)
            value =
                objects ? nlohmann::json{{"a", std::move(value)}} : nlohmann::json::array({std::move(value)});
        return value;
    };
    // Reads nothing, so a depth error can only come from taking over the value, before any reader
    // runs.
    auto readAny = [](const json::Cursor&, int&) { return json::Status(); };
    int ignored = 0;
    for (bool objects : {false, true}) {
        SCOPED_TRACE(objects ? "objects" : "arrays");
        EXPECT_TRUE(json::readValue(nested(127, objects), ignored, readAny));
        EXPECT_EQ(json::readValue(nested(128, objects), ignored, readAny).text(), "recursion limit exceeded");
        EXPECT_EQ(json::readValue(nested(100000, objects), ignored, readAny).text(),
                  "recursion limit exceeded");
        json::Document document;
        EXPECT_FALSE(json::Document::fromValue(nlohmann::ordered_json(nested(128, objects)), document));
    }
}

// Reading an already parsed value: no positions, members by name, the last repeated one wins.
TEST(JsonValueReading, ReadsWithoutPositions) {
    Sample sample;
    EXPECT_EQ(json::readValue(nlohmann::json::parse(R"({"name":"a"})"), sample, readSample).text(),
              "missing field `count`");
    EXPECT_EQ(json::readValue(nlohmann::json::parse(R"({"name":"a","count":"x"})"), sample, readSample).text(),
              "invalid type: string \"x\", expected u32");
    // The nlohmann parser has already dropped the first `count`, so no duplicate is left to
    // report; the same text given to readText would be an error.
    ASSERT_TRUE(json::readValue(nlohmann::json::parse(R"({"name":"a","count":1,"count":2})"), sample, readSample));
    EXPECT_EQ(sample.count, 2u);
    // The same six elements as text give "trailing characters" at the sixth; here the whole length
    // is named instead.
    EXPECT_EQ(json::readValue(nlohmann::json::parse(R"(["a",1,null,[],false,0])"), sample, readSample).text(),
              "invalid length 6, expected fewer elements in array");
}

TEST(JsonVariants, NamesTheExpectedVariants) {
    enum class Color { Red, Green, Blue };
    // Names are matched to enumerators by position only, "blue" at index 2 being Color::Blue, so
    // both lists must keep the same order. Matching is case-sensitive.
    static constexpr std::array<std::string_view, 3> kNames = {"red", "green", "blue"};
    auto read = [](const json::Cursor& c, Color& out) { return json::readEnum(c, kNames, "enum Color", out); };
    Color color{};
    ASSERT_TRUE(json::readText(R"("blue")", color, read));
    EXPECT_EQ(color, Color::Blue);
    EXPECT_EQ(json::readText(R"("Blue")", color, read).text(),
              "unknown variant `Blue`, expected one of `red`, `green`, `blue` at line 1 column 6");
    EXPECT_EQ(json::readText("4", color, read).text(), "invalid type: integer `4`, expected enum Color at line 1 column 1");
    static constexpr std::array<std::string_view, 2> kTwo = {"kind", "id"};
    // Two names are joined by "or"; three, as above, are listed after "one of".
    EXPECT_EQ(json::oneOf(kTwo), "`kind` or `id`");
}

TEST(JsonDescriptions, QuoteStringsAndFloatsLikeTheReader) {
    // Quotes, backslashes and control characters are escaped, and so are characters that are hard
    // to see or that attach to the one before: a combining accent, a zero-width space, a no-break
    // space. Ordinary letters such as é and emoji stay as they are. Floats are spelled out without
    // an exponent, 1e20 with all its zeros.
    struct Case {
        const char* text;
        const char* found;
    } cases[] = {
        {R"("a\"b\\c\n\t\r\u0000")", "string \"a\\\"b\\\\c\\n\\t\\r\\0\""},
        {"\"e\\u0301\"", "string \"e\\u{301}\""},
        {"\"\\u200b\\u00a0 \"", "string \"\\u{200b}\\u{a0} \""},
        {"\"caf\u00e9 \U0001F600\"", "string \"caf\u00e9 \U0001F600\""},
        {"10.5", "floating point `10.5`"},
        {"1e20", "floating point `100000000000000000000.0`"},
        {"1e-7", "floating point `0.0000001`"},
        {"false", "boolean `false`"},
        {"-3", "integer `-3`"},
    };
    for (const auto& c : cases) {
        json::Document d;
        ASSERT_TRUE(json::Document::parse(c.text, d)) << c.text;
        EXPECT_EQ(d.root().unexpected(), c.found) << c.text;
    }
}

TEST(JsonWriting, FloatForms) {
    // Both forms keep ".0" on whole numbers and change to an exponent at 1e16. They part for small
    // values: the debug form already writes 0.00001 as 1e-5, while the written form keeps the
    // plain digits there and uses an exponent for 1.5e-7.
    struct Case {
        double value;
        const char* written;
        const char* debug;
    } cases[] = {
        {5.0, "5.0", "5.0"},
        {0.1, "0.1", "0.1"},
        {-2.5, "-2.5", "-2.5"},
        {0.0, "0.0", "0.0"},
        {1e15, "1000000000000000.0", "1000000000000000.0"},
        {1e16, "1e16", "1e16"},
        {1.5e16, "1.5e16", "1.5e16"},
        {0.0001, "0.0001", "0.0001"},
        {0.00001, "0.00001", "1e-5"},
        {1.5e-7, "1.5e-7", "1.5e-7"},
        {5e-5, "0.00005", "5e-5"},
        {123456.789, "123456.789", "123456.789"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(json::formatFloat(c.value), c.written) << c.value;
        EXPECT_EQ(json::debugFloat(c.value), c.debug) << c.value;
    }
    EXPECT_EQ(json::displayFloat(10.0), "10.0");
}

TEST(JsonWriting, PrettyAndCompactLayouts) {
    // An ordered value keeps the order of insertion, so "z" must come out before "a".
    nlohmann::ordered_json record;
    record["z"] = "text \"q\"\n\x01";
    record["a"] = nlohmann::ordered_json::array();
    record["list"] = {1, -2, 2.0};
    record["obj"] = nlohmann::ordered_json::object();
    record["nested"] = {{"k", nullptr}, {"b", true}};
    // Empty arrays and objects stay on one line, the float 2.0 keeps its fraction, and no newline
    // follows the last brace.
    EXPECT_EQ(json::write(record, json::Layout::Pretty),
              "{\n"
              "  \"z\": \"text \\\"q\\\"\\n\\u0001\",\n"
              "  \"a\": [],\n"
              "  \"list\": [\n"
              "    1,\n"
              "    -2,\n"
              "    2.0\n"
              "  ],\n"
              "  \"obj\": {},\n"
              "  \"nested\": {\n"
              "    \"k\": null,\n"
              "    \"b\": true\n"
              "  }\n"
              "}");
    EXPECT_EQ(json::write(record), R"({"z":"text \"q\"\n\u0001","a":[],"list":[1,-2,2.0],"obj":{},"nested":{"k":null,"b":true}})");
    // A plain json value keeps its members sorted by name.
    nlohmann::json sorted = {{"b", 1}, {"a", 2}};
    EXPECT_EQ(json::write(sorted), R"({"a":2,"b":1})");
    // A byte that is not valid UTF-8 is written as U+FFFD, so the output is still valid JSON.
    EXPECT_EQ(json::quote("\xFF"), "\"\xEF\xBF\xBD\"");
}

}  // namespace

namespace {

// An internally tagged variant is read from the buffered value: no position inside it, and the
// whole value's end as the place when reading text.
TEST(JsonContentReading, ReadsBufferedVariantsWithoutInnerPositions) {
    struct Point {
        std::int32_t x = 0, y = 0;
    } point;
    // Unknown members are not denied, so the `kind` tag beside the coordinates is passed over.
    auto readPoint = [](const json::Cursor& c, Point& p) {
        return json::Record("struct Point").required("x", p.x).required("y", p.y).read(c);
    };
    json::Document d;
    ASSERT_TRUE(json::Document::parse(R"({"kind":"point","x":1,"x":2})", d));
    // The buffered form still holds both `x` members, so the repetition is found, unlike in a
    // value parsed by nlohmann.
    json::Status s = readPoint(d.root().asContent(), point);
    EXPECT_EQ(s.text(), "duplicate field `x`");
    // place adds the position afterwards: column 28 is the closing brace of the whole object, not
    // the repeated name.
    EXPECT_EQ(d.root().place(s.error()).text(), "duplicate field `x` at line 1 column 28");
    ASSERT_TRUE(json::Document::parse(R"([1,2,3])", d));
    // The same array fails in two ways: buffered, its full length is known and named; read
    // directly, the third element at column 6 counts as trailing.
    EXPECT_EQ(readPoint(d.root().asContent(), point).text(), "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(readPoint(d.root(), point).text(), "trailing characters at line 1 column 6");
}

}  // namespace
