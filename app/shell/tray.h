#pragma once
// The application's item in the system tray: an icon titled "Velmora" (a StatusNotifierItem
// when a watcher is on the session bus, else an XEmbed icon; Qt chooses). Activating it opens
// the panel, a 300-px frameless popup placed at the icon, or at the top right of the screen
// when the icon's place is unknown; its menu offers "Open Velmora" and "Quit Velmora" for
// hosts that give no left click. Without any tray host the panel opens as an ordinary window
// at start, so the application stays reachable. GUI thread only.

#include <QIcon>
#include <QObject>
#include <QSystemTrayIcon>

#include <functional>

class QMenu;
class QWidget;

namespace shell {

class Tray final : public QObject {
    Q_OBJECT
public:
    static constexpr int panelWidth = 300;
    static constexpr const char* title = "Velmora";

    // Takes `content` (the panel's widgets) into the panel. `quit` runs for "Quit Velmora".
    Tray(QWidget* content, std::function<void()> quit);
    ~Tray() override;

    // Shows the tray icon, or the panel as a window when no tray host is there.
    void show();
    // Opens the panel (at the icon, or at the top right of the screen), or raises it.
    void openPanel();
    QWidget* panel() const { return panel_; }
    bool hasTrayIcon() const { return icon_ != nullptr; }

    // A phone drawn at the sizes a tray asks for.
    static QIcon phoneIcon();

private:
    void activated(QSystemTrayIcon::ActivationReason reason);
    void placePanel();

    QWidget* panel_;  // owned: deleted with the tray
    QSystemTrayIcon* icon_ = nullptr;
    QMenu* menu_ = nullptr;
    std::function<void()> quit_;
};

}  // namespace shell
