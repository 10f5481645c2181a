/*
 * Drives a PermissionRow against a PermissionMonitor whose view of the system comes from a probe
 * that the tests set. monitorWith() puts the settings file and the probe in place and then builds
 * the monitor; makeRow() attaches a row to it with a relaunch callback that counts its calls. The
 * tests change the probe, click the row's buttons or call the monitor, and read the outcome from
 * child widgets found by object name. A new probe value has to be set before the click or refresh
 * that is meant to notice it.
 */
#include "app/shell/permission_row.h"

#include "tests/shell/permission_monitor_fixture.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>

#include <stdexcept>

using platform::Permission;
using shell::PermissionMonitor;
using shell::PermissionRow;
using shell_test::part;

namespace {

// The base supplies the probe, the settings file, the monitor factory and the list of opened
// addresses. GoogleTest builds a new fixture object for each test, so the counters below start
// from zero every time.
class PermissionRowTest : public testing::Test, protected shell_test::PermissionMonitorParts {
protected:
    // A monitor that remembers both permissions as once granted when `everGranted`.
    std::shared_ptr<PermissionMonitor> monitorWith(bool accessibility, bool screenRecording,
                                                   bool everGranted) {
        // One test may call this several times. In the state table a case with everGranted set
        // comes before one without it, and the later case would still find the stored list if the
        // file stayed. A file that does not exist is no error here.
        std::filesystem::remove(settingsFile());
        if (everGranted) storeSettings(R"({"permissionsEverGranted": ["accessibility", "screenRecording"]})");
        probe->setBoth(accessibility, screenRecording);
        // Made last, so that the monitor starts from the file and the probe values set above.
        return makeMonitor();
    }
    std::unique_ptr<PermissionRow> makeRow(Permission permission,
                                           const std::shared_ptr<PermissionMonitor>& monitor,
                                           bool showsPurpose) {
        // The callback holds `this`, so a row must not outlive the fixture. It counts before it
        // throws, which lets a test tell a failed relaunch from a click that never got here.
        auto row = std::make_unique<PermissionRow>(permission, monitor, showsPurpose, [this] {
            ++relaunches;
            if (relaunchFails) throw std::runtime_error("cannot start /bin/sh");
        });
        // expectPicture() demands the exact size of the reference, so the width is pinned and does
        // not depend on the layout's own wishes.
        row->setFixedWidth(340);
        return row;
    }

    // The row's visible parts, top to bottom, by name.
    static std::vector<std::string> visibleParts(PermissionRow& row) {
        std::vector<std::string> names;
        // The order of this list is the order of the result, and callers compare it as a whole.
        // isVisibleTo() asks whether a part would show if the row did, so it also works for rows
        // that were never shown, where isVisible() would be false for all of them.
        for (const char* name : {"fixButton", "purpose", "warning", "reopenLine"}) {
            if (part<QWidget>(row, name)->isVisibleTo(&row)) names.emplace_back(name);
        }
        return names;
    }

    int relaunches = 0;
    // Makes the relaunch callback throw after it has counted the call.
    bool relaunchFails = false;
};

TEST_F(PermissionRowTest, EachStateShowsItsTextsButtonsAndPicture) {
    // One state of the row with all that is expected of it. `picture` names both the reference
    // image and the trace of a failure; a null `button` means that no fix button is expected, so
    // its text and tooltip are not looked at.
    struct Case {
        const char* picture;
        Permission permission;
        bool granted, everGranted, showsPurpose, fixScreenRecordingFirst;
        const char* accessibleName;
        std::vector<std::string> parts;
        const char* button;
    };
    const std::vector<Case> cases = {
        {"row_granted",
         Permission::accessibility,
         true,
         false,
         false,
         false,
         "Accessibility, On",
         {},
         nullptr},
        {"row_missing",
         Permission::accessibility,
         false,
         false,
         false,
         false,
         "Accessibility, Off",
         {"fixButton"},
         "Fix"},
        {"row_revoked",
         Permission::screenRecording,
         false,
         true,
         true,
         false,
         "Screen Recording, Turned off by the system",
         {"fixButton", "purpose", "warning"},
         "Turn On"},
        {"row_reopen",
         Permission::screenRecording,
         false,
         false,
         true,
         true,
         "Screen Recording, Off",
         {"fixButton", "purpose", "reopenLine"},
         "Fix"},
        {"row_reopen_revoked",
         Permission::screenRecording,
         false,
         true,
         false,
         true,
         "Screen Recording, Turned off by the system",
         {"fixButton", "warning", "reopenLine"},
         "Turn On"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture);
        // Both permissions get the same answer, so the case holds whichever of them the row is
        // for.
        const auto monitor = monitorWith(c.granted, c.granted, c.everGranted);
        auto row = makeRow(c.permission, monitor, c.showsPurpose);
        // Called after the row exists, so the reopen line has to appear because the row follows
        // its monitor. The probe still says "not granted", which is the state in which reopening
        // is offered.
        if (c.fixScreenRecordingFirst) monitor->fix(Permission::screenRecording);
        EXPECT_EQ(part<QWidget>(*row, "topLine")->accessibleName().toStdString(), c.accessibleName);
        EXPECT_EQ(visibleParts(*row), c.parts);
        if (c.button) {
            auto* button = part<QPushButton>(*row, "fixButton");
            EXPECT_EQ(button->text().toStdString(), c.button);
            // The tooltip is built from the row's own title, so the two cannot drift apart
            // unnoticed.
            EXPECT_EQ(button->toolTip().toStdString(), "Checks again whether Velmora has " +
                                                           part<QLabel>(*row, "title")->text().toStdString() +
                                                           ".");
        }
        shell_test::expectPicture(*row, c.picture);
    }
}

TEST_F(PermissionRowTest, TheSentencesAreThoseOfEachPermission) {
    // Neither is granted but both once were, the state that calls for a warning. No fix() is made,
    // so the reopen sentence is read while the row does not offer to reopen.
    const auto monitor = monitorWith(false, false, true);
    auto accessibility = makeRow(Permission::accessibility, monitor, true);
    auto screen = makeRow(Permission::screenRecording, monitor, true);
    EXPECT_EQ(part<QLabel>(*accessibility, "purpose")->text().toStdString(),
              "Lets your phone move the pointer, click and type on this computer.");
    EXPECT_EQ(part<QLabel>(*screen, "purpose")->text().toStdString(),
              "Lets your phone see this computer\u2019s screen.");
    EXPECT_EQ(part<QLabel>(*accessibility, "warning")->text().toStdString(),
              "The system turned this off, which can happen after an update. Until it is back on, your phone "
              "can see "
              "this computer but not control it.");
    EXPECT_EQ(
        part<QLabel>(*screen, "warning")->text().toStdString(),
        "The system turned this off; it asks again from time to time. Until it is back on, your phone sees "
        "a black "
        "screen.");
    EXPECT_EQ(part<QLabel>(*screen, "reopenText")->text().toStdString(),
              "Switched it on? Velmora needs to reopen to see the screen.");
}

TEST_F(PermissionRowTest, FixOpensThePaneRefreshesAndTheRowFollowsTheMonitor) {
    const auto monitor = monitorWith(false, false, false);
    auto accessibility = makeRow(Permission::accessibility, monitor, false);
    auto screen = makeRow(Permission::screenRecording, monitor, false);
    // Showing the rows lays them out, which gives the buttons their geometry before simulated
    // clicks land on them.
    accessibility->show();
    screen->show();

    probe->setGranted(Permission::accessibility, true);  // granted by the time the pane is open
    // The test makes no refresh() call of its own here, so the change to "On" has to come from the
    // click alone.
    QTest::mouseClick(part<QPushButton>(*accessibility, "fixButton"), Qt::LeftButton);
    EXPECT_EQ(opened, std::vector<std::string>{PermissionMonitor::accessibilitySettingsURL});
    EXPECT_EQ(part<QWidget>(*accessibility, "topLine")->accessibleName().toStdString(), "Accessibility, On");
    EXPECT_TRUE(visibleParts(*accessibility).empty());

    // The probe still denies this permission after the click, so the fix button stays and the
    // reopen line joins it.
    QTest::mouseClick(part<QPushButton>(*screen, "fixButton"), Qt::LeftButton);
    EXPECT_EQ(opened.back(), PermissionMonitor::screenRecordingSettingsURL);
    EXPECT_EQ(visibleParts(*screen), (std::vector<std::string>{"fixButton", "reopenLine"}));
    // The Accessibility row never offers to reopen.
    EXPECT_TRUE(visibleParts(*accessibility).empty());

    // Reopen that cannot start leaves everything as it was; one that can is called.
    relaunchFails = true;
    // The callback throws in the middle of a button click. The count of 1 shows that it was
    // reached, and the unchanged parts show that the row absorbed the failure.
    QTest::mouseClick(part<QPushButton>(*screen, "reopenButton"), Qt::LeftButton);
    EXPECT_EQ(relaunches, 1);
    EXPECT_EQ(visibleParts(*screen), (std::vector<std::string>{"fixButton", "reopenLine"}));

    // Once the permission is granted both the fix button and the reopen line go, although the
    // relaunch never succeeded.
    probe->setGranted(Permission::screenRecording, true);
    monitor->refresh();
    EXPECT_EQ(part<QWidget>(*screen, "topLine")->accessibleName().toStdString(), "Screen Recording, On");
    EXPECT_TRUE(visibleParts(*screen).empty());
}

TEST_F(PermissionRowTest, ARowOutlivedByItsMonitorLeavesNoObserverBehind) {
    const auto monitor = monitorWith(false, false, false);
    // The row is destroyed at once while the monitor lives on, so whatever the row registered with
    // the monitor has to be gone by the next line.
    makeRow(Permission::screenRecording, monitor, true).reset();
    // A changed answer gives refresh() something to announce; with the old values there might be
    // no notification to go astray.
    probe->setBoth(true, true);
    monitor->refresh();  // would reach the deleted row's widgets
    monitor->fix(Permission::screenRecording);
    // There is no value to compare: the test passes by getting here without a crash.
    SUCCEED();
}

}  // namespace
