#include "platform/typed_text.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(TypedText, KeepsWhatKeysTypeAndDropsTheRest) {
    struct Case {
        std::string text;
        std::string typed;
    };
    const Case cases[] = {
        {"ls -la\n", "ls -la\n"},
        {"a\rb", "a\nb"},
        {"a\tb", "a\tb"},
        {"r\x01m\x1b \x7fx", "rm x"},
        {"a\xc2\x85" "b\xc2\x9f" "c", "abc"},               // C1 controls
        {"Grüße — naïve 日本 🙂", "Grüße — naïve 日本 🙂"},  // everything printable stays
        {"\xef\xbf\xbd", "\xef\xbf\xbd"},                  // a real replacement character stays
        {"r\xffm", "rm"},                                  // a byte that starts nothing
        {"a\xc0\xaf" "b", "ab"},                           // an overlong "/"
        {"a\xed\xa0\x80" "b", "ab"},                       // a surrogate
        {"a\xe2\x82", "a"},                                // cut short at the end
        {std::string("a\0b", 3), "ab"},
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(platform::typedText(c.text), c.typed) << c.text;
}

TEST(TypedText, ALineEndIsOneReturnWhicheverWayItIsWritten) {
    struct Case {
        std::string text;
        std::string typed;
    };
    const Case cases[] = {
        {"\r\n", "\n"},  // Windows
        {"\r", "\n"},    // classic Mac, a terminal's Enter
        {"\n", "\n"},
        {"\n\r", "\n\n"},  // a line end and then another, not one written backwards
        {"one\r\ntwo\r\n\r\nfour", "one\ntwo\n\nfour"},
        {"a\r\r\nb", "a\n\nb"},
        {"a\n\nb", "a\n\nb"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::typedText(c.text), c.typed) << testing::PrintToString(c.text);
        // Typing what a text types types the same: the agent types what its policy read.
        EXPECT_EQ(platform::typedText(platform::typedText(c.text)), c.typed) << testing::PrintToString(c.text);
    }
}

}  // namespace
