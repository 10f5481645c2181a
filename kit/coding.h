#pragma once
// Byte strings as text (standard base64 with padding for JSON, unpadded base64url for links)
// and the error of reading a coded value that does not fit its form. Pure functions.

#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "platform/base64.h"

namespace kit {

using Bytes = std::vector<std::uint8_t>;

// A JSON value that does not have the form of the record it should hold: a missing key, a
// value of the wrong type, a string that is not base64. The text names the key.
class DecodingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Standard base64 with padding, strict when decoding (platform/base64.h).
using platform::base64Decode;
using platform::base64Encode;

// Standard base64 with "+" as "-", "/" as "_" and no "=".
std::string base64UrlEncode(std::span<const std::uint8_t> bytes);
// The reverse: "-" and "_" mapped back, "=" added up to a multiple of four, then strict base64.
std::optional<Bytes> base64UrlDecode(std::string_view text);

}  // namespace kit
