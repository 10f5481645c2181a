#include "app/shell/menu_bar_panel.h"

#include <QGuiApplication>
#include <QScreen>
#include <QVBoxLayout>

#include <algorithm>

namespace shell {

namespace {

// The space between the tray icon and the panel.
constexpr int anchorGap = 4;

}  // namespace

MenuBarPanel::MenuBarPanel(std::shared_ptr<host::HostModel> model,
                           std::shared_ptr<PermissionMonitor> permissions, std::shared_ptr<Updater> updater,
                           MenuBarContentView::Services services, Presentation presentation, QWidget* parent)
    : QWidget(parent,
              presentation == Presentation::popup ? Qt::Popup | Qt::FramelessWindowHint : Qt::Window) {
    setObjectName(QStringLiteral("menuBarPanel"));
    setWindowTitle(QStringLiteral("Velmora"));
    auto* layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    // The panel is exactly as large as its content, which follows what it shows.
    layout->setSizeConstraint(QLayout::SetFixedSize);
    content_ = new MenuBarContentView(std::move(model), std::move(permissions), std::move(updater),
                                      std::move(services), this);
    layout->addWidget(content_);
}

QPoint MenuBarPanel::placement(QSize size, const QRect& anchor, const QRect& available) {
    int x = anchor.x() + anchor.width() / 2 - size.width() / 2;
    int y = anchor.bottom() + 1 + anchorGap;
    if (y + size.height() > available.bottom() + 1 &&
        anchor.top() - anchorGap - size.height() >= available.top())
        y = anchor.top() - anchorGap - size.height();
    x = std::clamp(x, available.left(), std::max(available.left(), available.right() + 1 - size.width()));
    y = std::clamp(y, available.top(), std::max(available.top(), available.bottom() + 1 - size.height()));
    return {x, y};
}

void MenuBarPanel::showAt(const QRect& anchor) {
    QScreen* screen = QGuiApplication::screenAt(anchor.center());
    if (!screen) screen = QGuiApplication::primaryScreen();
    placeAndShow(anchor, screen ? screen->availableGeometry() : QRect(anchor.topLeft(), QSize(1, 1)));
}

void MenuBarPanel::showAtScreenCorner(QScreen* screen) {
    if (!screen) screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1, 1);
    // An anchor just outside the top right corner puts the panel there.
    placeAndShow(QRect(available.right(), available.top() - anchorGap - 1, 1, 1), available);
}

void MenuBarPanel::placeAndShow(const QRect& anchor, const QRect& available) {
    layout()->activate();
    move(placement(size(), anchor, available));
    show();
    raise();
    activateWindow();
}

}  // namespace shell
