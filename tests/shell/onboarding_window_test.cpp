#include "app/shell/onboarding_window.h"

#include "tests/shell/permission_monitor_fixture.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QPainter>
#include <QPushButton>
#include <QTimer>
#include <QVBoxLayout>
#include <QtTest/QTest>

#include <map>
#include <stdexcept>

using platform::Permission;
using shell::OnboardingNavigator;
using shell::OnboardingStep;
using shell::OnboardingView;
using shell::OnboardingWindowController;
using shell::PermissionMonitor;
using shell_test::part;

namespace {

const char* stepName(OnboardingStep step) {
    switch (step) {
        case OnboardingStep::welcome:
            return "welcome";
        case OnboardingStep::accessibility:
            return "accessibility";
        case OnboardingStep::screenRecording:
            return "screenRecording";
        case OnboardingStep::launchAtLogin:
            return "launchAtLogin";
        case OnboardingStep::pair:
            return "pair";
    }
    return "?";
}

// A 40 × 40 stand-in for the application icon: a blue rounded square with a white bar.
QIcon testIcon() {
    QPixmap pixmap(40, 40);
    // A new pixmap has undefined content, so it is cleared first; otherwise the corners outside
    // the rounded square would hold random pixels and pictures of the window could differ between
    // runs.
    pixmap.fill(Qt::transparent);
    QPainter painter(&pixmap);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(QColor(0x2f, 0x6f, 0xde));
    painter.drawRoundedRect(QRectF(0, 0, 40, 40), 9, 9);
    painter.setBrush(Qt::white);
    // Centred in the 40-pixel square: 10 + 20 + 10 across and 17 + 6 + 17 down.
    painter.drawRect(QRectF(10, 17, 20, 6));
    return QIcon(pixmap);
}

// Runs pending events first, since they may themselves call deleteLater(), then sends the deferred
// deletions explicitly. Processing events by hand does not reliably deliver those, because Qt
// holds them back until control returns to the event loop they were posted from.
void deleteLaterNow() {
    shell_test::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

class OnboardingTest : public testing::Test, protected shell_test::PermissionMonitorParts {
protected:
    // Labelled stand-in pages that count how often each step's page was built.
    shell::OnboardingPageFactory pages() {
        // The returned function captures this test object to count builds, so a view or controller
        // that holds it must not build pages after the test has ended.
        return [this](OnboardingStep step, QWidget* parent) -> QWidget* {
            ++built[step];
            // The parent passed in owns the label, so nothing here deletes it.
            auto* page =
                new QLabel(QStringLiteral("The %1 page").arg(QString::fromLatin1(stepName(step))), parent);
            page->setObjectName(QStringLiteral("page"));
            return page;
        };
    }

    // The probe is set before the monitor is made, so the monitor starts out with this state and
    // no refresh() is needed. The probe belongs to the fixture: calling this again in the same
    // test also changes what an earlier monitor would read at its next refresh.
    std::shared_ptr<PermissionMonitor> monitorWith(bool accessibility, bool screenRecording) {
        probe->setBoth(accessibility, screenRecording);
        return makeMonitor();
    }

    // Controllers made in one test all use the fixture's defaults. A second one therefore reads
    // the flag that the first one stored, just as the application would at its next launch.
    std::shared_ptr<OnboardingWindowController> makeController(
        const std::shared_ptr<PermissionMonitor>& monitor) {
        return OnboardingWindowController::create(OnboardingWindowController::Services{
            monitor, defaults, pages(), testIcon(), [this](QWidget& window) {
                // Checked inside the callback, because the order matters: the window must already
                // be on screen when it is asked to come to the front.
                EXPECT_TRUE(window.isVisible());
                ++broughtForward;
            }});
    }

    // Keeps three states apart: empty when nothing is stored, otherwise the stored true or false.
    std::optional<bool> flag() const { return defaults->get(host::defaults::onboardingCompleted); }

    // Read with operator[], which gives 0 for a step whose page was never built.
    std::map<OnboardingStep, int> built;
    // Counts over the whole test, so a test that loops over cases has to reset it if it checks the
    // number.
    int broughtForward = 0;
};

std::string text(QWidget& view, const char* name) {
    return part<QLabel>(view, name)->text().toStdString();
}

// The colour in the middle of each progress dot.
std::vector<QColor> dotColors(QWidget& view) {
    // Renders the dots into an image and samples one pixel per dot. The offsets are counted in
    // image pixels, which match widget coordinates at a device pixel ratio of 1.
    auto* dots = part<QWidget>(view, "progressDots");
    const QImage image = dots->grab().toImage();
    std::vector<QColor> colors;
    for (int i = 0; i < 5; ++i) {
        // The centre of dot i lies i strides of one dot plus one gap from the left edge, and half
        // a dot further. For i = 2 that is two dots, two gaps and half a dot.
        const int x = i * (OnboardingView::stepDotSize + OnboardingView::stepDotSpacing) +
                      OnboardingView::stepDotSize / 2;
        colors.push_back(image.pixelColor(x, OnboardingView::stepDotSize / 2));
    }
    return colors;
}

TEST_F(OnboardingTest, EachStepHasItsCaptionDotsAndButtons) {
    struct Case {
        OnboardingStep step;
        bool accessibility, screenRecording;
        const char* caption;
        const char* back;  // none: no Back button
        const char* advance;
        int litDots;
        const char* picture;  // none: no picture of this case
    };
    // The rows for the two permission steps show that the button looks only at the step's own
    // permission. With accessibility granted and screen recording missing, the accessibility step
    // says "Continue" while the screen recording step says "Skip for Now".
    const std::vector<Case> cases = {
        {OnboardingStep::welcome, false, false, "Step 1 of 5", nullptr, "Continue", 1, "onboarding_welcome"},
        {OnboardingStep::accessibility, false, false, "Step 2 of 5", "Back", "Skip for Now", 2,
         "onboarding_accessibility_missing"},
        {OnboardingStep::accessibility, true, false, "Step 2 of 5", "Back", "Continue", 2, nullptr},
        {OnboardingStep::screenRecording, true, false, "Step 3 of 5", "Back", "Skip for Now", 3,
         "onboarding_screen_recording_missing"},
        {OnboardingStep::screenRecording, false, true, "Step 3 of 5", "Back", "Continue", 3, nullptr},
        {OnboardingStep::launchAtLogin, false, false, "Step 4 of 5", "Back", "Continue", 4,
         "onboarding_launch_at_login"},
        {OnboardingStep::pair, false, false, "Step 5 of 5", "Back", "Done", 5, "onboarding_pair"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(stepName(c.step));
        const auto monitor = monitorWith(c.accessibility, c.screenRecording);
        const auto navigator = std::make_shared<OnboardingNavigator>(c.step);
        int finished = 0;
        // The callback only counts, so the view stays usable after "Done" and the checks below can
        // go on. It refers to a local variable, which is declared before the view and so outlives
        // it.
        OnboardingView view(navigator, monitor, pages(), testIcon(), [&] { ++finished; });
        view.show();
        shell_test::processEvents();

        EXPECT_EQ(view.size(), QSize(520, 440));
        EXPECT_EQ(text(view, "title"), "Velmora");
        EXPECT_EQ(text(view, "caption"), c.caption);
        EXPECT_EQ(view.page()->objectName().toStdString(), "page");
        // The cast holds because pages() makes nothing but QLabels.
        EXPECT_EQ(static_cast<QLabel*>(view.page())->text().toStdString(),
                  std::string("The ") + stepName(c.step) + " page");
        auto* back = part<QPushButton>(view, "backButton");
        // isVisible() is true only when the parents are shown as well, so this check depends on
        // the view.show() above.
        EXPECT_EQ(back->isVisible(), c.back != nullptr);
        if (c.back) {
            EXPECT_EQ(back->text().toStdString(), c.back);
        }
        auto* advance = part<QPushButton>(view, "advanceButton");
        EXPECT_EQ(advance->text().toStdString(), c.advance);
        EXPECT_TRUE(advance->isEnabled());
        EXPECT_TRUE(advance->isDefault());

        // Taken from the view's own palette, so the test holds under any colour scheme. At step 3
        // dots 0, 1 and 2 must have this colour, and dots 3 and 4 must not.
        const QColor accent = view.palette().color(QPalette::Highlight);
        const auto colors = dotColors(view);
        for (int i = 0; i < 5; ++i) {
            SCOPED_TRACE(i);
            EXPECT_EQ(colors[i] == accent, i < c.litDots) << colors[i].name().toStdString();
        }
        // Compared before the clicks below, which move the view to other steps.
        if (c.picture) shell_test::expectPicture(view, c.picture);

        // The default button moves one step on, or finishes on the last step; Back one step back.
        QTest::mouseClick(advance, Qt::LeftButton);
        if (const auto following = shell::next(c.step)) {
            EXPECT_EQ(navigator->step.get(), *following);
            EXPECT_EQ(finished, 0);
            // On the welcome step this button was hidden at first, but the step just entered shows
            // it. The pointer is still good because the view keeps its buttons across steps and
            // replaces only the page.
            QTest::mouseClick(back, Qt::LeftButton);
            EXPECT_EQ(navigator->step.get(), c.step);
        } else {
            EXPECT_EQ(finished, 1);
            EXPECT_EQ(navigator->step.get(), c.step);
        }
        // Either branch above leaves the navigator at the case's own step, so one more click has
        // to reach the step before it. For accessibility the whole path is screenRecording,
        // accessibility, welcome.
        if (c.back) {
            QTest::mouseClick(back, Qt::LeftButton);
            EXPECT_EQ(navigator->step.get(), *shell::previous(c.step));
        }
    }
}

TEST_F(OnboardingTest, SkipForNowTurnsIntoContinueOnceThePermissionIsGranted) {
    const auto monitor = monitorWith(false, false);
    const auto navigator = std::make_shared<OnboardingNavigator>(OnboardingStep::accessibility);
    OnboardingView view(navigator, monitor, pages(), testIcon(), [] {});
    auto* advance = part<QPushButton>(view, "advanceButton");
    EXPECT_EQ(advance->text().toStdString(), "Skip for Now");

    probe->setGranted(Permission::accessibility, true);
    monitor->refresh();
    // Read straight after refresh() with no events processed in between, so the caption has to
    // change within that call.
    EXPECT_EQ(advance->text().toStdString(), "Continue");

    // The next permission's step asks again, until its own grant.
    navigator->step.set(OnboardingStep::screenRecording);
    EXPECT_EQ(advance->text().toStdString(), "Skip for Now");
    probe->setGranted(Permission::screenRecording, true);
    monitor->refresh();
    EXPECT_EQ(advance->text().toStdString(), "Continue");
}

TEST_F(OnboardingTest, EachStepChangeBuildsAFreshPageAndDropsTheOldOne) {
    const auto monitor = monitorWith(false, false);
    const auto navigator = std::make_shared<OnboardingNavigator>();
    OnboardingView view(navigator, monitor, pages(), testIcon(), [] {});
    // A QPointer becomes null when its widget is destroyed, which lets the test see the deletion
    // without touching a dead page.
    QPointer<QWidget> welcome = view.page();
    EXPECT_EQ(built[OnboardingStep::welcome], 1);

    navigator->step.set(OnboardingStep::welcome);  // the same step: nothing is rebuilt
    EXPECT_EQ(built[OnboardingStep::welcome], 1);
    EXPECT_EQ(view.page(), welcome.data());

    navigator->step.set(OnboardingStep::accessibility);
    navigator->step.set(OnboardingStep::welcome);
    // The replaced pages may still be waiting for deferred deletion, so that has to run before the
    // pointer is checked.
    deleteLaterNow();
    EXPECT_TRUE(welcome.isNull());
    // One build when the view was made and one on the way back from accessibility; setting the
    // same step again added none.
    EXPECT_EQ(built[OnboardingStep::welcome], 2);
    EXPECT_EQ(built[OnboardingStep::accessibility], 1);
    EXPECT_NE(view.page(), nullptr);
}

TEST_F(OnboardingTest, ReturnPressesTheDefaultButtonWhicheverControlHasTheFocus) {
    const auto monitor = monitorWith(false, false);
    const auto controller = makeController(monitor);
    controller->show(OnboardingStep::accessibility);
    QWidget* window = controller->window();
    ASSERT_NE(window, nullptr);
    window->activateWindow();
    // A widget has keyboard focus only while its window is active, so the test stops here if the
    // desktop does not activate the window.
    ASSERT_TRUE(QTest::qWaitForWindowActive(window));
    part<QPushButton>(*window, "backButton")->setFocus();
    // Back has the focus, so a button that took Return for itself would lead to the welcome step.
    // Reaching screenRecording proves that the default button was pressed.
    QTest::keyClick(window->focusWidget(), Qt::Key_Return);
    EXPECT_EQ(controller->navigator()->step.get(), OnboardingStep::screenRecording);
    controller->window()->close();
    deleteLaterNow();
}

TEST_F(OnboardingTest, TheLaunchDecisionFollowsTheFlagAndThePermissions) {
    struct Case {
        const char* name;
        std::optional<bool> storedFlag;
        bool accessibility, screenRecording;
        std::optional<OnboardingStep> opens;
    };
    // The flag is looked at before the permissions: unless it is true, the welcome step opens even
    // with everything granted. After that accessibility comes before screen recording, so with
    // both missing the accessibility step opens.
    const std::vector<Case> cases = {
        {"first launch, all granted", std::nullopt, true, true, OnboardingStep::welcome},
        {"flag false, nothing granted", false, false, false, OnboardingStep::welcome},
        {"finished, accessibility missing", true, false, true, OnboardingStep::accessibility},
        {"finished, both missing", true, false, false, OnboardingStep::accessibility},
        {"finished, screen recording missing", true, true, false, OnboardingStep::screenRecording},
        {"finished, all granted", true, true, true, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The defaults are shared by all cases, so the flag left by the last one is removed first.
        // A row without a stored flag then really starts with none.
        defaults->remove(host::defaults::onboardingCompleted);
        if (c.storedFlag) defaults->set(host::defaults::onboardingCompleted, *c.storedFlag);
        broughtForward = 0;
        const auto monitor = monitorWith(c.accessibility, c.screenRecording);
        const auto controller = makeController(monitor);
        controller->presentAtLaunchIfNeeded();

        EXPECT_EQ(monitor->revocationConsumers(), 1u);  // the watch runs in every case
        // The two counts differ in lifetime. The revocation consumer is there with or without a
        // window, while a watcher exists only as long as a window is open.
        if (c.opens) {
            ASSERT_NE(controller->window(), nullptr);
            EXPECT_TRUE(controller->window()->isVisible());
            EXPECT_EQ(controller->navigator()->step.get(), *c.opens);
            EXPECT_EQ(monitor->watchers(), 1);
            EXPECT_EQ(broughtForward, 1);
        } else {
            EXPECT_EQ(controller->window(), nullptr);
            EXPECT_EQ(monitor->watchers(), 0);
            EXPECT_EQ(broughtForward, 0);
        }
        // Deciding writes nothing.
        EXPECT_EQ(flag(), c.storedFlag);

        // A second call starts no second watch.
        controller->presentAtLaunchIfNeeded();
        EXPECT_EQ(monitor->revocationConsumers(), 1u);
        // Closing may store the flag, as in the first row, where both permissions are granted. The
        // removal at the start of the next pass undoes that.
        if (controller->window()) controller->window()->close();
        deleteLaterNow();
    }
}

TEST_F(OnboardingTest, TheWindowIsFixedCentredClosableAndNeverEndsTheApplication) {
    const auto controller = makeController(monitorWith(false, false));
    controller->show();
    QWidget* window = controller->window();
    ASSERT_NE(window, nullptr);
    EXPECT_EQ(window->windowTitle().toStdString(), "Set Up Velmora");
    EXPECT_EQ(window->size(), QSize(520, 440));
    // An equal minimum and maximum size is what keeps the window from being resized.
    EXPECT_EQ(window->minimumSize(), window->maximumSize());
    const auto flags = window->windowFlags();
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    // Qt may end the application when the last window that has this attribute closes, so it has to
    // be off here.
    EXPECT_FALSE(window->testAttribute(Qt::WA_QuitOnClose));
    // The available area leaves out panels and docks. The distance below adds both directions: 3
    // across and 4 down gives 7 and passes, 5 and 4 gives 9 and fails.
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    // Centred up to the window frame, which the desktop adds.
    EXPECT_LE((window->geometry().center() - screen.center()).manhattanLength(), 8);
    EXPECT_EQ(controller->navigator()->step.get(), OnboardingStep::welcome);
    window->close();
    deleteLaterNow();
}

TEST_F(OnboardingTest, ShowingWhileOpenSwitchesOrKeepsTheStepAndBringsTheWindowForward) {
    const auto monitor = monitorWith(false, false);
    const auto controller = makeController(monitor);
    // Starts at a step other than the default, so that a later show() without a step would be
    // caught if it went back to welcome.
    controller->show(OnboardingStep::launchAtLogin);
    QPointer<QWidget> window = controller->window();
    EXPECT_EQ(broughtForward, 1);

    controller->show();  // "Set Up Velmora…" from the menu: same window, same step
    EXPECT_EQ(controller->window(), window.data());
    EXPECT_EQ(controller->navigator()->step.get(), OnboardingStep::launchAtLogin);
    EXPECT_EQ(broughtForward, 2);

    controller->show(OnboardingStep::pair);
    EXPECT_EQ(controller->window(), window.data());
    EXPECT_EQ(controller->navigator()->step.get(), OnboardingStep::pair);
    EXPECT_EQ(broughtForward, 3);
    EXPECT_EQ(monitor->watchers(), 1);  // watched once per window

    window->close();
    deleteLaterNow();
    EXPECT_TRUE(window.isNull());
    EXPECT_EQ(monitor->watchers(), 0);

    controller->show();  // closed: a new window at the first step
    ASSERT_NE(controller->window(), nullptr);
    EXPECT_EQ(controller->navigator()->step.get(), OnboardingStep::welcome);
    EXPECT_EQ(monitor->watchers(), 1);
    controller->window()->close();
    deleteLaterNow();
}

TEST_F(OnboardingTest, ClosingRecordsCompletionOnlyWithBothPermissionsOrThroughDone) {
    struct Case {
        const char* name;
        bool accessibility, screenRecording;
        bool throughDone;
        std::optional<bool> flag;
    };
    // "Done" records completion even with a permission missing, whereas the close button records
    // it only with both granted. An empty flag means that nothing may be written, not even false.
    const std::vector<Case> cases = {
        {"close button, screen recording missing", true, false, false, std::nullopt},
        {"close button, nothing granted", false, false, false, std::nullopt},
        {"close button, both granted", true, true, false, true},
        {"Done, accessibility missing", false, true, true, true},
        {"Done, both granted", true, true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        defaults->remove(host::defaults::onboardingCompleted);
        const auto monitor = monitorWith(c.accessibility, c.screenRecording);
        const auto controller = makeController(monitor);
        // "Done" exists only on the last step, so those cases start there.
        controller->show(c.throughDone ? OnboardingStep::pair : OnboardingStep::screenRecording);
        QPointer<QWidget> window = controller->window();
        if (c.throughDone) {
            auto* done = part<QPushButton>(*window, "advanceButton");
            EXPECT_EQ(done->text().toStdString(), "Done");
            QTest::mouseClick(done, Qt::LeftButton);
        } else {
            window->close();
        }
        EXPECT_EQ(flag(), c.flag);
        // The controller lets go of the window and navigator during the close itself. The widget
        // lives on until its deferred deletion, which is why the QPointer is checked only further
        // down.
        EXPECT_EQ(controller->window(), nullptr);
        EXPECT_EQ(controller->navigator(), nullptr);
        EXPECT_EQ(monitor->watchers(), 0);
        deleteLaterNow();
        EXPECT_TRUE(window.isNull());

        // The next launch opens again where something is left to do.
        const auto next = makeController(monitor);
        next->presentAtLaunchIfNeeded();
        // !c.flag asks whether a flag was recorded at all, not whether it is false; the rows hold
        // only an empty flag or true. "Done, accessibility missing" has a flag and so expects the
        // accessibility step, while "close button, nothing granted" has none and expects welcome.
        const std::optional<OnboardingStep> expected =
            !c.flag              ? std::optional(OnboardingStep::welcome)
            : !c.accessibility   ? std::optional(OnboardingStep::accessibility)
            : !c.screenRecording ? std::optional(OnboardingStep::screenRecording)
                                 : std::nullopt;
        if (expected) {
            ASSERT_NE(next->navigator(), nullptr);
            EXPECT_EQ(next->navigator()->step.get(), *expected);
            next->window()->close();
        } else {
            EXPECT_EQ(next->window(), nullptr);
        }
        deleteLaterNow();
    }
}

TEST_F(OnboardingTest, QuittingWithTheWindowOpenRecordsNothing) {
    // Both permissions granted, as on X11 nearly always: a close by the person would record it.
    const auto monitor = monitorWith(true, true);
    const auto controller = makeController(monitor);
    controller->show(OnboardingStep::accessibility);
    QPointer<QWidget> window = controller->window();
    ASSERT_TRUE(window);

    // Qt's quit (SIGTERM, "Quit Velmora", a relaunch) closes every window before the loop ends.
    QTimer::singleShot(0, [] { QCoreApplication::quit(); });
    QApplication::exec();
    EXPECT_EQ(controller->window(), nullptr);
    EXPECT_EQ(monitor->watchers(), 0);
    EXPECT_EQ(flag(), std::nullopt);
    deleteLaterNow();
    EXPECT_TRUE(window.isNull());

    // The next start opens set-up again, at the welcome page.
    const auto next = makeController(monitor);
    next->presentAtLaunchIfNeeded();
    ASSERT_NE(next->navigator(), nullptr);
    EXPECT_EQ(next->navigator()->step.get(), OnboardingStep::welcome);
    // The same close with the same permissions, but without a quit, does record completion. This
    // shows that it was the quit that kept the flag empty above.
    next->window()->close();
    EXPECT_EQ(flag(), true);
    deleteLaterNow();
}

TEST_F(OnboardingTest, ARevocationReopensAClosedWindowOncePerPermission) {
    // With the flag set and both permissions granted, the launch call opens no window but still
    // starts the watch for revocations that this test relies on.
    defaults->set(host::defaults::onboardingCompleted, true);
    const auto monitor = monitorWith(true, true);
    const auto controller = makeController(monitor);
    controller->presentAtLaunchIfNeeded();
    ASSERT_EQ(controller->window(), nullptr);

    // Plays one change in the system settings: refresh() makes the monitor read the new state, and
    // drain() runs the work queued for the main thread, so the checks that follow see the
    // controller's reaction.
    const auto turn = [&](bool accessibility, bool screenRecording) {
        probe->setBoth(accessibility, screenRecording);
        monitor->refresh();
        mainThread->drain();
    };

    turn(false, true);  // accessibility turned off
    ASSERT_NE(controller->window(), nullptr);
    EXPECT_EQ(controller->navigator()->step.get(), OnboardingStep::accessibility);
    EXPECT_EQ(broughtForward, 1);
    EXPECT_EQ(controller->reopenedFor(), std::set<Permission>{Permission::accessibility});
    controller->window()->close();
    deleteLaterNow();

    // Accessibility has to be granted again first, or the next turn would be no change from on to
    // off and would prove nothing.
    turn(true, true);
    turn(false, true);  // off again in the same run: nothing opens
    EXPECT_EQ(controller->window(), nullptr);
    EXPECT_EQ(broughtForward, 1);

    // Accessibility is already off, so only screen recording changes here. It has a reopening of
    // its own, which the earlier one for accessibility does not use up.
    turn(false, false);  // screen recording turned off
    ASSERT_NE(controller->window(), nullptr);
    EXPECT_EQ(controller->navigator()->step.get(), OnboardingStep::screenRecording);
    EXPECT_EQ(broughtForward, 2);
    EXPECT_EQ(controller->reopenedFor(),
              (std::set<Permission>{Permission::accessibility, Permission::screenRecording}));
    controller->window()->close();
    deleteLaterNow();
}

TEST_F(OnboardingTest, ARevocationTurnsAnOpenWindowToThatPageWithoutBringingItForward) {
    const auto monitor = monitorWith(true, true);
    const auto controller = makeController(monitor);
    controller->presentAtLaunchIfNeeded();  // never finished: opens at the welcome step
    // Moves away from both permission steps, so that the switch to screen recording can only come
    // from the revocation.
    controller->navigator()->step.set(OnboardingStep::pair);
    ASSERT_EQ(broughtForward, 1);

    probe->setBoth(true, false);
    monitor->refresh();
    mainThread->drain();
    EXPECT_EQ(controller->navigator()->step.get(), OnboardingStep::screenRecording);
    EXPECT_EQ(part<QPushButton>(*controller->window(), "advanceButton")->text().toStdString(),
              "Skip for Now");
    EXPECT_EQ(broughtForward, 1);
    EXPECT_TRUE(controller->reopenedFor().empty());
    controller->window()->close();
    deleteLaterNow();

    // Not counted as a reopening: a later revocation while closed still opens the window.
    probe->setBoth(true, true);
    // This refresh is needed between the two changes. Without it the monitor would go from missing
    // to missing and see no revocation.
    monitor->refresh();
    probe->setBoth(true, false);
    monitor->refresh();
    mainThread->drain();
    ASSERT_NE(controller->window(), nullptr);
    EXPECT_EQ(controller->navigator()->step.get(), OnboardingStep::screenRecording);
    controller->window()->close();
    deleteLaterNow();
}

TEST_F(OnboardingTest, TheSharedControllerIsMadeOnceFromTheInstalledServices) {
    // The one controller outlives the test (and its repetitions): it gets a monitor and pages
    // of its own.
    static bool installedHere = false;
    // Static, because the installed controller stays for the whole process. When the test is
    // repeated, the throwing call and the installation are skipped, since shared() throws only
    // before the first installation.
    if (!installedHere) {
        EXPECT_THROW(OnboardingWindowController::shared(), std::logic_error);
        // The page function captures nothing, unlike the one from pages(), which would point to a
        // destroyed test object on a repetition. The last service, which brings the window
        // forward, is left empty, and show() has to work without it.
        OnboardingWindowController::install(
            {makeMonitor(), std::make_shared<host::UserDefaults>(settingsFile()),
             [](OnboardingStep, QWidget* parent) { return new QLabel(QStringLiteral("A page"), parent); },
             testIcon(), nullptr});
        installedHere = true;
    }
    const auto first = OnboardingWindowController::shared();
    EXPECT_EQ(OnboardingWindowController::shared(), first);
    first->show(OnboardingStep::pair);
    ASSERT_NE(first->window(), nullptr);
    EXPECT_EQ(first->navigator()->step.get(), OnboardingStep::pair);
    // The controller stays after the test, so its window is closed here and a repetition starts
    // with none open.
    first->window()->close();
    deleteLaterNow();
}

}  // namespace
