/*
 * Makes, reads and prints 16-byte identifiers as dashed hexadecimal text. Bytes are held in text
 * order, so parsing and printing are each one left-to-right pass, and parsing a printed value
 * gives the same value back. Parsing takes both letter cases but printing uses upper case, so
 * lower-case input does not come back letter for letter.
 */
#include "kit/uuid.h"

#include <sodium.h>

#include <cstdlib>

namespace kit {

namespace {

constexpr std::size_t textLength = 36;

constexpr bool isDashPosition(std::size_t i) {
    return i == 8 || i == 13 || i == 18 || i == 23;
}

int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

Uuid Uuid::random() {
    if (sodium_init() < 0) {
        // libsodium cannot start only when the system has no source of randomness at all.
        std::abort();
    }
    Uuid uuid;
    randombytes_buf(uuid.bytes.data(), uuid.bytes.size());
    // Only the marker bits are replaced: 0xA7 in byte 6 becomes 0x47, and 0xFF in byte 8 becomes
    // 0xBF.
    uuid.bytes[6] = static_cast<std::uint8_t>((uuid.bytes[6] & 0x0F) | 0x40);  // version 4
    uuid.bytes[8] = static_cast<std::uint8_t>((uuid.bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    return uuid;
}

std::optional<Uuid> Uuid::parse(std::string_view text) {
    if (text.size() != textLength) return std::nullopt;
    Uuid uuid;
    std::size_t byte = 0;
    for (std::size_t i = 0; i < textLength;) {
        if (isDashPosition(i)) {
            if (text[i] != '-') return std::nullopt;
            ++i;
            continue;
        }
        // The groups between dashes have even lengths, so a pair never straddles a dash and i + 1
        // stays below 36.
        const int high = hexValue(text[i]);
        const int low = hexValue(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        uuid.bytes[byte++] = static_cast<std::uint8_t>(high * 16 + low);
        i += 2;
    }
    return uuid;
}

std::string Uuid::toString() const {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    text.reserve(textLength);
    for (std::size_t i = 0; i < size; ++i) {
        if (i == 4 || i == 6 || i == 8 || i == 10) text.push_back('-');
        text.push_back(digits[bytes[i] >> 4]);
        text.push_back(digits[bytes[i] & 0x0F]);
    }
    return text;
}

}  // namespace kit
