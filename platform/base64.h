#pragma once
// Standard base64 (the "+" and "/" alphabet, "=" padding) for bytes carried in JSON and text:
// keys and tokens, screenshots. Pure functions; any thread.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace platform {

std::string base64Encode(std::span<const std::uint8_t> bytes);
// Strict standard base64 with padding and canonical final bits; nothing else (no spaces, no
// missing padding, no line breaks). None for any other text.
std::optional<std::vector<std::uint8_t>> base64Decode(std::string_view text);

}  // namespace platform
