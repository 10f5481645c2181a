#pragma once
// Reading the C caller's string arguments.

#include <cstring>
#include <optional>
#include <string_view>

#include "platform/unicode.h"

namespace agent_ffi {

// The NUL-terminated text at `arg`, or none for NULL or bytes that are not UTF-8.
inline std::optional<std::string_view> text_arg(const char* arg) {
    if (arg == nullptr) return std::nullopt;
    std::string_view text(arg, std::strlen(arg));
    if (!platform::isValidUtf8(text)) return std::nullopt;
    return text;
}

}  // namespace agent_ffi
