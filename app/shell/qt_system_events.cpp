/*
 * Passes application activation and waking from sleep to the subscribed handlers, skipping empty
 * ones. The first subscribe() makes the connections; later ones only extend the list.
 */
#include "app/shell/qt_system_events.h"

#include "platform/log.h"

#include <QDBusConnection>
#include <QGuiApplication>

namespace shell {

QtSystemEvents::QtSystemEvents() = default;

void QtSystemEvents::subscribe(Handlers handlers) {
    subscribers_.push_back(std::move(handlers));
    // Connecting again would deliver each event twice. The flag is set before the bus is tried, so
    // a failed bus connection is not retried.
    if (connected_) return;
    connected_ = true;
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        if (state != Qt::ApplicationActive) return;
        for (const auto& handlers : subscribers_)
            if (handlers.becameActive) handlers.becameActive();
    });
    auto bus = QDBusConnection::systemBus();
    if (!bus.isConnected() ||
        !bus.connect(QStringLiteral("org.freedesktop.login1"), QStringLiteral("/org/freedesktop/login1"),
                     QStringLiteral("org.freedesktop.login1.Manager"), QStringLiteral("PrepareForSleep"),
                     this, SLOT(prepareForSleep(bool)))) {
        platform::Logger("permissions").info("no system bus: waking from sleep is noticed by the next poll");
    }
}

void QtSystemEvents::prepareForSleep(bool goingToSleep) {
    // logind sends true before sleep and false after waking; only the latter matters here.
    if (goingToSleep) return;
    for (const auto& handlers : subscribers_)
        if (handlers.woke) handlers.woke();
}

}  // namespace shell
