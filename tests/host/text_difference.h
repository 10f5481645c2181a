#pragma once
// How a text that reached a window differs from the text sent, for a failure's message.

#include "platform/unicode.h"

#include <algorithm>
#include <sstream>
#include <string>
#include <vector>

namespace test_support {

inline std::vector<char32_t> codePoints(const std::string& text) {
    std::vector<char32_t> out;
    for (std::size_t offset = 0; offset < text.size();)
        out.push_back(platform::nextCodePointAt(text, offset));
    return out;
}

// How many characters of `typed` differ from `sent`, place by place, the missing included.
inline std::size_t wrongOrLost(const std::string& sent, const std::string& typed) {
    const auto a = codePoints(sent), b = codePoints(typed);
    std::size_t wrong = a.size() > b.size() ? a.size() - b.size() : b.size() - a.size();
    for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) wrong += a[i] != b[i];
    return wrong;
}

// Where `typed` first differs from `sent`, as a sentence ("" when equal).
inline std::string firstDifference(const std::string& sent, const std::string& typed) {
    const auto a = codePoints(sent), b = codePoints(typed);
    for (std::size_t i = 0; i < std::max(a.size(), b.size()); ++i) {
        if (i < a.size() && i < b.size() && a[i] == b[i]) continue;
        std::ostringstream out;
        out << std::hex << "character " << std::dec << i << " of " << a.size() << ": sent U+" << std::hex
            << (i < a.size() ? static_cast<unsigned>(a[i]) : 0) << ", typed U+"
            << (i < b.size() ? static_cast<unsigned>(b[i]) : 0);
        return out.str();
    }
    return {};
}

}  // namespace test_support
