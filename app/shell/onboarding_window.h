#pragma once
// The onboarding window: five steps that take the owner through setting up this computer (a
// welcome, Accessibility, Screen Recording, the optional login item, pairing the phone), drawn in
// a common frame (a header with the progress, the step's page in a scroll area, a footer with
// "Back" and the default button). The controller opens it, brings it forward, decides at launch
// whether it is needed, reopens it once per permission when the desktop turns one off, and marks
// onboarding finished. GUI thread only.

#include "app/host/observable.h"
#include "app/host/user_defaults.h"
#include "app/shell/onboarding_step.h"
#include "app/shell/permission_monitor.h"

#include <QIcon>
#include <QPointer>
#include <QString>
#include <QWidget>

#include <functional>
#include <memory>
#include <optional>
#include <set>

class QLabel;
class QPushButton;
class QScrollArea;

namespace shell {

// The step the onboarding window shows; shared by the window's view and the controller.
// Writing the step it already holds notifies nobody.
class OnboardingNavigator {
public:
    explicit OnboardingNavigator(OnboardingStep initial = OnboardingStep::welcome) : step(initial) {}

    host::Observable<OnboardingStep> step;
};

// Builds the page of one step as a child of `parent`. Called afresh each time a step is shown,
// so a page's own state lives only while its step is on screen.
using OnboardingPageFactory = std::function<QWidget*(OnboardingStep step, QWidget* parent)>;

// "Step 1 of 5" … "Step 5 of 5".
QString onboardingStepCaption(OnboardingStep step);
// The title of the default button: "Done" on the last step; "Skip for Now" on a permission's
// step while that permission is not granted; "Continue" otherwise.
QString onboardingAdvanceTitle(OnboardingStep step, const PermissionSnapshot& snapshot);

// The window's content, 520 × 440: the header (icon, "Velmora", "Step N of 5", progress dots),
// the current step's page in a scroll area, a divider and the footer with "Back" (none on the
// first step) and the default button. Follows the navigator's step and the monitor's snapshot.
class OnboardingView final : public QWidget {
public:
    static constexpr int width = 520;
    static constexpr int height = 440;
    static constexpr int stepDotSize = 7;
    static constexpr int stepDotSpacing = 6;

    // `onFinish` runs when "Done" is pressed on the last step. A null `icon` leaves the icon's
    // place empty.
    OnboardingView(std::shared_ptr<OnboardingNavigator> navigator, std::shared_ptr<PermissionMonitor> monitor,
                   OnboardingPageFactory pages, QIcon icon, std::function<void()> onFinish,
                   QWidget* parent = nullptr);

    // The page now shown.
    QWidget* page() const { return page_; }

private:
    void showStep(OnboardingStep step);
    void showAdvanceTitle();
    void advancePressed();
    void backPressed();

    std::shared_ptr<OnboardingNavigator> navigator_;
    std::shared_ptr<PermissionMonitor> monitor_;
    OnboardingPageFactory pages_;
    std::function<void()> onFinish_;

    QLabel* caption_;
    QWidget* dots_;
    QScrollArea* scroll_;
    QPointer<QWidget> page_;
    QPushButton* backButton_;
    QPushButton* advanceButton_;
};

// Opens, brings forward and closes the one onboarding window, and decides at launch whether it
// is needed. The application calls install() once at start-up, before anything reaches shared();
// the window's pages and the monitor come from there. GUI thread only.
class OnboardingWindowController : public std::enable_shared_from_this<OnboardingWindowController> {
public:
    static constexpr const char* windowTitle = "Set Up Velmora";

    struct Services {
        std::shared_ptr<PermissionMonitor> monitor;
        std::shared_ptr<host::UserDefaults> defaults;  // where "onboardingCompleted" is kept
        OnboardingPageFactory pages;
        QIcon icon;  // null: the application's window icon
        // Activates the application and brings the window to the front; none: raise it and
        // make it the active window.
        std::function<void(QWidget& window)> bringForward;
    };

    // Gives the one controller its services; call once at start-up, before the first shared().
    // A second call changes nothing once the controller exists.
    static void install(Services services);
    // The one controller, made on first use from the installed services. Throws
    // std::logic_error when install() has not run.
    static std::shared_ptr<OnboardingWindowController> shared();
    // A controller of its own (tests); the application uses shared().
    static std::shared_ptr<OnboardingWindowController> create(Services services);

    OnboardingWindowController(const OnboardingWindowController&) = delete;
    OnboardingWindowController& operator=(const OnboardingWindowController&) = delete;
    ~OnboardingWindowController();

    // Opens the window at `step` (none: the welcome step), or, when it is open, switches it to
    // `step` (none: keeps its step) and brings it forward.
    void show(std::optional<OnboardingStep> step = std::nullopt);
    // Starts the revocation watch, then opens the window when onboarding was never finished (at
    // the welcome step) or a permission is not granted (at that permission's step).
    void presentAtLaunchIfNeeded();

    // The open window and its navigator; none while closed.
    QWidget* window() const { return window_; }
    std::shared_ptr<OnboardingNavigator> navigator() const { return navigator_; }
    // The permissions whose revocation has already reopened the window in this run.
    const std::set<Permission>& reopenedFor() const { return reopenedFor_; }

private:
    class Window;

    explicit OnboardingWindowController(Services services);
    void watchRevocations();
    void revoked(Permission permission);
    void finish();
    // `byPerson`: the person closed the window (its close button, "Done"), rather than the
    // application quitting; only then may the close record onboarding as finished.
    void windowWillClose(bool byPerson);
    bool completed() const;
    void markCompleted();

    Services services_;
    QPointer<QWidget> window_;
    std::shared_ptr<OnboardingNavigator> navigator_;
    std::unique_ptr<RevocationSubscription> revocationWatch_;
    std::set<Permission> reopenedFor_;
};

}  // namespace shell
