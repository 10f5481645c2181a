#pragma once
// Reads a QR code drawn on a terminal with UTF-8 half blocks as a phone camera would see it: the
// text becomes a black-on-white picture (ANSI colour codes dropped, "█" "▀" "▄" dark halves)
// that zbarimg decodes.

#include <filesystem>
#include <optional>
#include <string>

namespace test_support {

// What zbarimg reads in the picture of `text`, written into `folder`; none when it reads nothing.
std::optional<std::string> decodeHalfBlockQRCode(const std::string& text,
                                                 const std::filesystem::path& folder);

}  // namespace test_support
