/*
 * Runs the text functions over tables of input and expected output: counting, cutting, decoding,
 * normalising, case mapping, trimming and debug quoting. The shared samples are strings whose
 * numbers of bytes, code points, UTF-16 units and visible characters differ, so a function that
 * counts in the wrong unit gives a wrong number. Ill-formed bytes appear in many tables because
 * the functions take raw bytes and must give a defined result for them. A trace naming the input
 * accompanies most table rows, since the checks share one line of code.
 */
#include "platform/unicode.h"

#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <unicode/locid.h>

namespace {

using namespace std::string_literals;

// Samples shared by the tables below.
const std::string kFamily =
    "\U0001F468\u200D\U0001F469\u200D\U0001F467\u200D\U0001F466";       // 7 code points, 25 bytes
// Regional indicators form flags in pairs, so these four code points make two clusters and, at two
// UTF-16 units each, eight units.
const std::string kFlags = "\U0001F1E9\U0001F1EA\U0001F1EB\U0001F1F7";  // two flags
const std::string kHeart = "\u2764\uFE0F";                              // heart + emoji presentation
const std::string kCombined = "e\u0301";                                // e + combining acute

// One text measured in three units. The family sample shows why they are kept apart: four emoji
// and three joiners are 7 code points, form 1 cluster, and take 4 * 2 + 3 = 11 UTF-16 units.
struct CountCase {
    std::string text;
    std::size_t codePoints;
    std::size_t clusters;
    std::size_t utf16Units;
};

TEST(TextCounts, CodePointsClustersAndUtf16Units) {
    const std::vector<CountCase> cases = {
        {"", 0, 0, 0},
        {"abc", 3, 3, 3},
        {"\u00E9", 1, 1, 1},
        {kCombined, 2, 1, 2},
        {kFamily, 7, 1, 11},
        {kFlags, 4, 2, 8},
        {kHeart, 2, 1, 2},
        {"\r\n", 2, 1, 2},
        {"\u1100\u1161\u11A8", 3, 1, 3},  // Hangul syllable from conjoining jamo
        {"\u65E5\u672C\u8A9E", 3, 3, 3},
        {"\U0001F600x", 2, 2, 3},
        {"a\xFF\xFE"
         "b",
         4, 4, 4},  // each ill-formed byte counts as one replacement
        {"\xE2\x82"
         "A",
         2, 2, 2},  // a truncated sequence is one unit
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(c.codePoints, platform::codePointCount(c.text));
        EXPECT_EQ(c.clusters, platform::graphemeCount(c.text));
        EXPECT_EQ(c.utf16Units, platform::utf16Length(c.text));
    }
}

// The unit of `limit` depends on the test that uses the row: clusters, bytes or code points.
struct PrefixCase {
    std::string text;
    std::size_t limit;
    std::string expected;
};

TEST(TextCuts, GraphemePrefixKeepsWholeCharacters) {
    // A limit counts clusters, so "a\r\nb" cut at 2 keeps both characters of the line end, and a
    // limit beyond the end returns the whole text.
    const std::vector<PrefixCase> cases = {
        {"hello", 0, ""},
        {"hello", 3, "hel"},
        {"hello", 9, "hello"},
        {kCombined + "x", 1, kCombined},
        {kFamily + "ab", 1, kFamily},
        {kFamily + "ab", 2, kFamily + "a"},
        {kFlags, 1, "\U0001F1E9\U0001F1EA"},
        {kHeart + kHeart, 1, kHeart},
        {"a\r\nb", 2, "a\r\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.limit));
        EXPECT_EQ(c.expected, platform::graphemePrefix(c.text, c.limit));
    }
}

TEST(TextCuts, GraphemePrefixWithinBytesNeverSplitsACharacter) {
    // Eleven characters, thirteen bytes; the second and eighth take two bytes each.
    const std::string eleven = "a\u00E9bcdef\u00F1ghi";
    // Guards the table below, whose limits assume this byte length.
    ASSERT_EQ(13u, eleven.size());
    // For limit 5 the sizes add up as 1 + 2 + 1 + 1, which ends after "c". For limit 2 the
    // accented letter would end at byte 3, so only "a" fits. The family takes 4 * 4 + 3 * 3 = 25
    // bytes, so 24 gives nothing rather than part of it.
    const std::vector<PrefixCase> cases = {
        {eleven, 5, "a\u00E9bc"},
        {eleven, 1, "a"},
        {eleven, 2, "a"},
        {eleven, 13, eleven},
        {eleven, 100, eleven},
        {eleven, 0, ""},
        {kFamily + "z", 24, ""},
        {kFamily + "z", 25, kFamily},
        {kCombined + "z", 2, ""},  // the accent belongs to the e
        {kCombined + "z", 3, kCombined},
        {"", 4, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.limit));
        EXPECT_EQ(c.expected, platform::graphemePrefixWithinBytes(c.text, c.limit));
    }
}

TEST(TextCuts, CodePointPrefixCountsScalarValues) {
    // In the last row the truncated sequence counts as one unit and comes back byte for byte:
    // cutting does not put a replacement character in its place.
    const std::vector<PrefixCase> cases = {
        {"h\u00E9llo", 2, "h\u00E9"},
        {"\U0001F600\U0001F600", 1, "\U0001F600"},
        {kCombined, 1, "e"},  // code points, not characters: the accent can be cut off
        {"ab", 5, "ab"},
        {"ab", 0, ""},
        {"\xF0\x9F\x98"
         "ab",
         2,
         "\xF0\x9F\x98"
         "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text + " / " + std::to_string(c.limit));
        EXPECT_EQ(c.expected, platform::codePointPrefix(c.text, c.limit));
    }
}

TEST(TextCuts, FloorCharBoundaryStepsBackToTheStartOfASequence) {
    const std::string text = "a\u00E9\u20AC\U0001F600";  // bytes: 1 + 2 + 3 + 4
    // Sequences start at bytes 0, 1, 3 and 6, and the text ends at 10. Index 5 lies inside the
    // three-byte character that starts at 3, so it steps back to 3; an index past the end, such as
    // 99, is brought down to 10.
    const std::vector<std::pair<std::size_t, std::size_t>> cases = {
        {0, 0}, {1, 1}, {2, 1}, {3, 3}, {4, 3}, {5, 3}, {6, 6}, {7, 6}, {8, 6}, {9, 6}, {10, 10}, {99, 10}};
    for (auto [index, expected] : cases) {
        EXPECT_EQ(expected, platform::floorCharBoundary(text, index)) << "index " << index;
    }
    EXPECT_EQ(0u, platform::floorCharBoundary("\xE2\x82"
                                              "A",
                                              1));  // inside a truncated sequence
    // The two bytes of the truncated sequence form one unit, so the position right after them is a
    // boundary while the position between them is not.
    EXPECT_EQ(2u, platform::floorCharBoundary("\xE2\x82"
                                              "A",
                                              2));
    EXPECT_EQ(4u, platform::floorCharBoundary("\x80\x80\x80\x80\x80", 4));  // stray trail bytes stand alone
    // Byte 5 falls inside the third character, so the prefix ends at byte 3.
    EXPECT_EQ("a\u00E9", platform::utf8PrefixWithinBytes(text, 5));
}

TEST(TextCuts, GraphemeWalksFromManyThreadsAgree) {
    const std::string text = kFamily + kCombined + "abc" + kFlags + "\u65E5";
    std::vector<std::thread> threads;
    // Each thread counts in an element of its own, so no two write to the same place, and the
    // vector is read only after the joins.
    std::vector<int> mismatches(6, 0);
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                // The clusters are 1 family, 1 accented letter, 3 letters, 2 flags and 1
                // ideograph, 8 in total.
                if (platform::graphemeCount(text) != 8) ++mismatches[t];
                if (platform::graphemePrefix(text, 2) != kFamily + kCombined) ++mismatches[t];
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(std::vector<int>(6, 0), mismatches);
}

// Later tables reuse this pair for other conversions, where `decoded` simply means the expected
// output.
struct LossyCase {
    std::string bytes;
    std::string decoded;
};

TEST(Utf8, LossyDecodingReplacesEachMaximalIllFormedPart) {
    const std::string r = "\uFFFD";
    // A sequence that began well but was cut short becomes one replacement, as with F0 90 80. A
    // lead byte that cannot be followed by the next byte is replaced alone, and the bytes after it
    // are judged afresh: in E2 28 A1 the parenthesis survives between two replacements.
    const std::vector<LossyCase> cases = {
        {"Hello \xF0\x90\x80World", "Hello " + r + "World"},  // truncated four-byte sequence: one
        {"\xC0\x80", r + r},                                  // overlong lead: every byte
        {"\xED\xA0\x80", r + r + r},                          // encoded surrogate
        {"\xE0\x80\x80", r + r + r},                          // overlong three-byte form
        {"\xF4\x90\x80\x80", r + r + r + r},                  // above U+10FFFF
        {"ab\xE2\x82", "ab" + r},                             // cut at the end
        {"\xE2\x28\xA1", r + "(" + r},
        {"\xFF", r},
        {"\x80\x80", r + r},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_FALSE(platform::isValidUtf8(c.bytes));
        EXPECT_EQ(c.decoded, platform::fromUtf8Lossy(c.bytes));
    }
    // Well-formed text must come back unchanged. The string suffix keeps the zero byte and what
    // follows it, which a plain C string would cut off.
    for (const std::string& valid : {""s, "plain"s, kFamily, "\u00E9\u20AC\U0010FFFF"s, "nul\0inside"s}) {
        EXPECT_TRUE(platform::isValidUtf8(valid));
        EXPECT_EQ(valid, platform::fromUtf8Lossy(valid));
    }
}

TEST(Utf16, ConvertsBothWaysAndReplacesLoneSurrogates) {
    EXPECT_EQ(u"a\U0001F600\u00E9", platform::toUtf16("a\U0001F600\u00E9"));
    EXPECT_EQ(u"", platform::toUtf16(""));
    EXPECT_EQ("a\U0001F600\u00E9", platform::fromUtf16(u"a\U0001F600\u00E9"));
    // The "x" between the two surrogates keeps them from forming a pair, so each is replaced on
    // its own.
    EXPECT_EQ("\uFFFDx\uFFFD", platform::fromUtf16(std::u16string{0xD800, u'x', 0xDC00}));
}

TEST(Normalisation, ComposesToNfc) {
    const std::vector<LossyCase> cases = {
        {kCombined, "\u00E9"},
        {"A\u030A", "\u00C5"},
        {"\u212B", "\u00C5"},              // Angstrom sign
        {"\u1100\u1161\u11A8", "\uAC01"},  // conjoining jamo to a syllable
        {"already \u00E9", "already \u00E9"},
        {"", ""},
        {"x\xFF", "x\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.decoded, platform::toNfc(c.bytes));
    }
}

TEST(CaseMapping, LowerCasesWithTheFullLocaleFreeMapping) {
    // The mapping looks at context: the same capital sigma becomes one small letter at the start
    // of the word and another at its end. The result can also have more code points than the
    // input.
    const std::vector<LossyCase> cases = {
        {"HELLO World", "hello world"},
        {"\u00C0\u00C9\u00CE", "\u00E0\u00E9\u00EE"},
        {"\u0130", "i\u0307"},                         // one character becomes two
        {"\u03A3\u0391\u03A3", "\u03C3\u03B1\u03C2"},  // final sigma
        {"\u01C5", "\u01C6"},
        {"\uFF21\uFF22", "\uFF41\uFF42"},
        {"\U00010400", "\U00010428"},  // Deseret, outside the basic plane
        {"", ""},
        {"A\xFF", "a\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.decoded, platform::toLowerCase(c.bytes));
    }
}

TEST(CaseMapping, UpperCasesWithTheFullLocaleFreeMapping) {
    // The output can be longer than the input, since the sharp s becomes two letters.
    const std::vector<LossyCase> cases = {
        {"de", "DE"},
        {"\uFB01", "FI"},   // one character becomes two
        {"\u0131e", "IE"},  // dotless i
        {"stra\u00DFe", "STRASSE"},
        {"\u00E0\u00E9", "\u00C0\u00C9"},
        {"\U00010428", "\U00010400"},
        {"", ""},
        {"a\xFF", "A\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.decoded, platform::toUpperCase(c.bytes));
    }
}

TEST(CaseMapping, FoldsLettersAndDigitsOfAnyScript) {
    // The result suits comparing names: accents, spaces, punctuation and symbols vanish, and
    // compatibility forms such as a circled 1 become plain ones. Digits of other scripts are kept
    // as they are. An ill-formed byte leaves nothing behind, as its replacement is neither letter
    // nor digit, so the result may be empty for a text that was not.
    const std::vector<LossyCase> cases = {
        {"Mirtal Pay (EU)", "mirtalpayeu"},
        {"A-1 b_2!", "a1b2"},
        {"\u00DCn\u00EFcode", "unicode"},    // accents dropped
        {"U\u0308NI\u0301CODE", "unicode"},  // decomposed accents too
        {"\u65E5\u672C \u8A9E", "\u65E5\u672C\u8A9E"},
        {"Stra\u00DFe", "strasse"},    // full case folding
        {"\uFB01le \u2460", "file1"},  // compatibility forms
        {"\u0391\u0399 \u0661", "\u03B1\u03B9\u0661"},
        {"\U0001F680 \u2014 #", ""},
        {"", ""},
        {"A\xFF", "a"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.decoded, platform::foldedLettersAndDigits(c.bytes));
    }
}

TEST(CaseMapping, IgnoresTheDefaultLocale) {
    UErrorCode status = U_ZERO_ERROR;
    // The default locale is shared by the whole process, so it is saved here and put back before
    // the results are checked.
    icu::Locale previous = icu::Locale::getDefault();
    icu::Locale::setDefault(icu::Locale("tr"), status);
    std::string lowered = platform::toLowerCase("I");
    std::string upper = platform::toUpperCase("i");
    icu::Locale::setDefault(previous, status);
    EXPECT_EQ("i", lowered);  // not the Turkish dotless i
    EXPECT_EQ("I", upper);    // not the Turkish dotted capital I
}

TEST(WhiteSpace, FollowsTheWhiteSpaceProperty) {
    for (char32_t c : {U' ', U'\t', U'\n', U'\v', U'\f', U'\r', U'\u0085', U'\u00A0', U'\u1680', U'\u2000',
                       U'\u200A', U'\u2028', U'\u2029', U'\u202F', U'\u205F', U'\u3000'}) {
        EXPECT_TRUE(platform::isWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
    }
    // The zero-width space, U+FEFF and U+180E are invisible or look blank, but they do not have
    // the property.
    for (char32_t c : {U'a', U'\u200B', U'\uFEFF', U'\u180E', U'\0', U'_'}) {
        EXPECT_FALSE(platform::isWhiteSpace(c)) << std::hex << static_cast<unsigned>(c);
    }
}

TEST(WhiteSpace, TrimsBothEndsOnly) {
    // The no-break space occurs inside and at the end, so the test can tell trimming the ends from
    // removing white space throughout.
    const std::string padded = "\u3000 \t hi \u00A0there\u00A0\r\n";
    EXPECT_EQ("hi \u00A0there", platform::trimWhiteSpace(padded));
    EXPECT_EQ("hi \u00A0there\u00A0\r\n", platform::trimWhiteSpaceStart(padded));
    EXPECT_EQ("\u3000 \t hi \u00A0there", platform::trimWhiteSpaceEnd(padded));
    EXPECT_EQ("\u200Bx\u200B", platform::trimWhiteSpace(" \u200Bx\u200B "));  // zero-width space stays
    EXPECT_EQ("", platform::trimWhiteSpace(" \u2028\n"));
    EXPECT_TRUE(platform::isBlank(""));
    EXPECT_TRUE(platform::isBlank(" \u2029\t"));
    EXPECT_FALSE(platform::isBlank(" x "));
    // An ill-formed byte counts as content, not as white space.
    EXPECT_FALSE(platform::isBlank("\xFF"));
}

TEST(DebugQuoting, QuotesAsRustShowsAString) {
    const std::vector<LossyCase> cases = {
        {"", R"("")"},
        {"plain text", R"("plain text")"},
        {"it's", R"("it's")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"\n\r\t"s + '\0', R"("\n\r\t\0")"},
        {"\x01\x1B\x7F", R"("\u{1}\u{1b}\u{7f}")"},
        {"\u00E9 \u65E5\u672C", "\"\u00E9 \u65E5\u672C\""},
        {kCombined, R"("e\u{301}")"},
        {"\u00A0\u3000", R"("\u{a0}\u{3000}")"},
        {"\u200B\u200D\u202E\uFEFF\u00AD", R"("\u{200b}\u{200d}\u{202e}\u{feff}\u{ad}")"},
        {kHeart, "\"\u2764\\u{fe0f}\""},
        {kFamily, "\"\U0001F468\\u{200d}\U0001F469\\u{200d}\U0001F467\\u{200d}\U0001F466\""},
        {kFlags, "\"" + kFlags + "\""},
        {"\u2028\u0085", R"("\u{2028}\u{85}")"},
        {"\uE000\U0010FFFD", R"("\u{e000}\u{10fffd}")"},  // private use
        {"\u0378", R"("\u{378}")"},                       // unassigned
        {"a\xFF"
         "b",
         "\"a\uFFFDb\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bytes);
        EXPECT_EQ(c.decoded, platform::debugQuoted(c.bytes));
    }
}

}  // namespace
