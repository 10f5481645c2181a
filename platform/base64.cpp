/*
 * Turns bytes into padded base64 text and back through libsodium, each way allocating first and
 * then trimming to the real length.
 */
#include "platform/base64.h"

#include <sodium.h>

namespace platform {

namespace {

// libsodium's codec needs the library set up once; sodium_init may be called any number of times.
void ensureSodium() {
    static const bool ready = sodium_init() >= 0;
    (void)ready;
}

}  // namespace

std::string base64Encode(std::span<const std::uint8_t> bytes) {
    ensureSodium();
    if (bytes.empty()) return {};
    const std::size_t size = sodium_base64_encoded_len(bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    std::string out(size, '\0');
    sodium_bin2base64(out.data(), out.size(), bytes.data(), bytes.size(), sodium_base64_VARIANT_ORIGINAL);
    out.resize(size - 1);  // the encoder's terminating zero
    return out;
}

std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text) {
    ensureSodium();
    if (text.empty()) return std::vector<std::uint8_t>{};
    if (text.size() % 4 != 0) return std::nullopt;
    // Four characters hold at most three bytes, so this is an upper bound: "QQ==" gets 3 bytes
    // here and is cut to 1 by the resize below.
    std::vector<std::uint8_t> out(text.size() / 4 * 3);
    std::size_t written = 0;
    const char* end = nullptr;
    if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, &end,
                          sodium_base64_VARIANT_ORIGINAL) != 0) {
        return std::nullopt;
    }
    // Given an end pointer, the decoder reports success even when it stops early at a foreign
    // character, so leftover text is refused here.
    if (end != text.data() + text.size()) return std::nullopt;
    out.resize(written);
    return out;
}

}  // namespace platform
