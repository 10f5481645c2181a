#include "app/host/action_performer.h"

#include "platform/unicode.h"

namespace host {

// A text value appears in the error quoted and escaped as a debug description shows it.
ActionError ActionError::appNotFound(const std::string& appID) {
    return ActionError(Kind::appNotFound, "appNotFound(" + platform::debugQuoted(appID) + ")", appID, 0);
}

ActionError ActionError::shortcutFailed(int32_t status) {
    return ActionError(Kind::shortcutFailed, "shortcutFailed(" + std::to_string(status) + ")", {}, status);
}

ActionError ActionError::unsupported() {
    return ActionError(Kind::unsupported, "unsupported", {}, 0);
}

}  // namespace host
