#pragma once
// Text helpers on ICU for UTF-8 strings: counting and cutting by user-perceived character
// (extended grapheme cluster), by code point and by UTF-16 unit; validity and lossy decoding;
// NFC; full lower-casing; the White_Space property; and the Debug quoting of a text as the
// agent runtime shows it. Stateless and safe to call from any thread.
//
// Input may be any bytes. Unless a function says otherwise, an ill-formed sequence counts as
// one code point and one character, as if it were U+FFFD, and cuts never fall inside it (each
// maximal ill-formed subpart, as lossy decoding replaces it, is one unit).

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// U+FFFD, what lossy decoding puts in place of each ill-formed sequence.
inline constexpr char32_t kReplacementCharacter = 0xFFFD;

// True when `bytes` is well-formed UTF-8 (no surrogates, no overlong forms, nothing above U+10FFFF).
bool isValidUtf8(std::string_view bytes);

// `bytes` with every maximal ill-formed subsequence replaced by U+FFFD (as Rust's String::from_utf8_lossy).
std::string fromUtf8Lossy(std::string_view bytes);

// Appends the UTF-8 form of `codePoint` (a scalar value; anything else appends U+FFFD).
void appendUtf8(std::string& out, char32_t codePoint);

// Number of code points (Unicode scalar values; Rust's `chars().count()`).
std::size_t codePointCount(std::string_view text);

// The first `maxCodePoints` code points of `text` (the whole text when it has no more).
std::string_view codePointPrefix(std::string_view text, std::size_t maxCodePoints);

// Number of extended grapheme clusters (user-perceived characters; Swift's `String.count`).
std::size_t graphemeCount(std::string_view text);

// The first `maxClusters` extended grapheme clusters of `text` (the whole text when it has no more).
std::string_view graphemePrefix(std::string_view text, std::size_t maxClusters);

// The longest prefix of whole extended grapheme clusters whose UTF-8 length is at most `maxBytes`.
std::string_view graphemePrefixWithinBytes(std::string_view text, std::size_t maxBytes);

// The largest offset <= `index` (clamped to the size) that does not fall inside a UTF-8 sequence.
std::size_t floorCharBoundary(std::string_view text, std::size_t index);

// The longest prefix of at most `maxBytes` bytes that ends on a code point boundary.
std::string_view utf8PrefixWithinBytes(std::string_view text, std::size_t maxBytes);

// Number of UTF-16 code units (a code point above U+FFFF takes two).
std::size_t utf16Length(std::string_view text);

// The UTF-16 form of `text`.
std::u16string toUtf16(std::string_view text);

// The UTF-8 form of UTF-16 `units`; an unpaired surrogate becomes U+FFFD.
std::string fromUtf16(std::u16string_view units);

// `text` in Normalization Form C.
std::string toNfc(std::string_view text);

// `text` with the full Unicode lower-case mapping (locale-independent; final sigma handled).
std::string toLowerCase(std::string_view text);

// `text` with the full Unicode upper-case mapping (locale-independent): "ß" gives "SS", the
// ligature "ﬁ" gives "FI", the dotless "ı" gives "I".
std::string toUpperCase(std::string_view text);

// Only the letters and digits of `text` (general categories L and N), in order, case-folded and
// without accents (full case folding, then compatibility decomposition, marks dropped): the form
// in which spellings of one name compare equal. "Ünïcode" and "UNICODE" both give "unicode",
// "Mirtal Pay (EU)" gives "mirtalpayeu", "日本" stays "日本". For ASCII text: its ASCII letters and
// digits, lower-cased.
std::string foldedLettersAndDigits(std::string_view text);

// True when `codePoint` has an upper- and a lower-case form that differ (a, A, é, Ж).
bool hasCase(char32_t codePoint);

// True when `codePoint` has the Unicode White_Space property.
bool isWhiteSpace(char32_t codePoint);

// True when `codePoint` is a space separator (general category Zs: the space, the no-break
// space, the ideographic space, ...); tabs and line breaks are not.
bool isSpaceSeparator(char32_t codePoint);

// True when `codePoint` is a letter or a number of any script (general categories L and N).
bool isLetterOrNumber(char32_t codePoint);

// The code point that starts at byte `offset` of `text`, moving `offset` past it; an ill-formed
// sequence gives U+FFFD and moves past its maximal subpart. `offset` must be below the size.
char32_t nextCodePointAt(std::string_view text, std::size_t& offset);

// True when `text` has no code point outside White_Space (the empty text included).
bool isBlank(std::string_view text);

// `text` without White_Space code points at both ends.
std::string_view trimWhiteSpace(std::string_view text);

// `text` without White_Space code points at its start.
std::string_view trimWhiteSpaceStart(std::string_view text);

// `text` without White_Space code points at its end.
std::string_view trimWhiteSpaceEnd(std::string_view text);

// True when `codePoint` has the Grapheme_Extend property (it extends the character before it).
bool isGraphemeExtend(char32_t codePoint);

// True when `codePoint` is shown as itself in Debug quoting: false for the general categories
// Cc, Cf, Cs, Co, Cn, Zl, Zp and Zs, except the space U+0020.
bool isPrintable(char32_t codePoint);

// `text` quoted as Rust's `{:?}` shows a string: in double quotes; \" \\ \n \r \t \0 escaped;
// Grapheme_Extend and unprintable code points as \u{hex} (lower case, no leading zeros); the
// apostrophe and everything else as itself. Ill-formed input is quoted as its lossy decoding.
std::string debugQuoted(std::string_view text);

}  // namespace platform
