#pragma once
// The menu window's content, 300 pixels wide with its height following the content: a header
// with the computer's name and a status dot, the two permission rows, either the pairing panel
// (QR code, six-digit code, copyable link) or the advertising status with the paired phones,
// then the login-item switch, the update row, the last error and the ways into onboarding and
// out of the application. It follows the host model, the permission monitor and the updater:
// each observed change redraws what depends on it, and re-reads what nobody announces (the
// paired phones and the login item's status).
//
// Put it in any window (a frameless popup under the tray icon, or an ordinary window where there
// is no tray); a layout with QLayout::SetFixedSize makes the window follow its height. Each time
// that window is shown the content starts fast permission polling and reads the Accessibility
// trust and the paired phones again; each hiding, closing or minimising (or destroying the
// content while shown) ends the polling, one to one. In a popup, "Set Up Velmora…" and "Approve
// in Login Items…" hide the popup before opening their windows. GUI thread only.

#include "app/host/host_model.h"
#include "app/shell/permission_monitor.h"
#include "app/shell/updater.h"
#include "platform/login_item.h"

#include <QColor>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <vector>

class QBoxLayout;
class QLabel;
class QPushButton;
class QVBoxLayout;

namespace shell {

class QRCodeView;
class StatusDot;
class ClampedLabel;
class SwitchToggle;

class MenuBarContentView final : public QWidget {
public:
    static constexpr int panelWidth = 300;
    static constexpr int margin = 14;
    static constexpr int sectionSpacing = 12;

    // What the content asks of the application around it. Every function may be left empty:
    // its control then does nothing (and the login item reads as not registered, Accessibility
    // as not trusted).
    struct Services {
        // The application's login item as the system reports it now.
        std::function<platform::LoginItemStatus()> loginItemStatus;
        // Opens the desktop's settings of login items ("Approve in Login Items…").
        std::function<void()> openLoginItemsSettings;
        // Opens onboarding at the step it chooses ("Set Up Velmora…").
        std::function<void()> showOnboarding;
        // Ends the application ("Quit Velmora"); nothing is stopped first.
        std::function<void()> quit;
        // Whether synthetic input may be injected now; the check that never prompts.
        std::function<bool()> accessibilityTrusted;
        // Reopens the application (the Screen Recording row's "Reopen"); throws when it cannot.
        std::function<void()> relaunch;
    };

    MenuBarContentView(std::shared_ptr<host::HostModel> model, std::shared_ptr<PermissionMonitor> permissions,
                       std::shared_ptr<Updater> updater, Services services, QWidget* parent = nullptr);
    ~MenuBarContentView() override;

    // The status dot's help text (also its accessible name).
    QString statusHelp() const { return status().help; }
    // Whether "Copy Link for a Browser" was pressed in the current pairing window.
    bool linkCopied() const { return linkCopied_; }

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override { return sizeHint(); }

    // Whether the content is on screen, counted as a watcher of the permission monitor.
    bool isWatching() const { return watching_; }

protected:
    bool event(QEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    struct Status {
        QColor color;
        QString help;
    };
    // The status dot's colour and help text, from the first test that holds.
    Status status() const;

    QWidget* makeHeader();
    QWidget* makePermissionSection();
    QWidget* makePairingPanel();
    QWidget* makeStatusPanel();
    QWidget* makePairedDevices();
    QWidget* makeFooter();

    // Redraws the parts that follow each source.
    void showStatusDot();
    void showPairingState();
    void showPairingLink();
    void showPairingCode();
    void showAdvertising();
    void showLaunchAtLogin();
    void showLastError();
    void setLinkCopied(bool copied);
    // Reads again what nobody announces: the paired phones and the login item's status.
    void readUnobserved();
    void showPairedDevices(const std::vector<kit::PeerRecord>& records);
    void refreshAccessibilityTrust();
    // A popup holding the content steps aside for a window about to open.
    void stepAsideIfPopup();
    void contentChanged();

    std::shared_ptr<host::HostModel> model_;
    std::shared_ptr<PermissionMonitor> permissions_;
    std::shared_ptr<Updater> updater_;
    Services services_;
    bool built_ = false;
    bool watching_ = false;
    bool linkCopied_ = false;
    PermissionStatus shownAccessibility_ = PermissionStatus::missing;
    std::optional<std::vector<kit::PeerRecord>> shownDevices_;

    QVBoxLayout* column_ = nullptr;
    StatusDot* statusDot_ = nullptr;
    QWidget* pairingPanel_ = nullptr;
    QWidget* qrFrame_ = nullptr;
    QRCodeView* qrCode_ = nullptr;
    QWidget* codeColumn_ = nullptr;
    QLabel* code_ = nullptr;
    QPushButton* copyLinkButton_ = nullptr;
    QWidget* statusPanel_ = nullptr;
    QLabel* advertisingIcon_ = nullptr;
    QLabel* advertisingText_ = nullptr;
    QWidget* pairedDevices_ = nullptr;
    QVBoxLayout* deviceRows_ = nullptr;
    SwitchToggle* launchAtLoginSwitch_ = nullptr;
    QPushButton* approveButton_ = nullptr;
    ClampedLabel* lastError_ = nullptr;
};

}  // namespace shell
