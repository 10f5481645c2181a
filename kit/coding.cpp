/*
 * Converts between bytes and base64url by translating characters around the standard base64 codec,
 * which does the actual coding.
 */
#include "kit/coding.h"

namespace kit {

std::string base64UrlEncode(std::span<const std::uint8_t> bytes) {
    std::string text = base64Encode(bytes);
    std::string out;
    out.reserve(text.size());
    for (char c : text) {
        if (c == '=') continue;
        out.push_back(c == '+' ? '-' : c == '/' ? '_' : c);
    }
    return out;
}

std::optional<Bytes> base64UrlDecode(std::string_view text) {
    std::string standard;
    // Room for the padding: five characters need three "=" to reach eight, the largest gap.
    standard.reserve(text.size() + 3);
    for (char c : text) standard.push_back(c == '-' ? '+' : c == '_' ? '/' : c);
    while (standard.size() % 4 != 0) standard.push_back('=');
    return base64Decode(standard);
}

}  // namespace kit
