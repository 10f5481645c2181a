#pragma once
// The five pages of onboarding, one per step: welcome (with the offers to move into Applications
// and to trash a copy under the old name), the two permissions, the login item and how to pair
// the phone. A page has no navigation of its own; the onboarding window builds it afresh each
// time its step is shown, and whatever state it keeps starts again then. GUI thread only.

#include "app/host/host_model.h"
#include "app/shell/app_location.h"
#include "app/shell/onboarding_step.h"
#include "app/shell/onboarding_window.h"
#include "app/shell/permission_monitor.h"
#include "app/shell/updater.h"
#include "platform/login_item.h"

#include <QAbstractButton>
#include <QWidget>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;

namespace shell {

// A symbol drawn for the onboarding pages, by the name the pages use ("folder.badge.plus",
// "trash", "hand.raised", "checkmark", "iphone.gen3"), `size` pixels square, in `color`.
QPixmap onboardingSymbol(const QString& name, const QColor& color, int size);

// The heading of every page: the title, large and semibold, and a wrapping paragraph under it.
class StepTitle final : public QWidget {
public:
    StepTitle(const QString& title, const QString& detail, QWidget* parent = nullptr);
};

// The rounded background of the offer cards and of the permission row on its page: a faint fill
// behind content padded 12 on every side.
class OnboardingCard : public QWidget {
public:
    explicit OnboardingCard(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
};

// A card that offers one action: a symbol at the left, a heading, a sentence of explanation and
// the page's controls under it.
class OfferCard final : public OnboardingCard {
public:
    OfferCard(const QString& symbol, const QString& title, const QString& detail, QWidget* actions,
              QWidget* parent = nullptr);
    void setDetail(const QString& detail);
    QString detail() const;

private:
    QLabel* detail_;
};

// A text cut to at most `maxLines` lines at the width it is given, the last line ending in "…"
// when the text needs more.
class ClampedLabel final : public QWidget {
public:
    ClampedLabel(int maxLines, QWidget* parent = nullptr);
    void setText(const QString& text);
    const QString& text() const { return text_; }
    // The lines shown at `width`.
    QStringList visibleLines(int width) const;

    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;

private:
    int maxLines_;
    QString text_;
};

// A switch with its title at the left and the switch at the right edge.
class SwitchToggle final : public QAbstractButton {
public:
    explicit SwitchToggle(const QString& title, QWidget* parent = nullptr);
    QSize sizeHint() const override;

protected:
    void paintEvent(QPaintEvent* event) override;
};

// What the welcome page needs of the install location. The two operations report on the main
// thread; either may report after the page is gone.
struct WelcomeServices {
    // Whether the application runs from anywhere but an Applications folder.
    std::function<bool()> offersMove;
    // Where it runs from, in words ("the disk image it was downloaded in", a folder's path, …).
    std::function<std::string()> placementDescription;
    // Copies of the application under its former name.
    std::function<std::vector<std::filesystem::path>()> legacyCopies;
    // Copies the application into Applications and reopens it from there, which ends this
    // process; `failed` gets the error's description when the copy or the reopening fails.
    std::function<void(std::function<void(const std::string& failure)> failed)> moveAndRelaunch;
    // Quits and trashes the legacy copies; `done` gets none, or the error's description.
    std::function<void(std::function<void(const std::optional<std::string>& failure)> done)>
        trashLegacyCopies;
};

// The welcome page's services on the install location: a move reopens the application from its
// new copy with "--moved-to-applications".
WelcomeServices welcomeServices(std::shared_ptr<AppLocation> location);

// The welcome page: the title and paragraph, the move card while the application runs outside
// Applications, the legacy card while an older copy is installed, and the failure of the last
// move or trash in red.
class WelcomeStep final : public QWidget {
public:
    explicit WelcomeStep(WelcomeServices services, QWidget* parent = nullptr);

    bool offersMove() const { return offersMove_; }
    const std::vector<std::filesystem::path>& legacyCopies() const { return legacyCopies_; }
    bool working() const { return working_; }
    const std::optional<QString>& errorText() const { return errorText_; }

private:
    void move();
    void trashLegacy();
    void showState();

    WelcomeServices services_;
    bool offersMove_;
    std::vector<std::filesystem::path> legacyCopies_;
    bool working_ = false;
    std::optional<QString> errorText_;

    OfferCard* moveCard_;
    QPushButton* moveButton_;
    OfferCard* legacyCard_;
    QPushButton* trashButton_;
    QLabel* error_;
};

// One permission's page: what it is for, its row on a card, and a line that turns green by
// itself once the monitor sees the permission granted.
class PermissionStep final : public QWidget {
public:
    // `relaunch` is the Screen Recording row's Reopen (it ends this process, or throws).
    PermissionStep(Permission permission, std::shared_ptr<PermissionMonitor> monitor,
                   std::function<void()> relaunch, QWidget* parent = nullptr);

private:
    void showState();

    Permission permission_;
    std::shared_ptr<PermissionMonitor> monitor_;
    QWidget* done_;
    QLabel* hint_;
};

// The login-item page: the switch that shows the model's launchAtLogin, the card that points to
// the system's approval while it holds the item, and the model's last error in red.
class LaunchAtLoginStep final : public QWidget {
public:
    // `openLoginItems` opens the system's list of login items.
    LaunchAtLoginStep(std::shared_ptr<host::HostModel> model,
                      std::shared_ptr<platform::LoginItemManager> loginItem,
                      std::function<void()> openLoginItems, QWidget* parent = nullptr);

    bool requiresApproval() const { return requiresApproval_; }

private:
    void flipped(bool enabled);
    void showState();

    std::shared_ptr<host::HostModel> model_;
    std::shared_ptr<platform::LoginItemManager> loginItem_;
    std::function<void()> openLoginItems_;
    bool requiresApproval_;

    SwitchToggle* switch_;
    OfferCard* approvalCard_;
    ClampedLabel* error_;
};

// "velmora.app/download": the host name of the product's site and the download page's path; the
// default site's when `site` names no host.
std::string downloadShortAddress(const std::string& site);

// How to pair the phone, in four numbered rows. It reads no pairing state.
class PairStep final : public QWidget {
public:
    // `site` is the product's web site, e.g. "https://velmora.app".
    explicit PairStep(const std::string& site, QWidget* parent = nullptr);
};

// Everything the pages are built with.
struct OnboardingPageServices {
    WelcomeServices welcome;
    std::shared_ptr<PermissionMonitor> monitor;
    // The Screen Recording row's Reopen.
    std::function<void()> relaunch;
    std::shared_ptr<host::HostModel> model;
    std::shared_ptr<platform::LoginItemManager> loginItem;
    // Opens the system's list of login items; none: the desktop has no such list, and the press
    // is logged.
    std::function<void()> openLoginItems;
    std::string site = Updater::defaultSite;
};

// A new page for `step`.
QWidget* makeOnboardingPage(OnboardingStep step, const OnboardingPageServices& services,
                            QWidget* parent = nullptr);

// makeOnboardingPage() over these services, as the onboarding window calls it.
OnboardingPageFactory onboardingPageFactory(OnboardingPageServices services);

}  // namespace shell
