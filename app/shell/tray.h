#pragma once
// The application's item in the system tray: an icon titled "Velmora" (a StatusNotifierItem
// when a watcher is on the session bus, else an XEmbed icon; Qt chooses). Activating it opens
// the menu window as a popup under the icon, or at the top right of the screen when the icon's
// place is unknown; a second click closes it. The icon's menu offers "Open Velmora" and "Quit
// Velmora" for hosts that give no left click. Without any tray host the menu window opens as an
// ordinary window at start, so the application stays reachable, and the icon still waits for a
// tray that turns up later. GUI thread only.

#include "app/shell/menu_bar_panel.h"

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>

class QMenu;

namespace shell {

// Not a Q_OBJECT: its connections are to functions, and moc need not read the headers below.
class Tray final : public QObject {
public:
    static constexpr const char* title = "Velmora";
    // Builds the menu window in the presentation the tray decided on.
    using PanelFactory = std::function<MenuBarPanel*(MenuBarPanel::Presentation)>;

    // `quit` runs for "Quit Velmora" in the icon's menu.
    Tray(PanelFactory makePanel, std::function<void()> quit);
    ~Tray() override;

    // Shows the tray icon, and the menu window as a window when no tray host is there yet.
    void show();
    // Opens the menu window (at the icon, or at the top right of the screen), or raises it.
    void openPanel();
    MenuBarPanel* panel() const { return panel_; }

    // A phone drawn at the sizes a tray asks for.
    static QIcon phoneIcon();

private:
    void activated(QSystemTrayIcon::ActivationReason reason);

    PanelFactory makePanel_;
    std::function<void()> quit_;
    MenuBarPanel* panel_ = nullptr;  // owned: deleted with the tray
    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;
};

}  // namespace shell
