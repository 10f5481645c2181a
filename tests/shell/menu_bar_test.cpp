// The menu window on the real host model, permission monitor and updater (over their fakes):
// its pictures in each state, the status dot, pairing with a QR code that scans back to the
// link, the paired phones and revoking one, the login item and its approval link, the footer's
// buttons, and the window's showings paired with its hidings.

#include "app/shell/menu_bar_content_view.h"
#include "app/shell/menu_bar_panel.h"
#include "app/shell/onboarding_steps.h"

#include "tests/shell/host_model_fixture.h"
#include "tests/shell/permission_monitor_fixture.h"
#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <QAbstractButton>
#include <QLabel>
#include <QPushButton>

#include <system_error>

using platform::Permission;
using shell::MenuBarContentView;
using shell::MenuBarPanel;
using shell_test::part;
using namespace std::chrono_literals;

namespace {

// The dot tests compare these values exactly with a pixel taken from the drawn dot, so a new shade
// in the widget has to be changed here too. The red is also the expected text colour of the error
// label.
const QColor red(0xd9, 0x30, 0x25);
const QColor orange(0xe6, 0x7e, 0x00);
const QColor green(0x28, 0xa7, 0x45);

// Long enough to need more than two lines in the 272 pixels the error label gets, which is what
// makes it end in an ellipsis. The menu_long_error picture shows its opening words, so rewording
// it changes that picture as well.
const std::string longError =
    "The login item could not be registered: the desktop's autostart folder is not writable, "
    "so Velmora will not start when you log in until the folder's permissions are repaired, which "
    "needs an administrator.";

// The two sets of parts are base classes, so their fakes, folders and io_context are destroyed
// after the members declared here. The fixture's hold on the model, monitor and updater therefore
// ends while everything they were built from still exists.
class MenuBarTest : public testing::Test,
                    protected shell_test::PermissionMonitorParts,
                    protected shell_test::HostModelParts {
protected:
    // The monitor with both permissions as given, remembered as once granted when `everGranted`.
    void makeParts(bool accessibility, bool screenRecording, bool everGranted = false) {
        // The remembered names and the probe's answers are put in place before the monitor is
        // made, so that it starts out with them. A permission that is off counts as turned off by
        // the system if it was remembered, and as not yet granted if it was not.
        if (everGranted) storeSettings(R"({"permissionsEverGranted": ["accessibility", "screenRecording"]})");
        probe->setBoth(accessibility, screenRecording);
        monitor = makeMonitor();
        // The model takes the store that `peers` points to at this moment. A test that replaces
        // the store has to do so before calling makeParts.
        model = makeModel();
        updater = shell::Updater::create(std::nullopt, shell::Updater::defaultSite, {}, mainThread);
    }
    MenuBarContentView::Services services() {
        // The closures are matched to the fields by position, and several have the same signature,
        // so two of them swapped would still compile and show up just as a wrong entry in `calls`.
        // The first one leaves no entry and asks the fake login item afresh at each call.
        return MenuBarContentView::Services{
            [this] { return loginItem->status(); },
            [this] { calls.push_back("openLoginItemsSettings"); },
            [this] { calls.push_back("showOnboarding"); },
            [this] { calls.push_back("quit"); },
            [this] {
                // The question is logged before it is answered, which lets a test count the reads.
                // `trusted` is looked up at the call, so a test can change the answer while a view
                // is open.
                calls.push_back("accessibilityTrusted");
                return trusted;
            },
            [this] { calls.push_back("relaunch"); },
        };
    }
    // Shows the view and lets Qt finish the layout, so that sizes, grabs and positions are final
    // on return. Because the log is emptied here, a test that counts what the first showing asks
    // for must build its view itself.
    std::unique_ptr<MenuBarContentView> makeView() {
        auto view = std::make_unique<MenuBarContentView>(model, monitor, updater, services());
        view->show();
        shell_test::processEvents();
        calls.clear();  // the showing's own read of the Accessibility trust
        return view;
    }

    static bool visible(MenuBarContentView& view, const char* name) {
        // isVisibleTo asks whether the part would be seen if the view were, so a part hidden on
        // purpose gives false whether or not the view itself is on the screen.
        return part<QWidget>(view, name)->isVisibleTo(&view);
    }
    // The names of the phones listed, top to bottom, each with "(revoked)" when it has no
    // Revoke button.
    static std::vector<std::string> listedPhones(MenuBarContentView& view) {
        std::vector<std::string> phones;
        // A hidden list counts as an empty one, so an expected `{}` covers a section that is not
        // shown as well as one without rows.
        if (!visible(view, "pairedDevices")) return phones;
        // The rows are taken in the order findChildren yields them and are not sorted by position;
        // hidden rows come back too and are skipped below.
        for (auto* row : view.findChildren<QWidget*>(QStringLiteral("deviceRow"))) {
            if (!row->isVisibleTo(&view)) continue;
            auto name = row->findChild<QLabel*>(QStringLiteral("deviceName"))->text().toStdString();
            // What counts is that the button does not exist in the row: one that was merely hidden
            // would still be found, and the phone would be listed as not revoked.
            if (!row->findChild<QPushButton*>(QStringLiteral("revokeButton"))) name += " (revoked)";
            phones.push_back(name);
        }
        return phones;
    }
    // The shown children of `widget` lie one below the other, none cut by the next.
    static void expectNoOverlaps(QWidget& widget) {
        // Starting at -1 lets the first child sit at y 0. QRect::bottom() is the last row inside
        // the rectangle, so a child at y 0 with a height of 20 gives 19; the next passes at 20,
        // touching it, and fails at 19. The children have to come in their order from top to
        // bottom.
        int bottom = -1;
        for (auto* child : widget.findChildren<QWidget*>(Qt::FindDirectChildrenOnly)) {
            if (!child->isVisibleTo(&widget)) continue;
            EXPECT_GT(child->y(), bottom) << child->objectName().toStdString();
            bottom = child->geometry().bottom();
        }
    }
    // The colour in the middle of the status dot, as drawn.
    static QColor dotColor(MenuBarContentView& view) {
        auto* dot = part<QWidget>(view, "statusDot");
        // The whole view is drawn, not the dot alone, and the dot's centre is translated into the
        // view's coordinates. That point is used directly as an image pixel, which fits while the
        // grab has one pixel per layout unit.
        const QImage grab = view.grab().toImage();
        return grab.pixelColor(dot->mapTo(&view, dot->rect().center()));
    }

    std::shared_ptr<shell::PermissionMonitor> monitor;
    std::shared_ptr<host::HostModel> model;
    std::shared_ptr<shell::Updater> updater;
    // The service closures append here in the order they are called, so a test can check both
    // which ones ran and their order.
    std::vector<std::string> calls;
    // Independent of the probe: the probe can report Accessibility as off while this says trusted,
    // and the model's isAccessibilityTrusted takes this answer.
    bool trusted = true;
};

TEST_F(MenuBarTest, EachStateShowsItsPictureAndStatusDot) {
    // The last three fields are what the status works out to from the ones before. The same help
    // sentence is expected in three places: from statusHelp, as the dot's tooltip and as its
    // accessible name.
    struct Case {
        const char* picture;
        bool accessibility, screenRecording, advertising;
        std::vector<std::string> phones;  // "name" or "name (revoked)", newest first
        std::optional<std::string> lastError;
        std::optional<std::string> pendingUpdate;
        QColor dot;
        const char* help;
        const char* advertisingText;
    };
    // Two cases have both a missing permission and no advertising, and there the help names the
    // permission, because that test comes first. Their dot is orange and not red since no grant
    // was remembered.
    const std::vector<Case> cases = {
        {"menu_nothing_granted",
         false,
         false,
         false,
         {},
         {},
         {},
         orange,
         "A permission is off",
         "Not advertising"},
        {"menu_ready",
         true,
         true,
         true,
         {},
         {},
         {},
         green,
         "Ready, and discoverable on your network",
         "Discoverable on this network"},
        {"menu_not_advertising", true, true, false, {}, {}, {}, orange, "Not advertising", "Not advertising"},
        {"menu_peers",
         true,
         true,
         true,
         {"Kitchen iPad", "Old phone (revoked)", "iPhone"},
         {},
         {},
         green,
         "Ready, and discoverable on your network",
         "Discoverable on this network"},
        {"menu_long_error",
         true,
         false,
         false,
         {},
         longError,
         {},
         orange,
         "A permission is off",
         "Not advertising"},
        {"menu_update_pending",
         true,
         true,
         true,
         {},
         {},
         "2.4.1",
         green,
         "Ready, and discoverable on your network",
         "Discoverable on this network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture);
        // The cases share one fixture and its folders. A grant remembered from an earlier case
        // would turn the missing permission of menu_long_error from orange to red, and phones left
        // in the file would appear in lists expected to be empty.
        std::filesystem::remove(settingsFile());
        std::filesystem::remove(modelFolder.path() / "data" / "peers.json");
        // A store made anew over the emptied folder starts without phones. It must be in place
        // before pairPhone writes to it and before makeParts hands it to the model.
        peers = std::make_shared<host::FilePeerStore>(modelFolder.path() / "data");
        // Listed newest first: the first phone is paired last.
        for (std::size_t i = 0; i < c.phones.size(); ++i) {
            const bool revoked = c.phones[i].ends_with(" (revoked)");
            // The suffix " (revoked)" has 10 characters, so "Old phone (revoked)", 19 long, is
            // stored as "Old phone". As the second entry it gets i = 1 and the time 699'999'000,
            // which is 1000 seconds before "Kitchen iPad" and 1000 after "iPhone".
            pairPhone(revoked ? c.phones[i].substr(0, c.phones[i].size() - 10) : c.phones[i],
                      700'000'000.0 - 1000.0 * static_cast<double>(i), revoked);
        }
        makeParts(c.accessibility, c.screenRecording);
        model->listenerStatusChanged(c.advertising, c.lastError);
        if (c.pendingUpdate) updater->willHandleShowingUpdate(false, *c.pendingUpdate);
        auto view = makeView();

        shell_test::expectPicture(*view, c.picture);
        EXPECT_EQ(view->width(), 300);
        EXPECT_EQ(dotColor(*view), c.dot);
        EXPECT_EQ(view->statusHelp().toStdString(), c.help);
        EXPECT_EQ(part<QWidget>(*view, "statusDot")->toolTip().toStdString(), c.help);
        EXPECT_EQ(part<QWidget>(*view, "statusDot")->accessibleName().toStdString(), c.help);
        EXPECT_EQ(part<QLabel>(*view, "advertising")->text().toStdString(), c.advertisingText);
        EXPECT_EQ(part<QLabel>(*view, "deviceName")->text().toStdString(), "Studio");
        // listedPhones writes names in the form the cases use, so this one comparison covers the
        // names, the order and which rows can still be revoked.
        EXPECT_EQ(listedPhones(*view), c.phones);
        EXPECT_EQ(visible(*view, "pairedDevices"), !c.phones.empty());
        EXPECT_TRUE(visible(*view, "statusPanel"));
        EXPECT_FALSE(visible(*view, "pairingPanel"));
        EXPECT_FALSE(visible(*view, "approveButton"));
        EXPECT_EQ(visible(*view, "lastError"), c.lastError.has_value());
        // The two update buttons take turns: with a pending version the first shows, without one
        // the second does.
        EXPECT_EQ(visible(*view, "updateAvailableButton"), c.pendingUpdate.has_value());
        EXPECT_EQ(visible(*view, "checkForUpdatesButton"), !c.pendingUpdate.has_value());
        // Both permission rows, whatever their state, without the purpose sentence.
        EXPECT_TRUE(visible(*view, "accessibilityRow"));
        EXPECT_TRUE(visible(*view, "screenRecordingRow"));
        EXPECT_FALSE(part<QWidget>(*view, "purpose")->isVisibleTo(view.get()));
    }
}

TEST_F(MenuBarTest, ALongErrorIsCutAtTwoLines) {
    makeParts(true, true);
    model->listenerStatusChanged(false, longError);
    auto view = makeView();
    auto* error = part<shell::ClampedLabel>(*view, "lastError");
    // The label is asked for its lines at the width it really has, so this is the same break that
    // is drawn.
    const QStringList lines = error->visibleLines(error->width());
    ASSERT_EQ(lines.size(), 2);
    EXPECT_TRUE(lines[1].endsWith(QString::fromUtf8("\u2026"))) << lines[1].toStdString();
    // Just the last line carries the ellipsis; the first is an unchanged beginning of the text.
    // The whole message stays readable in the tooltip, checked below.
    EXPECT_TRUE(QString::fromStdString(longError).startsWith(lines[0]));
    // The panel is 300 wide with a margin of 14 on both sides, which leaves 272.
    EXPECT_EQ(error->width(), 300 - 2 * 14);
    EXPECT_EQ(error->height(), 2 * error->fontMetrics().lineSpacing());
    EXPECT_EQ(error->palette().color(QPalette::WindowText), red);
    EXPECT_EQ(error->toolTip().toStdString(), longError);

    // A short error is shown whole, on one line.
    model->lastError.set("Advertising failed");
    // The label's height follows its new text once Qt has processed the layout, so the events are
    // turned before it is measured.
    shell_test::processEvents();
    EXPECT_EQ(error->visibleLines(error->width()), QStringList{QStringLiteral("Advertising failed")});
    EXPECT_EQ(error->height(), error->fontMetrics().lineSpacing());
}

TEST_F(MenuBarTest, TheDotFollowsTheFirstTestThatHolds) {
    struct Case {
        const char* name;
        bool everGranted;
        bool accessibility, screenRecording;  // at launch
        std::optional<Permission> turnedOff;  // then, found off by a refresh
        bool advertising;
        QColor dot;
        const char* help;
    };
    // The tests run in this order: a remembered permission that is now off is red, a missing one
    // is orange, no advertising is orange, and what is left is green. The first three cases
    // advertise and are red all the same. With both permissions gone, Screen Recording is the one
    // named.
    const std::vector<Case> cases = {
        {"a revocation while advertising", true, true, true, Permission::accessibility, true, red,
         "The system turned off Accessibility"},
        {"screen recording revoked", true, true, true, Permission::screenRecording, true, red,
         "The system turned off Screen Recording"},
        {"both off at launch names the last", true, false, false, std::nullopt, true, red,
         "The system turned off Screen Recording"},
        {"never granted is not red", false, false, true, std::nullopt, true, orange, "A permission is off"},
        {"granted but not advertising", false, true, true, std::nullopt, false, orange, "Not advertising"},
        {"ready", false, true, true, std::nullopt, true, green, "Ready, and discoverable on your network"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Without this the names stored for the third case would still be there for the fourth,
        // whose missing permission would then be red where orange is expected.
        std::filesystem::remove(settingsFile());
        makeParts(c.accessibility, c.screenRecording, c.everGranted);
        model->listenerStatusChanged(c.advertising, std::nullopt);
        auto view = makeView();
        // Done after the view is up, so that the dot has to change while it is showing. Changing
        // the probe alters just its answer; the monitor learns of it in refresh.
        if (c.turnedOff) {
            probe->setGranted(*c.turnedOff, false);
            monitor->refresh();
        }
        shell_test::processEvents();
        EXPECT_EQ(dotColor(*view), c.dot);
        EXPECT_EQ(part<QWidget>(*view, "statusDot")->toolTip().toStdString(), c.help);
        EXPECT_EQ(part<QWidget>(*view, "statusDot")->accessibleName().toStdString(), c.help);
    }
}

TEST_F(MenuBarTest, ARevocationTurnsTheDotRedUntilThePermissionIsBack) {
    makeParts(true, true, true);
    model->listenerStatusChanged(true, std::nullopt);
    auto view = makeView();
    EXPECT_EQ(dotColor(*view), green);

    probe->setGranted(Permission::accessibility, false);
    monitor->refresh();
    shell_test::expectPicture(*view, "menu_revocation");
    EXPECT_EQ(dotColor(*view), red);
    EXPECT_EQ(view->statusHelp().toStdString(), "The system turned off Accessibility");

    // The remembered grant stays as it was; the permission being on again is enough to end the red
    // state.
    probe->setGranted(Permission::accessibility, true);
    monitor->refresh();
    shell_test::processEvents();
    EXPECT_EQ(dotColor(*view), green);
}

TEST_F(MenuBarTest, PairingShowsAScannableCodeAndTheCopyLabelLastsOneWindow) {
    makeParts(true, true);
    pairPhone("iPhone", 700'000'000.0);
    model->listenerStatusChanged(true, std::nullopt);
    auto view = makeView();
    // Kept to show that closing the pairing panel brings the window back to exactly this height
    // and does not leave it stretched.
    const int closedHeight = view->height();
    EXPECT_EQ(listedPhones(*view), std::vector<std::string>{"iPhone"});

    part<QPushButton>(*view, "pairNewDeviceButton")->click();
    shell_test::processEvents();
    // An assertion and not an expectation, because the lines below dereference the model's code
    // and link, which are optional values.
    ASSERT_TRUE(model->isPairing.get());
    EXPECT_TRUE(visible(*view, "pairingPanel"));
    EXPECT_FALSE(visible(*view, "statusPanel"));
    EXPECT_FALSE(visible(*view, "pairedDevices"));
    EXPECT_GT(view->height(), closedHeight);
    EXPECT_EQ(part<QLabel>(*view, "code")->text().toStdString(), *model->activeSAS.get());
    EXPECT_EQ(part<QLabel>(*view, "code")->font().letterSpacing(), 4);
    EXPECT_EQ(part<QWidget>(*view, "qrCode")->size(), QSize(180, 180));

    // The QR code on its white square scans back to the link.
    if (test_support::haveProgram("zbarimg")) {
        // The frame is grabbed and not the code alone, since a scanner needs the light border
        // around it. The point checked next lies near the top edge, inside that border.
        const QImage grab = part<QWidget>(*view, "qrFrame")->grab().toImage();
        EXPECT_EQ(grab.pixelColor(QPoint(96, 2)), QColor(Qt::white));
        const auto file = (modelFolder.path() / "qr.png").string();
        ASSERT_TRUE(grab.save(QString::fromStdString(file)));
        // The first argument after the script becomes `$0`, so the path reaches zbarimg as one
        // word whatever characters it holds. exec makes the exit code zbarimg's own, and its
        // messages are dropped so that the output is the scanned text and one newline.
        const auto scanned =
            test_support::runProcess({"sh", "-c", "exec zbarimg --raw -q \"$0\" 2>/dev/null", file});
        EXPECT_EQ(scanned.exitCode, 0) << scanned.output;
        EXPECT_EQ(scanned.output, *model->activePairingURL.get() + "\n");
    }

    // The pointer is kept through both pairing windows below, so the panel has to hide and reuse
    // its button, not build a new one.
    auto* copy = part<QPushButton>(*view, "copyLinkButton");
    EXPECT_EQ(copy->text().toStdString(), "Copy Link for a Browser");
    EXPECT_EQ(copy->toolTip().toStdString(),
              "The link holds this pairing's code. It leaves the clipboard when pairing ends.");
    // The second press must change nothing: the label stays "Copied" and the clipboard still holds
    // the same link.
    copy->click();
    copy->click();
    shell_test::processEvents();
    // Checked after the label has grown to its longer text, when the panel has the most to fit in.
    expectNoOverlaps(*part<QWidget>(*view, "pairingPanel"));
    EXPECT_EQ(copy->text().toStdString(), "Copied \u2014 paste it in the browser");
    EXPECT_TRUE(view->linkCopied());
    EXPECT_EQ(pasteboard->text(), model->activePairingURL.get());

    // "Cancel pairing" closes the window: the list and "Pair New Device" return, the clipboard
    // is cleared and the next window starts with the plain label.
    part<QPushButton>(*view, "cancelPairingButton")->click();
    shell_test::processEvents();
    EXPECT_FALSE(model->isPairing.get());
    EXPECT_FALSE(view->linkCopied());
    EXPECT_EQ(copy->text().toStdString(), "Copy Link for a Browser");
    EXPECT_TRUE(visible(*view, "statusPanel"));
    EXPECT_EQ(listedPhones(*view), std::vector<std::string>{"iPhone"});
    EXPECT_EQ(view->height(), closedHeight);
    EXPECT_FALSE(pasteboard->text().has_value());

    // A window closed by its time limit resets the label too.
    part<QPushButton>(*view, "pairNewDeviceButton")->click();
    copy->click();
    EXPECT_TRUE(view->linkCopied());
    // Moving the fake time makes the limit fall due, but the closing waits on the hand-turned main
    // thread until drain runs it. The cancel button above needs no such step.
    deadlines->advance(host::HostModel::pairingWindowTimeout);
    hostThread->drain();
    EXPECT_FALSE(model->isPairing.get());
    EXPECT_FALSE(view->linkCopied());
    EXPECT_EQ(copy->text().toStdString(), "Copy Link for a Browser");
}

TEST_F(MenuBarTest, RevokingGreysTheRowAtOnceAndTheListIsReadAgainOnOpening) {
    makeParts(true, true);
    const auto phone = pairPhone("iPhone", 700'000'000.0);
    pairPhone("Old phone", 600'000'000.0, true);
    auto view = makeView();
    EXPECT_EQ(listedPhones(*view), (std::vector<std::string>{"iPhone", "Old phone (revoked)"}));

    // There is one such button in the view, because the phone already revoked has none, so this is
    // the iPhone's.
    auto* revoke = part<QPushButton>(*view, "revokeButton");
    revoke->click();
    shell_test::processEvents();
    // The store is asked directly, to show that the revocation was recorded and is not just a
    // change in the list.
    EXPECT_TRUE(peers->peer(phone.peerID)->isRevoked);
    EXPECT_EQ(listedPhones(*view), (std::vector<std::string>{"iPhone (revoked)", "Old phone (revoked)"}));

    // A phone paired without any observed change shows when the window opens again.
    pairPhone("New phone", 710'000'000.0);
    shell_test::processEvents();
    // The phone went straight into the store, past the model, so the open list still has its two
    // rows. Hiding and showing makes the view read the store again.
    EXPECT_EQ(listedPhones(*view).size(), 2u);
    view->hide();
    view->show();
    EXPECT_EQ(listedPhones(*view),
              (std::vector<std::string>{"New phone", "iPhone (revoked)", "Old phone (revoked)"}));
}

TEST_F(MenuBarTest, TheApprovalLinkShowsOnlyWhileOnAndHeldForApproval) {
    struct Case {
        bool launchAtLogin, held, shown;
    };
    for (const auto& c : std::vector<Case>{
             {false, false, false}, {false, true, false}, {true, false, false}, {true, true, true}}) {
        SCOPED_TRACE(std::to_string(c.launchAtLogin) + " " + std::to_string(c.held));
        makeParts(true, true);
        // The login item is shared by the cases, and the third leaves it switched on. It is set to
        // off before the fourth case's view is made, so that the click there turns it on.
        loginItem->setState(false);
        loginItem->setRequiresApproval(c.held);
        auto view = makeView();
        // The second case leaves the switch alone with the hold set: a login item that is off
        // needs no approval, so no link is shown.
        if (c.launchAtLogin) part<QAbstractButton>(*view, "launchAtLoginSwitch")->click();
        EXPECT_EQ(model->launchAtLogin.get(), c.launchAtLogin);
        EXPECT_EQ(visible(*view, "approveButton"), c.shown);
        if (c.shown) {
            EXPECT_EQ(part<QPushButton>(*view, "approveButton")->text().toStdString(),
                      "Approve in Login Items\u2026");
            EXPECT_EQ(part<QPushButton>(*view, "approveButton")->toolTip().toStdString(),
                      "The system is holding the login item until you allow it in the system settings.");
            part<QPushButton>(*view, "approveButton")->click();
            EXPECT_EQ(calls, std::vector<std::string>{"openLoginItemsSettings"});
        }
        calls.clear();
    }
}

TEST_F(MenuBarTest, TheLoginItemStatusIsAskedAgainWhenTheContentChanges) {
    makeParts(true, true);
    auto view = makeView();
    part<QAbstractButton>(*view, "launchAtLoginSwitch")->click();
    EXPECT_FALSE(visible(*view, "approveButton"));
    // The system starts holding the item; nothing announces it until something else changes.
    loginItem->setRequiresApproval(true);
    // Any change of the content will do; this one has nothing to do with the login item. The link
    // appears within the call, without turning the Qt events.
    model->listenerStatusChanged(true, std::nullopt);
    EXPECT_TRUE(visible(*view, "approveButton"));
}

TEST_F(MenuBarTest, ARefusedLoginItemLeavesTheSwitchOffAndShowsTheError) {
    makeParts(true, true);
    auto view = makeView();
    loginItem->failWith(std::make_error_code(std::errc::permission_denied), "autostart folder not writable");
    auto* toggle = part<QAbstractButton>(*view, "launchAtLoginSwitch");
    toggle->click();
    // The click has already flipped the button, so it has to be put back from the model's value
    // when the login item refuses.
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(model->launchAtLogin.get());
    EXPECT_TRUE(visible(*view, "lastError"));
    EXPECT_EQ(part<shell::ClampedLabel>(*view, "lastError")->text().toStdString(), *model->lastError.get());

    loginItem->failWith(std::nullopt);
    toggle->click();
    EXPECT_TRUE(toggle->isChecked());
    // Both entries ask for true. Had the refused click left the switch on, the second would have
    // asked for false.
    EXPECT_EQ(loginItem->calls(), (std::vector<std::string>{"setEnabled(true)", "setEnabled(true)"}));
}

TEST_F(MenuBarTest, TheFooterOpensOnboardingAndQuits) {
    makeParts(true, true);
    auto view = makeView();
    EXPECT_EQ(part<QPushButton>(*view, "setUpButton")->text().toStdString(), "Set Up Velmora\u2026");
    part<QPushButton>(*view, "setUpButton")->click();
    part<QPushButton>(*view, "quitButton")->click();
    EXPECT_EQ(calls, (std::vector<std::string>{"showOnboarding", "quit"}));
}

TEST_F(MenuBarTest, EachShowingOfItsWindowIsPairedWithOneHiding) {
    makeParts(false, false);
    // Made directly and not shown, to see that building the panel starts no watch. The count is
    // back at 0 after each part of this test, so the next part's 1 belongs to its own window.
    auto popup = std::make_unique<MenuBarPanel>(model, monitor, updater, services());
    auto* content = &popup->content();
    EXPECT_EQ(monitor->watchers(), 0);

    popup->showAt(QRect(900, 0, 24, 24));
    shell_test::processEvents();
    EXPECT_EQ(monitor->watchers(), 1);
    // The probe reports both permissions off here; the true comes from the accessibilityTrusted
    // service, read on showing.
    EXPECT_TRUE(model->isAccessibilityTrusted.get());
    EXPECT_EQ(popup->width(), 300);
    EXPECT_EQ(popup->height(), content->height());
    popup->show();  // already shown: no second watcher
    EXPECT_EQ(monitor->watchers(), 1);
    popup->hide();
    EXPECT_EQ(monitor->watchers(), 0);
    // Hiding a hidden popup must not end a watch a second time.
    popup->hide();
    EXPECT_EQ(monitor->watchers(), 0);

    // Opened again; the popup's height follows the pairing panel.
    popup->showAtScreenCorner();
    shell_test::processEvents();
    EXPECT_EQ(monitor->watchers(), 1);
    const int closed = popup->height();
    // Pairing is started on the model and not by the button, so the popup has to follow the
    // model's state to grow.
    model->startPairing();
    shell_test::processEvents();
    EXPECT_GT(popup->height(), closed);
    EXPECT_EQ(popup->height(), content->height());
    model->stopPairing();
    shell_test::processEvents();
    EXPECT_EQ(popup->height(), closed);

    // The popup steps aside for onboarding, which opens all the same.
    part<QAbstractButton>(*content, "setUpButton")->click();
    EXPECT_FALSE(popup->isVisible());
    EXPECT_EQ(monitor->watchers(), 0);
    // Counted, not compared as a whole, because the showings above have put accessibilityTrusted
    // entries in the same log.
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "showOnboarding"), 1);

    // Destroyed while shown: its watch ends with it.
    popup->show();
    EXPECT_EQ(monitor->watchers(), 1);
    popup.reset();
    EXPECT_EQ(monitor->watchers(), 0);

    // A window where there is no tray: closing ends the watch.
    MenuBarPanel window(model, monitor, updater, services(), MenuBarPanel::Presentation::window);
    window.showAtScreenCorner();
    EXPECT_EQ(monitor->watchers(), 1);
    EXPECT_EQ(window.windowTitle().toStdString(), "Velmora");
    part<QAbstractButton>(window, "setUpButton")->click();  // a window stays open
    EXPECT_TRUE(window.isVisible());
    window.close();
    EXPECT_EQ(monitor->watchers(), 0);

    // The content as a window of its own.
    MenuBarContentView own(model, monitor, updater, services());
    own.show();
    EXPECT_EQ(monitor->watchers(), 1);
    own.close();
    EXPECT_EQ(monitor->watchers(), 0);
    EXPECT_FALSE(own.isWatching());
}

TEST_F(MenuBarTest, AccessibilityTrustIsReadOnShowingAndWhenItsStatusChanges) {
    makeParts(false, false);
    trusted = false;
    // Built without makeView, which would clear the very read counted here. Constructing the view
    // asks nothing.
    MenuBarContentView view(model, monitor, updater, services());
    const auto asked = [&] { return std::count(calls.begin(), calls.end(), "accessibilityTrusted"); };
    EXPECT_EQ(asked(), 0);

    view.show();
    EXPECT_EQ(asked(), 1);
    EXPECT_FALSE(model->isAccessibilityTrusted.get());

    // Screen Recording changing alone does not ask.
    probe->setGranted(Permission::screenRecording, true);
    monitor->refresh();
    EXPECT_EQ(asked(), 1);

    // Set before refresh, because the view reads the trust while the monitor reports the changed
    // status.
    trusted = true;
    probe->setGranted(Permission::accessibility, true);
    monitor->refresh();
    EXPECT_EQ(asked(), 2);
    EXPECT_TRUE(model->isAccessibilityTrusted.get());
}

TEST(MenuBarPanelPlacement, BelowTheIconCentredAndInsideTheScreen) {
    const QSize size(300, 400);
    const QRect screen(0, 0, 1920, 1080);
    struct Case {
        const char* name;
        QRect anchor;
        QPoint at;
    };
    // The 300-wide panel is centred on the icon and 4 pixels away: for x 900 and width 24 the
    // centre is 912, so 912 - 150 = 762 and 0 + 24 + 4 = 28. At the right edge 1752 is cut to 1920
    // - 300 = 1620, at the left -134 becomes 0. Below the bottom bar's icon the panel would leave
    // the screen, so it goes above: 1056 - 4 - 400 = 652.
    for (const auto& c : std::vector<Case>{
             {"centred under an icon in a top bar", QRect(900, 0, 24, 24), QPoint(762, 28)},
             {"kept inside the right edge", QRect(1890, 0, 24, 24), QPoint(1620, 28)},
             {"kept inside the left edge", QRect(4, 0, 24, 24), QPoint(0, 28)},
             {"above an icon in a bottom bar", QRect(1800, 1056, 24, 24), QPoint(1620, 652)},
             {"below an icon in the middle", QRect(900, 500, 24, 24), QPoint(762, 528)},
         }) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(MenuBarPanel::placement(size, c.anchor, screen), c.at);
    }
    // A screen shorter than the panel: its top.
    EXPECT_EQ(MenuBarPanel::placement(size, QRect(900, 100, 24, 24), QRect(0, 0, 1920, 300)), QPoint(762, 0));
}

}  // namespace
