#pragma once
// The menu window: the menu content in a frameless popup under the tray icon or, where no tray
// shows the icon, in an ordinary window titled "Velmora", always exactly as large as the content.
// The content itself starts and ends fast permission polling with each showing and hiding, and
// hides a popup before opening onboarding or the login items' settings. A popup closes by
// itself on a click elsewhere or Escape. GUI thread only.

#include "app/shell/menu_bar_content_view.h"

#include <QRect>
#include <QWidget>

class QScreen;

namespace shell {

class MenuBarPanel final : public QWidget {
public:
    enum class Presentation {
        popup,  // frameless, closes on a click outside; opened with showAt()
        window  // a normal window titled "Velmora", for desktops without a tray
    };

    MenuBarPanel(std::shared_ptr<host::HostModel> model, std::shared_ptr<PermissionMonitor> permissions,
                 std::shared_ptr<Updater> updater, MenuBarContentView::Services services,
                 Presentation presentation = Presentation::popup, QWidget* parent = nullptr);

    // Shows the panel below `anchor` (the tray icon's geometry), centred on it, or above it when
    // the screen has no room below; always inside the available area of the screen at `anchor`.
    void showAt(const QRect& anchor);
    void showAt(QPoint anchor) { showAt(QRect(anchor, QSize(1, 1))); }
    // Shows the panel at the top right corner of the screen's available area (the primary screen
    // when none is given), for a tray that gives no icon geometry.
    void showAtScreenCorner(QScreen* screen = nullptr);

    // Where a panel of `size` goes for `anchor` inside `available`.
    static QPoint placement(QSize size, const QRect& anchor, const QRect& available);

    MenuBarContentView& content() { return *content_; }

private:
    void placeAndShow(const QRect& anchor, const QRect& available);

    MenuBarContentView* content_;
};

}  // namespace shell
