#include "app/shell/tray.h"

#include <QAction>
#include <QGuiApplication>
#include <QMenu>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QScreen>
#include <QVBoxLayout>
#include <QWidget>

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

Tray::Tray(QWidget* content, std::function<void()> quit) : panel_(new QWidget), quit_(std::move(quit)) {
    panel_->setObjectName(QStringLiteral("velmoraPanel"));
    panel_->setWindowTitle(QString::fromLatin1(title));
    panel_->setWindowIcon(phoneIcon());
    auto* layout = new QVBoxLayout(panel_);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSizeConstraint(QLayout::SetFixedSize);
    // The panel takes the content's size: 300 px wide, as tall as the content needs.
    content->setFixedWidth(panelWidth);
    layout->addWidget(content);
}

Tray::~Tray() {
    delete icon_;
    delete menu_;
    delete panel_;
}

void Tray::show() {
    if (!QSystemTrayIcon::isSystemTrayAvailable()) {
        // Nowhere to put an icon: the panel is an ordinary window, open from the start.
        panel_->setWindowFlags(Qt::Window);
        panel_->adjustSize();
        if (const auto* screen = QGuiApplication::primaryScreen()) {
            const QRect area = screen->availableGeometry();
            panel_->move(area.right() - panel_->width() + 1, area.top());
        }
        panel_->show();
        return;
    }
    panel_->setWindowFlags(Qt::Popup | Qt::FramelessWindowHint);
    menu_ = new QMenu;
    QObject::connect(menu_->addAction(QStringLiteral("Open Velmora")), &QAction::triggered, this,
                     [this] { openPanel(); });
    QObject::connect(menu_->addAction(QStringLiteral("Quit Velmora")), &QAction::triggered, this,
                     [this] { quit_(); });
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
    if (!panel_->isVisible()) {
        panel_->adjustSize();
        if (icon_) placePanel();
        panel_->show();
    }
    panel_->raise();
    panel_->activateWindow();
}

void Tray::placePanel() {
    const QRect iconArea = icon_->geometry();
    QScreen* screen = iconArea.isValid() ? QGuiApplication::screenAt(iconArea.center()) : nullptr;
    if (!screen) screen = QGuiApplication::primaryScreen();
    if (!screen) return;
    const QRect area = screen->availableGeometry();
    const QSize size = panel_->size();
    QPoint at;
    if (iconArea.isValid()) {
        // Under the icon when there is room, else above it; centred on it, kept on the screen.
        at.setX(iconArea.center().x() - size.width() / 2);
        at.setY(iconArea.bottom() + 1 + size.height() <= area.bottom() ? iconArea.bottom() + 1
                                                                       : iconArea.top() - size.height());
    } else {
        at = QPoint(area.right() - size.width() + 1, area.top());
    }
    at.setX(std::clamp(at.x(), area.left(), std::max(area.left(), area.right() - size.width() + 1)));
    at.setY(std::clamp(at.y(), area.top(), std::max(area.top(), area.bottom() - size.height() + 1)));
    panel_->move(at);
}

}  // namespace shell
