/*
 * Tests Updater and the UpdateControls widget that mirrors it, with a fake framework in place of
 * the real one. Updater::create() receives the key and a factory; without a usable key the factory
 * is never called and the controls show why. With a key, the framework's notifications go through
 * a ManualMainThread, so the published value changes only when the test calls drain(). The
 * delegate calls are made directly on the updater, and their effect is read from its values and
 * from which buttons are visible.
 */
#include "app/shell/updater.h"
#include "app/shell/update_controls.h"

#include "tests/shell/shell_test_harness.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>

#include <atomic>
#include <thread>

using shell::UpdateControls;
using shell::Updater;
using shell_test::part;

namespace {

// A framework whose can-check flag the test sets, from any thread.
class FakeUpdateFramework final : public shell::UpdateFramework {
public:
    // The log belongs to the test and is held by reference, so it has to outlive the updater that
    // owns this object. The tests declare it first for that reason.
    explicit FakeUpdateFramework(std::vector<std::string>& calls) : calls_(calls) {}
    void observeCanCheckForUpdates(std::function<void()> changed) override {
        calls_.push_back("observe");
        changed_ = std::move(changed);
        // Notifies once on registration, so that the observer picks up the initial value without
        // waiting for a change.
        changed_();
    }
    bool canCheckForUpdates() const override { return canCheck; }
    void startUpdater() override { calls_.push_back("start"); }
    void checkForUpdates() override { calls_.push_back("check"); }

    void setCanCheck(bool value) {
        // Stored before the notification, so that whoever reacts to it reads the new value.
        canCheck = value;
        changed_();
    }
    // Atomic because a test sets it from another thread. Tests may also write it directly, which
    // sends no notification.
    std::atomic<bool> canCheck{false};

private:
    std::vector<std::string>& calls_;
    // Empty until observeCanCheckForUpdates() is called; setCanCheck() needs it filled.
    std::function<void()> changed_;
};

const std::string reason =
    "This build has no update signing key, so it cannot verify updates. Get new versions from "
    "https://velmora.app.";

TEST(Updater, WithoutASigningKeyNothingIsCheckedAndTheReasonIsShown) {
    EXPECT_EQ(Updater::bundledSigningKey(), "");
    // An absent key, an empty one and one of whitespace alone are all expected to count as no key.
    for (const std::optional<std::string>& key :
         {std::optional<std::string>(), std::optional<std::string>(""),
          std::optional<std::string>(" \n\t\r\n ")}) {
        // Counts calls of the factory, which must stay at zero: without a key no framework is even
        // built.
        int made = 0;
        auto mainThread = std::make_shared<shell_test::ManualMainThread>();
        const auto updater = Updater::create(
            key, Updater::defaultSite,
            [&](shell::UpdateFrameworkDelegate&) {
                ++made;
                return std::unique_ptr<shell::UpdateFramework>();
            },
            mainThread);
        EXPECT_EQ(made, 0);
        EXPECT_EQ(updater->unavailableReason(), reason);
        EXPECT_FALSE(updater->canCheckForUpdates.get());
        EXPECT_EQ(updater->pendingUpdateVersion.get(), std::nullopt);
        updater->checkForUpdates();  // does nothing

        UpdateControls controls(updater);
        controls.setFixedWidth(300);
        auto* check = part<QPushButton>(controls, "checkForUpdatesButton");
        EXPECT_EQ(check->text().toStdString(), "Check for Updates\u2026");
        EXPECT_FALSE(check->isEnabled());
        EXPECT_EQ(check->toolTip().toStdString(), reason);
        EXPECT_TRUE(part<QLabel>(controls, "unavailableReason")->isVisibleTo(&controls));
        EXPECT_EQ(part<QLabel>(controls, "unavailableReason")->text().toStdString(), reason);
        EXPECT_FALSE(part<QPushButton>(controls, "updateAvailableButton")->isVisibleTo(&controls));
        shell_test::expectPicture(controls, "updates_unavailable");
        // A click on a disabled button does nothing, and no task has been queued on the main
        // thread either.
        QTest::mouseClick(check, Qt::LeftButton);
        EXPECT_EQ(mainThread->queued(), 0u);
    }
}

TEST(Updater, WithAKeyTheFrameworkIsObservedStartedAndMirrored) {
    std::vector<std::string> calls;
    // Plain pointers for looking in from outside. The updater owns the framework once the factory
    // has returned it, so both are valid only as long as `updater` lives.
    FakeUpdateFramework* framework = nullptr;
    shell::UpdateFrameworkDelegate* delegate = nullptr;
    auto mainThread = std::make_shared<shell_test::ManualMainThread>();
    // Whitespace around a key does not make it unusable, unlike the blank key above. The factory
    // runs before create() returns, so both pointers are set from here on.
    const auto updater = Updater::create(
        "  edPublicKey=  \n", "https://example.org",
        [&](shell::UpdateFrameworkDelegate& d) {
            delegate = &d;
            auto made = std::make_unique<FakeUpdateFramework>(calls);
            // Written directly because no observer is registered yet. The notification sent on
            // registration then finds the flag true.
            made->canCheck = true;
            framework = made.get();
            return made;
        },
        mainThread);
    ASSERT_NE(framework, nullptr);
    // The updater is itself the delegate that the framework gets, so the tests can call the
    // delegate's methods on it.
    EXPECT_EQ(delegate, updater.get());
    EXPECT_EQ(updater->unavailableReason(), std::nullopt);
    EXPECT_EQ(calls, (std::vector<std::string>{"observe", "start"}));  // observed before starting
    EXPECT_FALSE(updater->canCheckForUpdates.get());                   // applied on the main thread...
    mainThread->drain();
    EXPECT_TRUE(updater->canCheckForUpdates.get());  // ...from the first notification on

    UpdateControls controls(updater);
    auto* check = part<QPushButton>(controls, "checkForUpdatesButton");
    auto* available = part<QPushButton>(controls, "updateAvailableButton");
    EXPECT_TRUE(check->isEnabled());
    EXPECT_EQ(check->toolTip().toStdString(), "Look for a newer version of Velmora");
    EXPECT_FALSE(part<QLabel>(controls, "unavailableReason")->isVisibleTo(&controls));

    // The queue of ManualMainThread has no lock, so the thread must be finished before drain()
    // touches it. The join also makes sure that the notification is already queued.
    std::thread([framework] { framework->setCanCheck(false); }).join();  // a notification off the main thread
    mainThread->drain();
    EXPECT_FALSE(check->isEnabled());

    // The delegate's answers.
    EXPECT_TRUE(updater->supportsGentleScheduledUpdateReminders());
    EXPECT_TRUE(updater->shouldHandleShowingScheduledUpdate(true));
    EXPECT_FALSE(updater->shouldHandleShowingScheduledUpdate(false));
    updater->willHandleShowingUpdate(true, "2.0");  // the framework shows it itself
    EXPECT_EQ(updater->pendingUpdateVersion.get(), std::nullopt);
    // With false the showing is left to the updater, which publishes the version; the controls
    // then swap the check button for the one that names the update.
    updater->willHandleShowingUpdate(false, "2.0");
    EXPECT_EQ(updater->pendingUpdateVersion.get(), "2.0");
    EXPECT_TRUE(available->isVisibleTo(&controls));
    EXPECT_FALSE(check->isVisibleTo(&controls));
    EXPECT_EQ(available->text().toStdString(), "Update available: 2.0");
    controls.show();
    // The can-check flag is still false from the thread above, so this button reaches the
    // framework regardless of it.
    QTest::mouseClick(available, Qt::LeftButton);
    EXPECT_EQ(calls.back(), "check");
    updater->didReceiveUserAttention();
    EXPECT_EQ(updater->pendingUpdateVersion.get(), std::nullopt);
    EXPECT_TRUE(check->isVisibleTo(&controls));
    // A second way to clear the version: the end of the session does it without any user
    // attention.
    updater->willHandleShowingUpdate(false, "2.1");
    updater->willFinishUpdateSession();
    EXPECT_EQ(updater->pendingUpdateVersion.get(), std::nullopt);

    framework->setCanCheck(true);
    mainThread->drain();
    QTest::mouseClick(check, Qt::LeftButton);
    // One check came from the update button and one from the check button, which works again now
    // that the flag is true.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "check"), 2);
}

TEST(Updater, TheUpdateAvailableButtonPicture) {
    auto mainThread = std::make_shared<shell_test::ManualMainThread>();
    std::vector<std::string> calls;
    // The queue is never drained here, and the flag is false anyway: the button in the picture
    // depends on the pending version alone.
    const auto updater = Updater::create(
        "key", Updater::defaultSite,
        [&](shell::UpdateFrameworkDelegate&) { return std::make_unique<FakeUpdateFramework>(calls); },
        mainThread);
    updater->willHandleShowingUpdate(false, "1.4.2");
    UpdateControls controls(updater);
    controls.setFixedWidth(300);
    shell_test::expectPicture(controls, "update_available");
}

}  // namespace
