/*
 * Reduces a text to what typing it yields, one code point at a time: line ends become "\n",
 * controls and ill-formed bytes vanish, and the rest is copied byte for byte.
 */
#include "platform/typed_text.h"

#include "platform/unicode.h"

namespace platform {

std::string typedText(std::string_view text) {
    std::string typed;
    typed.reserve(text.size());
    for (std::size_t offset = 0; offset < text.size();) {
        const std::size_t start = offset;
        const char32_t character = nextCodePointAt(text, offset);
        // The decoder answers U+FFFD both for ill-formed bytes and for a genuine U+FFFD; only the
        // source bytes tell them apart.
        if (character == kReplacementCharacter && text.substr(start, offset - start) != "\xEF\xBF\xBD") continue;
        if (character == '\r' || character == '\n') {
            // A line feed right after a carriage return ends the same line: "\r\n" is one Return.
            if (character == '\r' && offset < text.size() && text[offset] == '\n') ++offset;
            typed.push_back('\n');
        } else if (character == '\t') {
            typed.push_back('\t');
        } else if (character < 0x20 || character == 0x7f || (character >= 0x80 && character < 0xa0)) {
            continue;
        } else {
            typed.append(text.substr(start, offset - start));
        }
    }
    return typed;
}

}  // namespace platform
