#include "app/host/action_performer.h"

#include <cstdio>

namespace host {

namespace {

// A text value as it appears inside the error's text: in double quotation marks, with quotation
// marks, backslashes and control characters escaped so the value can be read back unambiguously.
std::string quoted(const std::string& value) {
    std::string out = "\"";
    for (unsigned char c : value) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    char buffer[16];
                    std::snprintf(buffer, sizeof buffer, "\\u{%x}", c);
                    out += buffer;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

ActionError ActionError::appNotFound(const std::string& appID) {
    return ActionError(Kind::appNotFound, "appNotFound(" + quoted(appID) + ")", appID, 0);
}

ActionError ActionError::shortcutFailed(int32_t status) {
    return ActionError(Kind::shortcutFailed, "shortcutFailed(" + std::to_string(status) + ")", {}, status);
}

ActionError ActionError::unsupported() {
    return ActionError(Kind::unsupported, "unsupported", {}, 0);
}

}  // namespace host
