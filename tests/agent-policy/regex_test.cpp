/*
 * Pins down what the pattern engine answers: a search ends in a match with its span, in no match,
 * or undecided when the subject is ill-formed or a limit is hit. Compiling comes first and can
 * fail, so most tests go through one helper that reports a bad pattern with its error. Replacing
 * and escaping are checked by the exact text they give back.
 */
#include "agent-policy/src/regex.h"

#include <gtest/gtest.h>

namespace agent_policy {
namespace {

Regex compiled(std::string_view pattern) {
    std::string error;
    std::optional<Regex> regex = Regex::compile(pattern, &error);
    EXPECT_TRUE(regex) << pattern << ": " << error;
    return std::move(*regex);
}

TEST(Regex, FirstMatchWithItsSpan) {
    Regex re = compiled("(?i)b+|a");
    Regex::Found found = re.find("xxBBbaa");
    EXPECT_EQ(found.outcome, Regex::Outcome::Match);
    // The run BBb starts at byte 2, and end is one past its last byte: 5 - 2 = 3 bytes matched.
    EXPECT_EQ(found.start, 2u);
    EXPECT_EQ(found.end, 5u);
    EXPECT_EQ(re.find("xyz").outcome, Regex::Outcome::NoMatch);
    EXPECT_TRUE(re.test("A"));
    EXPECT_FALSE(re.test(""));
}

TEST(Regex, UnicodeClassesBoundariesAndLineEnds) {
    // White space and word characters are Unicode-aware.
    EXPECT_TRUE(compiled(R"(^a\sb$)").test("a\u00a0b"));
    EXPECT_TRUE(compiled(R"(^\w+$)").test("grüße"));
    // é is a word character, so there is no boundary between it and g.
    EXPECT_FALSE(compiled(R"(\bgh\b)").test("égh"));
    // Case folding beyond ASCII.
    EXPECT_TRUE(compiled("(?i)^straße$").test("STRAßE"));
    EXPECT_TRUE(compiled("(?i)^ÉTÉ$").test("été"));
    // "$" only at the very end; "." and [^\n] stop at a line feed; no other line break counts.
    EXPECT_FALSE(compiled("^a$").test("a\n"));
    EXPECT_TRUE(compiled("a$").test("b\na"));
    EXPECT_FALSE(compiled("a.b").test("a\nb"));
    EXPECT_TRUE(compiled("a.b").test("a\rb"));
    // Spans are byte offsets.
    Regex::Found found = compiled("ü+").find("aüüb");
    // a is byte 0 and each ü takes two bytes, so the match covers bytes 1 to 4.
    EXPECT_EQ(found.start, 1u);
    EXPECT_EQ(found.end, 5u);
}

TEST(Regex, CompileErrorsAndIllFormedSubjects) {
    std::string error;
    EXPECT_FALSE(Regex::compile("(unclosed", &error));
    EXPECT_FALSE(error.empty());
    EXPECT_FALSE(Regex::compile("\xff"));
    // An ill-formed subject cannot be searched, and says so instead of "no match".
    EXPECT_EQ(compiled("a").find("\xff a").outcome, Regex::Outcome::Undecided);
}

TEST(Regex, LimitsEndACatastrophicSearchAsUndecided) {
    Regex re = compiled("(a+)+$");
    EXPECT_EQ(re.find(std::string(40, 'a') + "b").outcome, Regex::Outcome::Undecided);
    // test() can only say yes or no, and says yes for an undecided search: a caller that guards
    // something with it errs towards a match.
    EXPECT_TRUE(re.test(std::string(40, 'a') + "b"));
    EXPECT_EQ(re.find(std::string(40, 'a')).outcome, Regex::Outcome::Match);
}

TEST(Regex, ReplaceAllWithGroupReferences) {
    Regex camel = compiled("([a-z0-9])([A-Z])");
    EXPECT_EQ(camel.replace_all("sendMessageNow1X", "$1 $2"), "send Message Now1 X");
    EXPECT_EQ(camel.replace_all("", "$1 $2"), "");
    EXPECT_EQ(camel.replace_all("plain", "$1 $2"), "plain");
    // Output much longer than the input.
    std::string many;
    for (int i = 0; i < 100; ++i) many += "aB";
    std::string expected;
    for (int i = 0; i < 100; ++i) expected += "a[${x}]B";
    // $$ gives one dollar sign, which leaves {x} as plain text. Each two-byte aB grows to eight
    // bytes, so 200 bytes become 800.
    EXPECT_EQ(camel.replace_all(many, "${1}[$${x}]$2"), expected);
    EXPECT_EQ(compiled("[_:./\\\\-]+").replace_all("a__b/.\\c", " "), "a b c");
}

TEST(Regex, EscapedLiteralsMatchThemselves) {
    const std::string literal = "a.b*c+d?(e)[f]{g}|h^i$j\\k/l-m é n\tnul";
    Regex re = compiled("^" + Regex::escape(literal) + "$");
    EXPECT_TRUE(re.test(literal));
    // Only the first dot differs; left unescaped it would accept the x.
    EXPECT_FALSE(re.test("axb*c+d?(e)[f]{g}|h^i$j\\k/l-m é n\tnul"));
    EXPECT_EQ(Regex::escape("hooks.slack.com"), "hooks\\.slack\\.com");
    EXPECT_EQ(Regex::escape("a_b9"), "a_b9");
}

TEST(Regex, MovesOwnership) {
    Regex a = compiled("x");
    Regex b = std::move(a);
    EXPECT_TRUE(b.test("x"));
    a = std::move(b);
    EXPECT_TRUE(a.test("x"));
}

}  // namespace
}  // namespace agent_policy
