/*
 * Cuts notification texts by grapheme cluster rather than by byte, so no visible character is
 * split.
 */
#include "platform/notifier.h"

#include "platform/unicode.h"

namespace platform {

NotificationText notificationText(std::string_view title, std::string_view body) {
    return {std::string(graphemePrefix(title, kNotificationTitleLimit)),
            std::string(graphemePrefix(body, kNotificationBodyLimit))};
}

}  // namespace platform
