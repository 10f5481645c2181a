#include "platform/linux/dbus_notifier.h"

#include "platform/linux/session_bus.h"
#include "platform/unicode.h"

#include <gio/gio.h>

namespace platform {
namespace {

constexpr const char* kService = "org.freedesktop.Notifications";
constexpr const char* kPath = "/org/freedesktop/Notifications";
constexpr const char* kInterface = "org.freedesktop.Notifications";
// How long the one question to the service (its capabilities) may take.
constexpr int kCapabilitiesTimeoutMs = 2000;
// -1: the service decides how long the notification stays.
constexpr gint32 kDefaultExpiry = -1;

}  // namespace

DbusNotifier::DbusNotifier(std::string appName) : appName_(std::move(appName)) {}

DbusNotifier::~DbusNotifier() {
    if (connection_) g_object_unref(connection_);
}

GDBusConnection* DbusNotifier::connection() {
    if (connection_ && g_dbus_connection_is_closed(connection_)) {
        g_object_unref(connection_);
        connection_ = nullptr;
        bodyMarkup_ = -1;
    }
    if (connection_) return connection_;
    const auto address = sessionBusAddress();
    if (!address) return nullptr;
    GError* error = nullptr;
    connection_ = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
    // A connection of our own: the bus going away must not end the process (the shared one of
    // g_bus_get would).
    if (connection_) g_dbus_connection_set_exit_on_close(connection_, FALSE);
    return connection_;
}

bool DbusNotifier::bodyMarkup(GDBusConnection* connection) {
    if (bodyMarkup_ >= 0) return bodyMarkup_ == 1;
    GError* error = nullptr;
    GVariant* reply = g_dbus_connection_call_sync(connection, kService, kPath, kInterface, "GetCapabilities",
                                                  nullptr, G_VARIANT_TYPE("(as)"), G_DBUS_CALL_FLAGS_NONE,
                                                  kCapabilitiesTimeoutMs, nullptr, &error);
    if (error) {
        g_error_free(error);
        return false;  // asked again next time: the service may start later
    }
    bodyMarkup_ = 0;
    GVariantIter* capabilities = nullptr;
    g_variant_get(reply, "(as)", &capabilities);
    const gchar* capability = nullptr;
    while (g_variant_iter_loop(capabilities, "&s", &capability)) {
        if (g_strcmp0(capability, "body-markup") == 0) bodyMarkup_ = 1;
    }
    g_variant_iter_free(capabilities);
    g_variant_unref(reply);
    return bodyMarkup_ == 1;
}

void DbusNotifier::notify(std::string_view title, std::string_view body) {
    // D-Bus strings must be well-formed UTF-8.
    const NotificationText text = notificationText(fromUtf8Lossy(title), fromUtf8Lossy(body));
    std::lock_guard guard(mutex_);
    GDBusConnection* bus = connection();
    if (!bus) return;
    // A service that reads markup in bodies would take "<" and "&" of a plain text as markup
    // and show it wrongly or not at all.
    std::string shownBody = text.body;
    if (bodyMarkup(bus)) {
        gchar* escaped = g_markup_escape_text(text.body.c_str(), static_cast<gssize>(text.body.size()));
        shownBody = escaped;
        g_free(escaped);
    }
    GVariantBuilder actions;
    g_variant_builder_init(&actions, G_VARIANT_TYPE("as"));
    GVariantBuilder hints;
    g_variant_builder_init(&hints, G_VARIANT_TYPE("a{sv}"));
    GVariant* arguments =
        g_variant_new("(susssasa{sv}i)", appName_.c_str(), guint32{0}, "", text.title.c_str(),
                      shownBody.c_str(), &actions, &hints, kDefaultExpiry);
    // No callback: no reply is asked for, and the call never waits.
    g_dbus_connection_call(bus, kService, kPath, kInterface, "Notify", arguments, nullptr,
                           G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr, nullptr);
}

}  // namespace platform
