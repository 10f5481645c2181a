// Standard base64: the encoder's padding and the strict decoder's refusals.

#include <gtest/gtest.h>

#include "platform/base64.h"

#include <string>
#include <vector>

namespace {

std::vector<std::uint8_t> bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

TEST(Base64, EncodesWithPaddingAndDecodesBack) {
    // The last pair reaches the two symbols beyond letters and digits: bytes 0xfb 0xff split into
    // the six-bit groups 62, 63 and 60, which give "+/8" and one "=".
    for (const auto& [plain, coded] : std::vector<std::pair<std::string, std::string>>{
             {"", ""}, {"f", "Zg=="}, {"fo", "Zm8="}, {"foo", "Zm9v"}, {"\xfb\xff", "+/8="}}) {
        EXPECT_EQ(platform::base64Encode(bytes(plain)), coded);
        EXPECT_EQ(platform::base64Decode(coded), bytes(plain)) << coded;
    }
}

TEST(Base64, RefusesAnythingButCanonicalPaddedStandardText) {
    // "Zh==" has the right padding but is refused: h stands for 33, binary 100001, and its low
    // four bits belong to no byte and must be zero.
    for (const char* text : {"Zg", "Zg=", "Zh==", "Zm9v\n", " Zm9v", "-_8=", "Zm9v====", "Z===", "Zm9v!"})
        EXPECT_FALSE(platform::base64Decode(text)) << text;
}

}  // namespace
