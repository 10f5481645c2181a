#pragma once
// Notifications through the desktop's notification service: org.freedesktop.Notifications.Notify
// on the session bus, over a GDBus connection of the notifier's own (made on first use, made
// again after the bus went away). Without a session bus or a notification service nothing is
// shown and nothing is reported. Any thread; calls are serialised.

#include "platform/notifier.h"

#include <mutex>
#include <string>

typedef struct _GDBusConnection GDBusConnection;

namespace platform {

class DbusNotifier final : public Notifier {
public:
    // appName: how the notifications name their sender.
    explicit DbusNotifier(std::string appName = "Velmora");
    ~DbusNotifier() override;
    DbusNotifier(const DbusNotifier&) = delete;
    DbusNotifier& operator=(const DbusNotifier&) = delete;

    // Nothing to ask on Linux: every desktop application may post notifications.
    void requestAuthorization() override {}
    void notify(std::string_view title, std::string_view body) override;

private:
    // The connection, made when there is none or the old one closed; null without a bus.
    GDBusConnection* connection();
    // Whether the service interprets markup in bodies, asked once per connection.
    bool bodyMarkup(GDBusConnection* connection);

    const std::string appName_;
    std::mutex mutex_;
    GDBusConnection* connection_ = nullptr;
    int bodyMarkup_ = -1;  // -1 not asked yet
};

}  // namespace platform
