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
        {"a\r\nb", "a\n\nb"},  // each types its own Return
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

}  // namespace
