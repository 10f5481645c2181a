#pragma once
// Desktop notifications: the short messages the application posts when something finished with
// nobody watching (a scheduled run's outcome). Posting never waits for the user and never fails
// towards the caller: without a notification service nothing is shown. Any thread.
// Linux: platform/linux/dbus_notifier.h; test double: platform/fake/fake_notifier.h.

#include <cstddef>
#include <string>
#include <string_view>

namespace platform {

// The most characters (grapheme clusters) of a title and of a body that a notification shows.
inline constexpr std::size_t kNotificationTitleLimit = 60;
inline constexpr std::size_t kNotificationBodyLimit = 180;

struct NotificationText {
    std::string title;
    std::string body;
    bool operator==(const NotificationText&) const = default;
};

// The title and body as a notification shows them: the first kNotificationTitleLimit and
// kNotificationBodyLimit characters.
NotificationText notificationText(std::string_view title, std::string_view body);

class Notifier {
public:
    virtual ~Notifier() = default;
    // Asks to be allowed to show alerts and play sounds. The answer is not reported; where the
    // desktop asks nobody (Linux), this does nothing.
    virtual void requestAuthorization() = 0;
    // Shows one notification at once, its texts cut as notificationText() says. Results and
    // errors are dropped.
    virtual void notify(std::string_view title, std::string_view body) = 0;
};

}  // namespace platform
