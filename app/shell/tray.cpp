#include "app/shell/tray.h"

#include <QAction>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>

#include <algorithm>
#include <utility>

namespace shell {

namespace {

// A phone seen from the front: a dark body with a light edge (visible on light and dark bars),
// a blue screen, and the earpiece.
QPixmap drawPhone(int size) {
    QPixmap pixmap(size, size);
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    const qreal height = size * 0.92;
    const qreal width = height * 0.54;
    const QRectF body((size - width) / 2, (size - height) / 2, width, height);
    const qreal radius = width * 0.22;
    painter.setPen(QPen(QColor(0xf2, 0xf2, 0xf2), std::max(1.0, size / 22.0)));
    painter.setBrush(QColor(0x2b, 0x2d, 0x31));
    painter.drawRoundedRect(body, radius, radius);
    const qreal inset = width * 0.12;
    const QRectF screen = body.adjusted(inset, inset * 1.9, -inset, -inset * 1.9);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x4a, 0xa8, 0xf0));
    painter.drawRoundedRect(screen, radius * 0.4, radius * 0.4);
    painter.setBrush(QColor(0xf2, 0xf2, 0xf2));
    const qreal speakerWidth = width * 0.3;
    painter.drawRoundedRect(QRectF(body.center().x() - speakerWidth / 2, body.top() + inset * 0.7,
                                   speakerWidth, std::max(1.0, inset * 0.55)),
                            1, 1);
    return pixmap;
}

}  // namespace

QIcon Tray::phoneIcon() {
    QIcon icon;
    for (const int size : {16, 22, 24, 32, 48, 64, 128}) icon.addPixmap(drawPhone(size));
    return icon;
}

Tray::Tray(PanelFactory makePanel, std::function<void()> quit)
    : makePanel_(std::move(makePanel)), quit_(std::move(quit)) {}

Tray::~Tray() {
    delete icon_;
    delete menu_;
    delete panel_;
}

void Tray::show() {
    const bool trayHere = QSystemTrayIcon::isSystemTrayAvailable();
    // Nowhere to put an icon yet: the menu window is an ordinary window, open from the start.
    panel_ = makePanel_(trayHere ? MenuBarPanel::Presentation::popup : MenuBarPanel::Presentation::window);
    if (!trayHere) {
        panel_->setWindowIcon(phoneIcon());
        panel_->showAtScreenCorner();
    }
    menu_ = new QMenu;
    QObject::connect(menu_->addAction(QStringLiteral("Open Velmora")), &QAction::triggered, this,
                     [this] { openPanel(); });
    QObject::connect(menu_->addAction(QStringLiteral("Quit Velmora")), &QAction::triggered, this,
                     [this] { quit_(); });
    // Installed even without a tray host: Qt adds the icon when a tray turns up later (a panel
    // that starts after the application at log-in), and the closed window can be reopened there.
    icon_ = new QSystemTrayIcon(phoneIcon());
    icon_->setToolTip(QString::fromLatin1(title));
    icon_->setContextMenu(menu_);
    QObject::connect(icon_, &QSystemTrayIcon::activated, this, &Tray::activated);
    icon_->show();
}

void Tray::activated(QSystemTrayIcon::ActivationReason reason) {
    if (reason != QSystemTrayIcon::Trigger && reason != QSystemTrayIcon::DoubleClick) return;
    if (panel_->isVisible() && reason == QSystemTrayIcon::Trigger) {
        panel_->hide();  // a second click on the icon closes the panel
        return;
    }
    openPanel();
}

void Tray::openPanel() {
    if (panel_->isVisible()) {
        panel_->raise();
        panel_->activateWindow();
        return;
    }
    const QRect iconArea = icon_ ? icon_->geometry() : QRect();
    if (iconArea.isValid()) {
        panel_->showAt(iconArea);
    } else {
        panel_->showAtScreenCorner();
    }
}

}  // namespace shell
