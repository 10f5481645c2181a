/*
 * Handles UTF-8 text through ICU: validating, converting, counting, cutting, normalising, case
 * mapping, classifying and quoting. Most functions step through the bytes with one shared decoder
 * that turns an ill-formed sequence into U+FFFD and always moves forward, so arbitrary bytes are
 * accepted. Functions that hand whole strings to ICU's normalisers or case mappings first repair
 * ill-formed input and check its length, then turn ICU status codes into exceptions. The prefix
 * and trimming functions return views into the caller's text, which must outlive them.
 */
#include "platform/unicode.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <stdexcept>

#include <unicode/brkiter.h>
#include <unicode/bytestream.h>
#include <unicode/normalizer2.h>
#include <unicode/stringpiece.h>
#include <unicode/ucasemap.h>
#include <unicode/uchar.h>
#include <unicode/unistr.h>
#include <unicode/utext.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>

namespace platform {
namespace {

// ICU's string functions take 32-bit lengths.
constexpr std::size_t kMaxIcuLength = INT32_MAX / 4;

// ICU's UTF-8 macros expect unsigned bytes; a plain char may be signed, which would make bytes
// from 0x80 up negative.
const std::uint8_t* bytesOf(std::string_view text) {
    return reinterpret_cast<const std::uint8_t*>(text.data());
}

// Decodes the code point at `offset` and moves `offset` past it; an ill-formed sequence
// (one maximal subpart) gives U+FFFD.
char32_t nextCodePoint(std::string_view text, std::size_t& offset) {
    const std::uint8_t* bytes = bytesOf(text);
    std::size_t length = text.size();
    UChar32 c = 0;
    // The macro reads the first byte without a bounds check, so callers must make sure that
    // `offset` is below the size.
    U8_NEXT_OR_FFFD(bytes, offset, length, c);
    return static_cast<char32_t>(c);
}

// Trail bytes have the form 10xxxxxx, that is 0x80 to 0xBF.
bool isTrailByte(unsigned char byte) {
    return (byte & 0xC0) == 0x80;
}

// Must run before a size is cast to int32_t, which would otherwise cut off a larger value.
void checkIcuLength(std::string_view text) {
    if (text.size() > kMaxIcuLength) throw std::length_error("text too long for Unicode processing");
}

void checkStatus(UErrorCode status, const char* what) {
    // U_FAILURE is false for ICU's warnings, so those pass as success.
    if (U_FAILURE(status)) {
        throw std::runtime_error(std::string(what) + ": " + u_errorName(status));
    }
}

// One character break iterator per thread: making one loads rules and is costly.
icu::BreakIterator& characterBreaks() {
    // A break iterator holds the text and position of the walk in progress, so threads cannot
    // share one. If the initialiser throws, the next call on this thread tries again.
    thread_local std::unique_ptr<icu::BreakIterator> iterator = [] {
        UErrorCode status = U_ZERO_ERROR;
        std::unique_ptr<icu::BreakIterator> made(
            icu::BreakIterator::createCharacterInstance(icu::Locale::getRoot(), status));
        checkStatus(status, "cannot create a character break iterator");
        return made;
    }();
    return *iterator;
}

// Walks the grapheme cluster boundaries of `text` (byte offsets after 0), calling `visit`
// with each; stops when `visit` returns false.
template <typename Visit>
void forEachClusterEnd(std::string_view text, Visit visit) {
    if (text.empty()) return;
    UErrorCode status = U_ZERO_ERROR;
    UText* utext = utext_openUTF8(nullptr, text.data(), static_cast<int64_t>(text.size()), &status);
    checkStatus(status, "cannot open text");
    std::unique_ptr<UText, decltype(&utext_close)> guard(utext, &utext_close);
    // The iterator is shared by all walks on this thread, so `visit` must not start another walk.
    icu::BreakIterator& breaks = characterBreaks();
    breaks.setText(utext, status);
    checkStatus(status, "cannot walk text");
    breaks.first();
    // The walk begins at 0, so each next() gives the end of one cluster, the last being the text's
    // size. For "e", U+0301 and "a" (1 + 2 + 1 bytes) `visit` gets 3, then 4.
    for (int32_t end = breaks.next(); end != icu::BreakIterator::DONE; end = breaks.next()) {
        if (!visit(static_cast<std::size_t>(end))) break;
    }
    // Leave no pointer into `text` behind in the cached iterator.
    breaks.setText(icu::UnicodeString());
}

// The text itself when well-formed, else its lossy decoding kept in `storage`.
std::string_view wellFormed(std::string_view text, std::string& storage) {
    // The result points into either `text` or `storage`, so both must live as long as it is used.
    if (isValidUtf8(text)) return text;
    storage = fromUtf8Lossy(text);
    return storage;
}

void appendHex(std::string& out, char32_t codePoint) {
    static constexpr char kDigits[] = "0123456789abcdef";
    char buffer[8];
    int count = 0;
    do {
        buffer[count++] = kDigits[codePoint & 0xF];
        codePoint >>= 4;
    } while (codePoint != 0);
    out += "\\u{";
    while (count > 0) out += buffer[--count];
    out += '}';
}

}  // namespace

bool isValidUtf8(std::string_view bytes) {
    const std::uint8_t* data = bytesOf(bytes);
    std::size_t length = bytes.size();
    std::size_t offset = 0;
    while (offset < length) {
        UChar32 c = 0;
        // Unlike the shared decoder, U8_NEXT reports an ill-formed sequence as a negative value,
        // so a genuine U+FFFD in the input still counts as valid.
        U8_NEXT(data, offset, length, c);
        if (c < 0) return false;
    }
    return true;
}

std::string fromUtf8Lossy(std::string_view bytes) {
    std::string out;
    // Only a starting size: a single bad byte grows to the three bytes of U+FFFD, so "a", 0xFF,
    // "b" turns from three bytes into five.
    out.reserve(bytes.size());
    std::size_t offset = 0;
    while (offset < bytes.size()) {
        std::size_t start = offset;
        UChar32 c = 0;
        U8_NEXT(bytesOf(bytes), offset, bytes.size(), c);
        if (c < 0) {
            appendUtf8(out, kReplacementCharacter);
        } else {
            out.append(bytes.substr(start, offset - start));
        }
    }
    return out;
}

void appendUtf8(std::string& out, char32_t codePoint) {
    // Surrogates and values past the last code point have no UTF-8 form; replacing them keeps
    // whatever is appended well-formed.
    if (codePoint > 0x10FFFF || (codePoint >= 0xD800 && codePoint <= 0xDFFF)) {
        codePoint = kReplacementCharacter;
    }
    if (codePoint < 0x80) {
        out += static_cast<char>(codePoint);
    } else if (codePoint < 0x800) {
        out += static_cast<char>(0xC0 | (codePoint >> 6));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else if (codePoint < 0x10000) {
        // U+20AC, for example, gives 0xE0 | 2, 0x80 | 2 and 0x80 | 0x2C, which is E2 82 AC.
        out += static_cast<char>(0xE0 | (codePoint >> 12));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (codePoint >> 18));
        out += static_cast<char>(0x80 | ((codePoint >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((codePoint >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (codePoint & 0x3F));
    }
}

// Each ill-formed sequence counts as one code point, in step with the decoder.
std::size_t codePointCount(std::string_view text) {
    std::size_t count = 0;
    for (std::size_t offset = 0; offset < text.size(); ++count) nextCodePoint(text, offset);
    return count;
}

// A text with fewer code points comes back whole. The cut falls between decoded units, never
// inside a sequence.
std::string_view codePointPrefix(std::string_view text, std::size_t maxCodePoints) {
    std::size_t offset = 0;
    for (std::size_t count = 0; count < maxCodePoints && offset < text.size(); ++count) {
        nextCodePoint(text, offset);
    }
    return text.substr(0, offset);
}

std::size_t graphemeCount(std::string_view text) {
    std::size_t count = 0;
    forEachClusterEnd(text, [&](std::size_t) {
        ++count;
        return true;
    });
    return count;
}

std::string_view graphemePrefix(std::string_view text, std::size_t maxClusters) {
    // Zero needs its own answer: the visitor below counts a cluster before comparing, so it would
    // keep the first one.
    if (maxClusters == 0) return text.substr(0, 0);
    std::size_t count = 0;
    // Stays at the full size when the text ends before `maxClusters` is reached.
    std::size_t kept = text.size();
    forEachClusterEnd(text, [&](std::size_t end) {
        if (++count < maxClusters) return true;
        kept = end;
        return false;
    });
    return text.substr(0, kept);
}

std::string_view graphemePrefixWithinBytes(std::string_view text, std::size_t maxBytes) {
    if (text.size() <= maxBytes) return text;
    // Remains 0 when even the first cluster is too long. With "e", U+0301 and "a", a limit of 2
    // gives an empty view and a limit of 3 keeps the accented letter.
    std::size_t kept = 0;
    forEachClusterEnd(text, [&](std::size_t end) {
        if (end > maxBytes) return false;
        kept = end;
        return true;
    });
    return text.substr(0, kept);
}

std::size_t floorCharBoundary(std::string_view text, std::size_t index) {
    if (index >= text.size()) return text.size();
    // A sequence is at most four bytes long and starts with a byte that is no trail byte, so
    // the unit holding `index` starts at one of the three bytes before it or at `index` itself.
    std::size_t start = index;
    while (start > 0 && index - start < 3 && isTrailByte(static_cast<unsigned char>(text[start]))) {
        --start;
    }
    // Still a trail byte after three steps back: no sequence can reach from there to `index`, so
    // the byte at `index` is a stray unit of its own and a cut before it splits nothing.
    if (isTrailByte(static_cast<unsigned char>(text[start])) && start > 0) return index;
    // Decodes forward to see whether a unit straddles `index`. For "a" followed by E2 82 AC and
    // index 3, the search stops at 1; the unit there ends at 4, past the index, so the answer is
    // 1.
    std::size_t offset = start;
    while (offset < index) {
        std::size_t unitStart = offset;
        nextCodePoint(text, offset);
        if (offset > index) return unitStart;
    }
    return index;
}

std::string_view utf8PrefixWithinBytes(std::string_view text, std::size_t maxBytes) {
    return text.substr(0, floorCharBoundary(text, maxBytes));
}

std::size_t utf16Length(std::string_view text) {
    std::size_t units = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        // Code points above U+FFFF take a surrogate pair, the others a single unit.
        units += nextCodePoint(text, offset) > 0xFFFF ? 2 : 1;
    }
    return units;
}

std::u16string toUtf16(std::string_view text) {
    std::u16string out;
    // Enough for any input: no sequence yields more UTF-16 units than it has bytes.
    out.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        char32_t c = nextCodePoint(text, offset);
        if (c > 0xFFFF) {
            // U+1F600, for example, becomes D83D DE00.
            out += static_cast<char16_t>(U16_LEAD(c));
            out += static_cast<char16_t>(U16_TRAIL(c));
        } else {
            out += static_cast<char16_t>(c);
        }
    }
    return out;
}

std::string fromUtf16(std::u16string_view units) {
    std::string out;
    out.reserve(units.size());
    std::size_t offset = 0;
    while (offset < units.size()) {
        UChar32 c = 0;
        U16_NEXT(units.data(), offset, units.size(), c);
        // U16_NEXT joins a proper pair into one code point, so a surrogate seen here has no
        // partner.
        appendUtf8(out, U_IS_SURROGATE(c) ? kReplacementCharacter : static_cast<char32_t>(c));
    }
    return out;
}

std::string toNfc(std::string_view text) {
    std::string storage;
    std::string_view input = wellFormed(text, storage);
    checkIcuLength(input);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfc = icu::Normalizer2::getNFCInstance(status);
    checkStatus(status, "cannot load NFC data");
    std::string out;
    icu::StringByteSink<std::string> sink(&out, static_cast<int32_t>(input.size()));
    // The sink appends to `out` as ICU produces text, so no output size has to be worked out
    // beforehand.
    nfc->normalizeUTF8(0, icu::StringPiece(input.data(), static_cast<int32_t>(input.size())), sink, nullptr,
                       status);
    checkStatus(status, "cannot normalise text");
    return out;
}

namespace {

using Utf8CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// `text` through one of ICU's full case mappings, in the root locale: no Turkish or Lithuanian
// special rules, whatever the user's locale.
std::string caseMapped(std::string_view text, Utf8CaseMapping mapping, const char* what) {
    std::string storage;
    std::string_view input = wellFormed(text, storage);
    checkIcuLength(input);
    // Leaves before ICU is given buffers of length zero.
    if (input.empty()) return {};
    UErrorCode status = U_ZERO_ERROR;
    std::unique_ptr<UCaseMap, decltype(&ucasemap_close)> map(ucasemap_open("", 0, &status), &ucasemap_close);
    checkStatus(status, "cannot open case mapping");
    // The first try assumes the mapping does not lengthen the text. U+0149 shows that it can: its
    // two bytes become three in upper case.
    std::string out(input.size(), '\0');
    int32_t length = mapping(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                             static_cast<int32_t>(input.size()), &status);
    if (status == U_BUFFER_OVERFLOW_ERROR) {
        // On overflow ICU returns the length it needs, which sizes the second try. The status has
        // to be reset because ICU functions do nothing when handed a failure.
        status = U_ZERO_ERROR;
        out.assign(static_cast<std::size_t>(length), '\0');
        length = mapping(map.get(), out.data(), static_cast<int32_t>(out.size()), input.data(),
                         static_cast<int32_t>(input.size()), &status);
    }
    checkStatus(status, what);
    // A mapping may also shorten the text: the three-byte Kelvin sign U+212A lower-cases to a
    // one-byte "k". The unused tail is cut off here.
    out.resize(static_cast<std::size_t>(length));
    return out;
}

}  // namespace

std::string toLowerCase(std::string_view text) {
    return caseMapped(text, &ucasemap_utf8ToLower, "cannot lower-case text");
}

std::string toUpperCase(std::string_view text) {
    return caseMapped(text, &ucasemap_utf8ToUpper, "cannot upper-case text");
}

// Gives a key for loose comparison: case, accents, spaces and punctuation drop out. Pure ASCII,
// including empty text, takes a short path that gives the same result without ICU.
std::string foldedLettersAndDigits(std::string_view text) {
    const bool ascii =
        std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
    std::string out;
    if (ascii) {
        for (char c : text) {
            if (c >= 'A' && c <= 'Z')
                out += static_cast<char>(c - 'A' + 'a');
            else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))
                out += c;
        }
        return out;
    }
    std::string storage;
    std::string_view input = wellFormed(text, storage);
    checkIcuLength(input);
    icu::UnicodeString folded =
        icu::UnicodeString::fromUTF8(icu::StringPiece(input.data(), static_cast<int32_t>(input.size())));
    folded.foldCase(U_FOLD_CASE_DEFAULT);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfkd = icu::Normalizer2::getNFKDInstance(status);
    checkStatus(status, "cannot load NFKD data");
    // Decomposition splits accents and compatibility forms into parts that the loop below can
    // filter. "É" folds to "é", splits into "e" and U+0301, and leaves "e"; "½" leaves "12", as
    // its fraction slash is a symbol.
    const icu::UnicodeString decomposed = nfkd->normalize(folded, status);
    checkStatus(status, "cannot normalise text");
    for (int32_t i = 0; i < decomposed.length();) {
        const UChar32 c = decomposed.char32At(i);
        // Steps over two units for a surrogate pair, so the next char32At() does not land in its
        // middle.
        i += U16_LENGTH(c);
        if ((U_GET_GC_MASK(c) & (U_GC_L_MASK | U_GC_N_MASK)) != 0) appendUtf8(out, static_cast<char32_t>(c));
    }
    return out;
}

bool hasCase(char32_t codePoint) {
    const auto c = static_cast<UChar32>(codePoint);
    // Characters without case, such as digits, map to themselves both ways and compare equal.
    return u_toupper(c) != u_tolower(c);
}

// Wider than isSpaceSeparator: this property also covers tabs and line breaks, which Unicode
// classes as controls.
bool isWhiteSpace(char32_t codePoint) {
    return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_WHITE_SPACE);
}

bool isSpaceSeparator(char32_t codePoint) {
    return u_charType(static_cast<UChar32>(codePoint)) == U_SPACE_SEPARATOR;
}

bool isLetterOrNumber(char32_t codePoint) {
    return (U_GET_GC_MASK(static_cast<UChar32>(codePoint)) & (U_GC_L_MASK | U_GC_N_MASK)) != 0;
}

// Makes the internal decoder available to other files, with the same precondition: `offset` must
// be below the text's size.
char32_t nextCodePointAt(std::string_view text, std::size_t& offset) {
    return nextCodePoint(text, offset);
}

// Empty text counts as blank too.
bool isBlank(std::string_view text) {
    return trimWhiteSpaceStart(text).empty();
}

std::string_view trimWhiteSpace(std::string_view text) {
    return trimWhiteSpaceEnd(trimWhiteSpaceStart(text));
}

std::string_view trimWhiteSpaceStart(std::string_view text) {
    std::size_t offset = 0;
    while (offset < text.size()) {
        std::size_t start = offset;
        // Ill-formed bytes decode to U+FFFD, which is not white space, so trimming stops at them
        // and keeps them.
        if (!isWhiteSpace(nextCodePoint(text, offset))) return text.substr(start);
    }
    // An empty view that still points at the end of `text`.
    return text.substr(text.size());
}

std::string_view trimWhiteSpaceEnd(std::string_view text) {
    std::size_t keptEnd = 0;
    for (std::size_t offset = 0; offset < text.size();) {
        // Scans forward, remembering the end of the last character that is not white space. In "a
        // b" plus two spaces this is 1, then 3, so the inner space stays; text of white space
        // alone leaves 0.
        if (!isWhiteSpace(nextCodePoint(text, offset))) keptEnd = offset;
    }
    return text.substr(0, keptEnd);
}

bool isGraphemeExtend(char32_t codePoint) {
    return u_hasBinaryProperty(static_cast<UChar32>(codePoint), UCHAR_GRAPHEME_EXTEND);
}

bool isPrintable(char32_t codePoint) {
    // The ordinary space must be let through first, since its category is rejected below along
    // with the other spaces.
    if (codePoint == U' ') return true;
    if (codePoint > 0x10FFFF) return false;
    switch (u_charType(static_cast<UChar32>(codePoint))) {
        case U_CONTROL_CHAR:
        case U_FORMAT_CHAR:
        case U_SURROGATE:
        case U_PRIVATE_USE_CHAR:
        // Which code points are unassigned depends on the Unicode data of the ICU in use.
        case U_UNASSIGNED:
        case U_LINE_SEPARATOR:
        case U_PARAGRAPH_SEPARATOR:
        case U_SPACE_SEPARATOR:
            return false;
        default:
            return true;
    }
}

std::string debugQuoted(std::string_view text) {
    std::string storage;
    std::string_view input = wellFormed(text, storage);
    std::string out;
    out.reserve(input.size() + 2);
    out += '"';
    for (std::size_t offset = 0; offset < input.size();) {
        std::size_t start = offset;
        char32_t c = nextCodePoint(input, offset);
        switch (c) {
            case U'\0':
                out += "\\0";
                // Inside the switch, `continue` moves on to the next character and so skips the
                // general handling below it.
                continue;
            case U'\t':
                out += "\\t";
                continue;
            case U'\r':
                out += "\\r";
                continue;
            case U'\n':
                out += "\\n";
                continue;
            case U'\\':
                out += "\\\\";
                continue;
            case U'"':
                out += "\\\"";
                continue;
            default:
                break;
        }
        if (isGraphemeExtend(c) || !isPrintable(c)) {
            appendHex(out, c);
        } else {
            out.append(input.substr(start, offset - start));
        }
    }
    out += '"';
    return out;
}

}  // namespace platform
