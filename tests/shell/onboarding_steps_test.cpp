// The onboarding pages on fakes: the welcome page's variants and its move and trash operations,
// the permission pages following a monitor on a fake probe, the login-item page on a real host
// model with a fake login item, the pair page while a pairing window opens and closes, and the
// factory the onboarding window calls.

#include "app/shell/onboarding_steps.h"
#include "app/shell/permission_row.h"

#include "app/host/fake_deadline_scheduler.h"
#include "app/host/fake_session_accepting.h"
#include "app/shell/qt_main_thread.h"
#include "kit/fake_wall_clock.h"
#include "platform/child_process.h"
#include "platform/fake/fake_log_sink.h"
#include "platform/fake/fake_login_item.h"
#include "platform/fake/fake_reachability_probe.h"
#include "platform/fake/fake_running_applications.h"
#include "platform/fake/fake_trash.h"
#include "tests/shell/permission_monitor_fixture.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QtTest/QTest>

#include <boost/asio/io_context.hpp>

#include <system_error>

using platform::Permission;
using shell::OnboardingStep;
using shell_test::part;

namespace {

constexpr int kPageWidth = 464;  // the onboarding window's page area

// Lays the page out at the window's page width and its own height.
void layOut(QWidget& page) {
    // The width comes first because the texts wrap, so the height the page needs depends on it.
    // Both are fixed sizes: a test that makes a card or red text appear has to call this again
    // before comparing a picture, or the page keeps its old height.
    page.setFixedWidth(kPageWidth);
    page.setFixedHeight(page.heightForWidth(kPageWidth));
    page.show();
    shell_test::processEvents();
}

// Looks the label up inside the widget it is given. Titles such as cardTitle occur in more than
// one card, so the tests pass the card and not the page when they want one of those.
std::string text(QWidget& page, const char* name) {
    return part<QLabel>(page, name)->text().toStdString();
}

bool shown(QWidget& page, const char* name) {
    // Answers for a page that has not been shown yet as well, since it asks whether the part would
    // be visible together with the page. Several tests use it before layOut.
    return part<QWidget>(page, name)->isVisibleTo(&page);
}

// The install location as the welcome page sees it; the test finishes the operations by hand.
struct FakeLocation {
    // The closures keep a pointer to this object, so it has to outlive the page using them; the
    // tests declare it first. The values are read at each call, so a change made after the page
    // was built is seen when the page asks again.
    shell::WelcomeServices services() {
        return {[this] { return offersMove; }, [this] { return placement; }, [this] { return legacy; },
                [this](std::function<void(const std::string&)> failed) {
                    // The callback is kept and not called, which leaves the move under way until
                    // the test reports a failure. There is no callback for success, because a move
                    // that succeeds ends with the application quitting.
                    ++moves;
                    moveFailed = std::move(failed);
                },
                [this](std::function<void(const std::optional<std::string>&)> done) {
                    // Unlike the move, this reports both outcomes: an empty value for success,
                    // otherwise the reason.
                    ++trashes;
                    trashDone = std::move(done);
                }};
    }

    bool offersMove = false;
    std::string placement = "the Applications folder";
    std::vector<std::filesystem::path> legacy;
    int moves = 0;
    int trashes = 0;
    std::function<void(const std::string&)> moveFailed;
    std::function<void(const std::optional<std::string>&)> trashDone;
};

// Begins with the full stop that ends the sentence about the placement, so a placement is given
// without one.
const std::string kMoveDetailEnd =
    ". In Applications it keeps working after the download is cleaned up, and it can start when you log in. "
    "It will reopen from there; an older copy already in Applications goes to the Trash.";
// Follows the paths of the old copies, joined by a comma and a space, hence the leading space.
const std::string kLegacyDetailEnd =
    " is Velmora under its old name. Both would answer your phone. Your pairings and permissions carry over "
    "to this copy.";

TEST(WelcomeStepTest, EachPlacementShowsItsCardsTextsAndPicture) {
    // `placement` is the phrase put after "running from", which can be a description or a path.
    // The two flags state which cards the case should show, apart from what causes them.
    struct Case {
        const char* picture;  // none: texts only
        bool offersMove;
        std::string placement;
        std::vector<std::filesystem::path> legacy;
        bool moveCard, legacyCard;
    };
    const std::vector<Case> cases = {
        {"page_welcome_applications", false, "the Applications folder", {}, false, false},
        {"page_welcome_disk_image", true, "the disk image it was downloaded in", {}, true, false},
        {nullptr, true, "a temporary location the system assigned to the download", {}, true, false},
        {"page_welcome_elsewhere", true, "/home/owner/Downloads", {}, true, false},
        {"page_welcome_legacy",
         false,
         "the Applications folder",
         {"/opt/HalcyrineHelper.app", "/home/owner/Applications/HalcyrineHelper.app"},
         false,
         true},
    };
    // A page is built for each case, since it takes its first view of the location when it is
    // made. The location is filled in before that and destroyed after the page.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture ? c.picture : c.placement);
        FakeLocation location;
        location.offersMove = c.offersMove;
        location.placement = c.placement;
        location.legacy = c.legacy;
        shell::WelcomeStep page(location.services());
        EXPECT_EQ(text(page, "stepTitle"), "Welcome to Velmora");
        EXPECT_EQ(text(page, "stepDetail"),
                  "Velmora lets your phone see this computer\u2019s screen and control it, over Wi\u2011Fi "
                  "at home or "
                  "from anywhere through an encrypted relay. Setup takes about a minute: two system "
                  "permissions, an optional login item, then pairing your phone.");
        EXPECT_EQ(shown(page, "moveCard"), c.moveCard);
        EXPECT_EQ(shown(page, "legacyCard"), c.legacyCard);
        EXPECT_FALSE(shown(page, "errorText"));
        if (c.moveCard) {
            auto* card = part<shell::OfferCard>(page, "moveCard");
            // The sentence is put together here from the placement, so the test notices if the
            // page shows another wording or leaves the place out.
            EXPECT_EQ(card->detail().toStdString(),
                      "Velmora is running from " + c.placement + kMoveDetailEnd);
            EXPECT_EQ(text(*card, "cardTitle"), "Move to Applications");
            EXPECT_EQ(part<QPushButton>(page, "moveButton")->text().toStdString(), "Move to Applications");
        }
        if (c.legacyCard) {
            // The paths are expected in the order the location gave them.
            auto* card = part<shell::OfferCard>(page, "legacyCard");
            EXPECT_EQ(
                card->detail().toStdString(),
                "/opt/HalcyrineHelper.app, /home/owner/Applications/HalcyrineHelper.app" + kLegacyDetailEnd);
            EXPECT_EQ(text(*card, "cardTitle"), "An older copy is still installed");
            EXPECT_EQ(part<QPushButton>(page, "trashButton")->text().toStdString(), "Move Old Copy to Trash");
        }
        if (c.picture) {
            // The checks above work without a layout; the picture does not, so the page is sized
            // just before it.
            layOut(page);
            shell_test::expectPicture(page, c.picture);
        }
    }
}

TEST(WelcomeStepTest, AFolderPathIsShownAsPlainText) {
    FakeLocation location;
    location.offersMove = true;
    // A QLabel left to guess the format takes text with such tags for rich text and would show a
    // bold "x" in place of the folder's real name. The test checks the setting itself, on both
    // cards, as both show paths.
    location.placement = "/home/owner/<b>x</b>";
    location.legacy = {"/home/owner/Applications/<i>HalcyrineHelper.app"};
    shell::WelcomeStep page(location.services());
    for (const char* card : {"moveCard", "legacyCard"})
        EXPECT_EQ(part<QLabel>(*part<QWidget>(page, card), "cardDetail")->textFormat(), Qt::PlainText);
}

class WelcomeOperationsTest : public testing::Test {
protected:
    // Offers the move and an old copy together, so both buttons are present and a test can see
    // that one operation blocks the other. The location is filled in before the page is made,
    // because the page reads it then.
    WelcomeOperationsTest() {
        location.offersMove = true;
        location.placement = "/home/owner/Downloads";
        location.legacy = {"/opt/HalcyrineHelper.app"};
        page = std::make_unique<shell::WelcomeStep>(location.services());
        layOut(*page);
        move = part<QPushButton>(*page, "moveButton");
        trash = part<QPushButton>(*page, "trashButton");
    }

    FakeLocation location;
    // Declared after the location its services point to, so it is destroyed before it.
    std::unique_ptr<shell::WelcomeStep> page;
    // This and `trash` point into the current page, which owns the buttons. A test that replaces
    // the page has to look them up again.
    QPushButton* move;
    QPushButton* trash;
};

TEST_F(WelcomeOperationsTest, AMoveDisablesBothButtonsClearsTheRedTextAndAFailureShowsWhy) {
    // An earlier failed trash leaves red text.
    QTest::mouseClick(trash, Qt::LeftButton);
    // The trash ends when the test reports it, here as a failure. The red text it leaves is what
    // the move below has to clear.
    location.trashDone(std::string("Permission denied"));
    EXPECT_EQ(text(*page, "errorText"), "Couldn\u2019t move the old copy to the Trash: Permission denied");

    QTest::mouseClick(move, Qt::LeftButton);
    EXPECT_EQ(location.moves, 1);
    EXPECT_TRUE(page->working());
    EXPECT_FALSE(move->isEnabled());
    EXPECT_FALSE(trash->isEnabled());
    EXPECT_FALSE(shown(*page, "errorText"));
    // The page's own record of the error is gone too, not just the label that shows it.
    EXPECT_FALSE(page->errorText());
    QTest::mouseClick(move, Qt::LeftButton);  // disabled: nothing starts twice
    EXPECT_EQ(location.moves, 1);

    // The reason is set between a fixed opening and a fixed hint about dragging; its own full stop
    // is the one that separates the two sentences.
    location.moveFailed("Velmora is already in Applications.");
    EXPECT_EQ(
        text(*page, "errorText"),
        "Couldn\u2019t move Velmora: Velmora is already in Applications. You can drag it into Applications "
        "in your file manager instead.");
    // A failure ends the work, so both buttons come back, the trash button included, although it
    // was the move that failed.
    EXPECT_FALSE(page->working());
    EXPECT_TRUE(move->isEnabled());
    EXPECT_TRUE(trash->isEnabled());
    EXPECT_TRUE(shown(*page, "moveCard"));  // to try again
    // The red text makes the page taller than it was when the fixture laid it out.
    layOut(*page);
    shell_test::expectPicture(*page, "page_welcome_move_failed");
}

TEST_F(WelcomeOperationsTest, ATrashReadsTheCopiesAgainWhetherItWorkedOrNot) {
    location.legacy = {"/opt/HalcyrineHelper.app", "/home/owner/Applications/HalcyrineHelper.app"};
    // A second old copy cannot be added to a page that has already read the list, so the page is
    // built again. That destroys the first page and its buttons, which is why both pointers are
    // fetched anew below.
    page = std::make_unique<shell::WelcomeStep>(location.services());
    layOut(*page);
    trash = part<QPushButton>(*page, "trashButton");
    move = part<QPushButton>(*page, "moveButton");

    QTest::mouseClick(trash, Qt::LeftButton);
    EXPECT_EQ(location.trashes, 1);
    EXPECT_FALSE(trash->isEnabled());
    EXPECT_FALSE(move->isEnabled());

    // One copy went before the failure: the card lists the one still found.
    location.legacy = {"/home/owner/Applications/HalcyrineHelper.app"};
    // The list has to change before this call, because the page asks for the remaining copies
    // while handling the report. Changing it afterwards would leave the card with both paths.
    location.trashDone(std::string("The operation couldn\u2019t be completed."));
    EXPECT_EQ(text(*page, "errorText"),
              "Couldn\u2019t move the old copy to the Trash: The operation couldn\u2019t be completed.");
    EXPECT_EQ(part<shell::OfferCard>(*page, "legacyCard")->detail().toStdString(),
              "/home/owner/Applications/HalcyrineHelper.app" + kLegacyDetailEnd);
    EXPECT_TRUE(trash->isEnabled());

    QTest::mouseClick(trash, Qt::LeftButton);
    EXPECT_FALSE(shown(*page, "errorText"));
    // With nothing left in the list the card goes away on the report. It is the new reading that
    // decides this, not the success alone.
    location.legacy.clear();
    location.trashDone(std::nullopt);
    EXPECT_FALSE(shown(*page, "legacyCard"));
    EXPECT_FALSE(shown(*page, "errorText"));
    EXPECT_FALSE(page->working());
    // The move is still on offer: removing old copies does not change where this copy runs from.
    EXPECT_TRUE(move->isEnabled());
}

TEST_F(WelcomeOperationsTest, AReportAfterThePageIsGoneIsDropped) {
    QTest::mouseClick(move, Qt::LeftButton);
    // The callback stays in the location after the page is destroyed, like a report that arrives
    // late. There is nothing to compare afterwards; the test passes if calling it does not touch
    // the destroyed page.
    page.reset();
    location.moveFailed("No space left on device");
    SUCCEED();
}

// The welcome page on the real install location, over temporary folders.

class WelcomeOnAppLocationTest : public testing::Test {
protected:
    // Sets up a copy in the downloads folder to be moved, a place to move it to, and a child
    // process that plays the running application. The child is needed because the relaunch waits
    // for a process to end, and the test's own cannot.
    WelcomeOnAppLocationTest() {
        makeBundle(downloads / "Velmora");
        std::filesystem::create_directories(temp / "opt");  // writable: moves go there
        // The process the relaunch replaces: it ends when its input is closed.
        platform::ChildSpec spec;
        // `read` blocks until a line or the end of its input arrives, so the child lives until the
        // test closes its input.
        spec.argv = {"sh", "-c", "read line"};
        spec.output = platform::ChildStream::Null;
        old = platform::startChild(spec);
    }
    ~WelcomeOnAppLocationTest() override {
        // Empty when a test has already ended the child. Otherwise it is ended and waited for
        // here, so that no process is left behind.
        if (old) {
            old->closeInput();
            old->wait();
        }
    }

    // A bundle whose executable records the arguments it was started with.
    void makeBundle(const std::filesystem::path& bundle, const std::string& identifier = kIdentifier) {
        std::filesystem::create_directories(bundle);
        // The script writes to a temporary name and then renames it, so whoever sees "started"
        // finds it complete. The folder is taken from the script's own path, so the file also
        // shows which copy was run: the one in downloads or the moved one.
        test_support::writeScript(
            bundle / "velmora",
            "{ for a in \"$@\"; do echo \"arg:$a\"; done; } > \"$(dirname \"$0\")/started.tmp\"\n"
            "mv \"$(dirname \"$0\")/started.tmp\" \"$(dirname \"$0\")/started\"\n");
        // The identifier in this file is what tells an own copy from a foreign one of the same
        // name; the default makes the bundle one of Velmora's own.
        test_support::writeFile(bundle / "bundle.json",
                                R"({"identifier": ")" + identifier + R"(", "version": "1.0"})");
    }
    std::shared_ptr<shell::AppLocation> location() {
        shell::AppLocation::Setup setup;
        setup.runningBundle = downloads / "Velmora";
        setup.ownIdentifier = kIdentifier;
        // The child's process number stands in for the application's, so the new copy waits for
        // the child and the test can decide when that ends.
        setup.ownPid = old->pid();
        // The folders that are searched and moved into all lie in the temporary folder, so the
        // test leaves the computer's real applications alone.
        setup.roots.systemApplications = temp / "opt";
        setup.roots.userApplications = temp / "home" / "Applications";
        // The slash at the end matters for a prefix: without it a neighbour such as "media2" would
        // match as well.
        setup.roots.diskImagePrefixes = {(temp / "media").string() + "/"};
        setup.runningApplications = std::make_shared<platform::FakeRunningApplications>();
        setup.trash = trash;
        setup.loginItem = std::make_shared<platform::FakeLoginItem>();
        // Reports come back through Qt's event loop here, so a test has to keep that loop turning
        // to receive them. That is what `eventually` does.
        setup.mainThread = mainThread;
        setup.scheduler = std::make_shared<host::FakeDeadlineScheduler>();
        // Counts the request and lets the test go on, where the real application would end.
        setup.quitApplication = [this] { ++quits; };
        return shell::AppLocation::create(std::move(setup));
    }
    // Turns the Qt loop until `condition` holds (false after the ceiling).
    static bool eventually(const std::function<bool()>& condition) {
        // The events are processed before each look at the condition. A plain wait would hold up
        // the thread that the reports are delivered on, and the condition would stay false.
        return test_support::waitUntil([&] {
            shell_test::processEvents();
            return condition();
        });
    }

    static constexpr const char* kIdentifier = "com.corvanta.halcyrine.helper";
    test_support::TempDir temp;
    // Built from `temp`, as the trash below is, so `temp` has to stay declared before both.
    std::filesystem::path downloads = temp / "Downloads";
    std::shared_ptr<shell::QtMainThread> mainThread = std::make_shared<shell::QtMainThread>();
    std::shared_ptr<platform::FakeTrash> trash = std::make_shared<platform::FakeTrash>(temp / "trash");
    std::unique_ptr<platform::ChildProcess> old;
    int quits = 0;
};

TEST_F(WelcomeOnAppLocationTest, AMoveReopensTheNewCopyWithTheMarkerOnceThisProcessHasEnded) {
    shell::WelcomeStep page(shell::welcomeServices(location()));
    layOut(page);
    EXPECT_EQ(part<shell::OfferCard>(page, "moveCard")->detail().toStdString(),
              "Velmora is running from " + downloads.string() + kMoveDetailEnd);
    QTest::mouseClick(part<QPushButton>(page, "moveButton"), Qt::LeftButton);
    // The request to quit comes once the copy is in place and its start is arranged, so everything
    // below can rely on the moved files.
    ASSERT_TRUE(eventually([&] { return quits == 1; }));
    EXPECT_TRUE(page.working());  // the process ends; the page stays as it is
    EXPECT_FALSE(page.errorText());
    const auto copy = temp / "opt" / "Velmora";
    EXPECT_TRUE(std::filesystem::exists(copy / "velmora"));
    // The original still counts as running, since the child has not ended. Two copies must not run
    // at the same time.
    EXPECT_FALSE(std::filesystem::exists(copy / "started"));  // not before the old process ends
    old->closeInput();
    old->wait();
    old.reset();
    // No Qt events are needed here: the file is written by another process.
    ASSERT_TRUE(test_support::waitUntil([&] { return std::filesystem::exists(copy / "started"); }));
    // The comparison is with the whole file, so it also shows that the new copy got this one
    // argument and no other.
    EXPECT_EQ(test_support::readFile(copy / "started"), "arg:--moved-to-applications\n");
}

TEST_F(WelcomeOnAppLocationTest, AForeignAppInTheWaySaysSoInRed) {
    // Puts a bundle with the same name and another identifier where the move wants to go. The name
    // alone must not be enough for it to be replaced.
    makeBundle(temp / "opt" / "Velmora", "org.example.other");
    shell::WelcomeStep page(shell::welcomeServices(location()));
    layOut(page);
    QTest::mouseClick(part<QPushButton>(page, "moveButton"), Qt::LeftButton);
    // The refusal arrives through the event loop, and the end of the work is the sign that it has.
    ASSERT_TRUE(eventually([&] { return !page.working(); }));
    EXPECT_EQ(text(page, "errorText"),
              "Couldn\u2019t move Velmora: Something else named \u201cVelmora\u201d is already in " +
                  (temp / "opt").string() +
                  ", and Velmora will not replace an app that is not its own. You can drag "
                  "it into Applications in your file manager instead.");
    // Nothing was moved, so the application must keep running.
    EXPECT_EQ(quits, 0);
    EXPECT_TRUE(part<QPushButton>(page, "moveButton")->isEnabled());
}

TEST_F(WelcomeOnAppLocationTest, TrashingTheLegacyCopiesTakesTheirCardAway) {
    // An old copy in each of the two application folders. The card names the system-wide one
    // first, then the user's.
    makeBundle(temp / "opt" / "HalcyrineHelper");
    makeBundle(temp / "home" / "Applications" / "HalcyrineHelper");
    shell::WelcomeStep page(shell::welcomeServices(location()));
    layOut(page);
    EXPECT_EQ(part<shell::OfferCard>(page, "legacyCard")->detail().toStdString(),
              (temp / "opt" / "HalcyrineHelper").string() + ", " +
                  (temp / "home" / "Applications" / "HalcyrineHelper").string() + kLegacyDetailEnd);
    QTest::mouseClick(part<QPushButton>(page, "trashButton"), Qt::LeftButton);
    // The card's text is not a sign of the end, as it is gone after success; the page no longer
    // working is.
    ASSERT_TRUE(eventually([&] { return !page.working(); }));
    EXPECT_FALSE(shown(page, "legacyCard"));
    EXPECT_FALSE(page.errorText());
    // Both copies go to the trash in a single request, not one by one.
    EXPECT_EQ(trash->requests().size(), 1u);
}

// The permission pages.

class PermissionStepTest : public testing::Test, protected shell_test::PermissionMonitorParts {};

TEST_F(PermissionStepTest, TheStatusLineFollowsTheMonitor) {
    // A case without a hint expects the green line in its place: the page shows one or the other,
    // not both.
    struct Case {
        const char* picture;
        Permission permission;
        bool granted, everGranted;
        const char* title;
        const char* hint;  // none: the green line
    };
    const std::vector<Case> cases = {
        {"page_permission_accessibility_missing", Permission::accessibility, false, false,
         "Let your phone control this computer",
         "Click Fix, then switch Velmora on in the list that opens. This window notices by itself."},
        {"page_permission_screen_recording_revoked", Permission::screenRecording, false, true,
         "Let your phone see this computer",
         "Click Turn On, then switch Velmora on in the list that opens. This window notices by itself."},
        {"page_permission_accessibility_granted", Permission::accessibility, true, false,
         "Let your phone control this computer", nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.picture);
        // The second case stores both names, and a granted page should start without that record,
        // so the file is removed before each case.
        std::filesystem::remove(settingsFile());
        if (c.everGranted)
            storeSettings(R"({"permissionsEverGranted": ["accessibility", "screenRecording"]})");
        // Both permissions get the same answer; the page follows just the one it was made for.
        probe->setBoth(c.granted, c.granted);
        shell::PermissionStep page(c.permission, makeMonitor(), [] {});
        EXPECT_EQ(text(page, "stepTitle"), c.title);
        EXPECT_EQ(part<shell::PermissionRow>(page, "permissionRow")->permission(), c.permission);
        EXPECT_TRUE(shown(page, "purpose"));  // the row with its purpose sentence
        // Derived from whether the case has a hint, so the two lines are checked as opposites in
        // the three cases.
        EXPECT_EQ(shown(page, "doneLine"), c.hint == nullptr);
        EXPECT_EQ(shown(page, "hint"), c.hint != nullptr);
        if (c.hint)
            EXPECT_EQ(text(page, "hint"), c.hint);
        else
            EXPECT_EQ(text(page, "doneText"), "Done. You can continue.");
        layOut(page);
        shell_test::expectPicture(page, c.picture);
    }
}

TEST_F(PermissionStepTest, EachPageSaysWhatItsPermissionIsFor) {
    probe->setBoth(false, false);
    const auto monitor = makeMonitor();
    // Both pages share one monitor, and each takes its texts from the permission it is given.
    shell::PermissionStep accessibility(Permission::accessibility, monitor, [] {});
    shell::PermissionStep screen(Permission::screenRecording, monitor, [] {});
    EXPECT_EQ(
        text(accessibility, "stepDetail"),
        "This is called Accessibility. Velmora uses it only to move the pointer, click and type when you "
        "do it from your phone.");
    EXPECT_EQ(text(screen, "stepDetail"),
              "This is called Screen Recording. Velmora uses it only to send the screen to your paired phone "
              "while you are connected; nothing is recorded or kept.");
}

TEST_F(PermissionStepTest, GrantingInTheSettingsTurnsTheLineGreenByItself) {
    probe->setBoth(false, false);
    const auto monitor = makeMonitor();
    shell::PermissionStep page(Permission::screenRecording, monitor, [] {});
    EXPECT_TRUE(shown(page, "hint"));
    probe->setGranted(Permission::screenRecording, true);
    // The probe's new answer reaches the page through this call. In the test it takes the place of
    // the check the monitor makes by itself, and the line changes before it returns.
    monitor->refresh();
    EXPECT_TRUE(shown(page, "doneLine"));
    EXPECT_FALSE(shown(page, "hint"));
}

// The login-item page, on a host model made of fakes (never started: nothing listens).

class NoListener final : public host::LocalListening {
public:
    void start(const std::string&, TransportHandler) override {}
};

// Builds its own host model from in-memory parts. The io_context is declared before the model, so
// it outlives the fixture's hold on a model that keeps executors from it, and it is not run, so
// work posted to it stays queued.
class HostModelPageTest : public testing::Test {
protected:
    HostModelPageTest() {
        host::HostModel::Services services;
        services.mainThread = mainThread;
        services.network = io.get_executor();
        services.blocking = io.get_executor();
        services.identityStore =
            std::make_shared<kit::InMemoryIdentityStore>(kit::X25519PrivateKey::generate());
        services.peerStore = std::make_shared<kit::InMemoryPeerStore>();
        services.listener = std::make_shared<NoListener>();
        services.accepter = std::make_shared<host::FakeSessionAccepter>();
        services.loginItem = loginItem;
        services.deadlines = std::make_shared<host::FakeDeadlineScheduler>();
        services.clock = std::make_shared<kit::FakeWallClock>(800'000'000.0);
        services.settings = std::make_shared<host::HostSettings>(dir.path() / "settings.json");
        services.probe = std::make_shared<platform::FakeReachabilityProbe>();
        services.dataFolder = dir.path() / "data";
        services.computerName = "Studio";
        services.accessibilityTrusted = [] { return true; };
        // This and the two below are empty so that the model does no work of those kinds while a
        // page is under test.
        services.startScheduleRunner = [] {};
        services.startBrainWatcher = [] {};
        services.migrateLegacyKey = [] {};
        model = host::HostModel::create(std::move(services));
    }

    // Returns a page already laid out and shown. It is built on the fixture's model and login
    // item, so a second call gives a new page that looks at the same state.
    std::unique_ptr<shell::LaunchAtLoginStep> makePage() {
        auto page =
            std::make_unique<shell::LaunchAtLoginStep>(model, loginItem, [this] { ++openedLoginItems; });
        layOut(*page);
        return page;
    }

    test_support::TempDir dir;
    boost::asio::io_context io;
    std::shared_ptr<shell_test::ManualMainThread> mainThread =
        std::make_shared<shell_test::ManualMainThread>();
    std::shared_ptr<platform::FakeLoginItem> loginItem = std::make_shared<platform::FakeLoginItem>();
    std::shared_ptr<host::HostModel> model;
    int openedLoginItems = 0;
};

TEST_F(HostModelPageTest, TurningItOnWhileTheSystemHoldsItShowsTheApprovalCard) {
    auto page = makePage();
    auto* toggle = part<shell::SwitchToggle>(*page, "launchSwitch");
    EXPECT_EQ(text(*page, "stepTitle"), "Start with your computer");
    EXPECT_EQ(
        text(*page, "stepDetail"),
        "So your phone can reach this computer after a restart without anyone opening Velmora first. It runs "
        "quietly in the system tray.");
    EXPECT_EQ(toggle->text().toStdString(), "Open Velmora when I log in");
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(shown(*page, "approvalCard"));
    EXPECT_FALSE(shown(*page, "errorText"));
    // The picture of the page as it opens, before the click changes it.
    shell_test::expectPicture(*page, "page_launch_at_login_off");

    // Set before the click, because the page looks at the login item's status when the switch
    // changes. The item is then on and held at once, the one combination that brings up the card.
    loginItem->setRequiresApproval(true);
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_EQ(loginItem->calls(), std::vector<std::string>{"setEnabled(true)"});
    // Being held does not count as a refusal: the model and the switch both say on.
    EXPECT_TRUE(model->launchAtLogin.get());
    EXPECT_TRUE(toggle->isChecked());
    EXPECT_TRUE(page->requiresApproval());
    // The button pressed below sits in this card, and a mouse press needs it to be visible.
    ASSERT_TRUE(shown(*page, "approvalCard"));
    auto* card = part<shell::OfferCard>(*page, "approvalCard");
    EXPECT_EQ(text(*card, "cardTitle"), "The system is waiting for your approval");
    EXPECT_EQ(card->detail().toStdString(),
              "Allow Velmora among the login items in the system settings, or it won\u2019t start at login.");
    // The card has made the page taller, so it needs a new height before the picture.
    layOut(*page);
    shell_test::expectPicture(*page, "page_launch_at_login_approval");

    QTest::mouseClick(part<QPushButton>(*page, "openLoginItemsButton"), Qt::LeftButton);
    EXPECT_EQ(openedLoginItems, 1);

    // Allowed in the settings while the page stays: the card stays until the page is shown again.
    loginItem->setRequiresApproval(false);
    // Nothing tells the page about a change made in the system's settings, so it keeps showing
    // what it last read.
    EXPECT_TRUE(shown(*page, "approvalCard"));
    // Each new page reads the status when it is made. The login item stays on throughout, so the
    // hold alone decides between these two answers.
    EXPECT_FALSE(makePage()->requiresApproval());
    loginItem->setRequiresApproval(true);
    EXPECT_TRUE(makePage()->requiresApproval());
}

TEST_F(HostModelPageTest, ARefusedSwitchStaysOffAndShowsTheErrorCutAtThreeLines) {
    auto page = makePage();
    auto* toggle = part<shell::SwitchToggle>(*page, "launchSwitch");
    // Long enough to need more than three lines at the page's width, so the label has to cut it.
    const std::string refusal =
        "Could not write the autostart entry ~/.config/autostart/com.corvanta.halcyrine.desktop: the folder "
        "is "
        "read-only because the home folder is mounted from a network share that refuses writes from this "
        "computer; ask whoever manages the share to allow it, or turn the login item on from the desktop's "
        "own "
        "session settings instead, where it is kept for this computer only.";
    loginItem->failWith(std::make_error_code(std::errc::read_only_file_system), refusal);
    QTest::mouseClick(toggle, Qt::LeftButton);
    EXPECT_FALSE(model->launchAtLogin.get());
    // The press flipped the switch first; it has to return to the model's value, which the refusal
    // left at off.
    EXPECT_FALSE(toggle->isChecked());
    EXPECT_FALSE(shown(*page, "approvalCard"));
    ASSERT_TRUE(shown(*page, "errorText"));
    auto* error = part<shell::ClampedLabel>(*page, "errorText");
    // text() gives the message in full, even though the label draws part of it. Just the drawn
    // lines below are cut.
    EXPECT_EQ(error->text().toStdString(), *model->lastError.get());
    // The refusal is searched for inside the message, which may have other words around it.
    EXPECT_NE(error->text().toStdString().find(refusal), std::string::npos);
    layOut(*page);
    const auto lines = error->visibleLines(error->width());
    ASSERT_EQ(lines.size(), 3);
    EXPECT_TRUE(lines.back().endsWith(QChar(0x2026)));
    // The limit is three lines here, where the menu's error label stops at two, so the height is
    // three times the line spacing.
    EXPECT_EQ(error->height(), 3 * QFontMetrics(error->font()).lineSpacing());
    shell_test::expectPicture(*page, "page_launch_at_login_error");
}

TEST_F(HostModelPageTest, AnEarlierErrorOfTheModelShowsToo) {
    // Set before the page exists: the page has to show an error it was not there to see happen,
    // whatever it was about.
    model->lastError.set("Pairing failed: the code did not match three times.");
    auto page = makePage();
    EXPECT_EQ(part<shell::ClampedLabel>(*page, "errorText")->text().toStdString(),
              "Pairing failed: the code did not match three times.");
    // A message that fits takes one line and is not stretched to the three allowed.
    EXPECT_EQ(part<shell::ClampedLabel>(*page, "errorText")->visibleLines(kPageWidth).size(), 1);
    // The switch follows the model whoever changes it.
    model->setLaunchAtLogin(true);
    EXPECT_TRUE(part<shell::SwitchToggle>(*page, "launchSwitch")->isChecked());
    EXPECT_EQ(part<shell::ClampedLabel>(*page, "errorText")->text().toStdString(),
              "Pairing failed: the code did not match three times.");
}

// The pair page.

TEST(DownloadAddressTest, IsTheSiteHostAndTheDownloadPath) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"https://velmora.app", "velmora.app/download"},
        {"https://www.example.org:8443/start?x=1", "www.example.org/download"},
        {"", "velmora.app/download"},
        {"not a site", "velmora.app/download"},
    };
    for (const auto& [site, address] : cases) EXPECT_EQ(shell::downloadShortAddress(site), address) << site;
}

TEST_F(HostModelPageTest, ThePairPageLooksTheSameBeforeDuringAndAfterPairing) {
    // The page is given a site address and no model, so it has no way to learn that pairing has
    // started.
    shell::PairStep page(shell::Updater::defaultSite);
    EXPECT_EQ(text(page, "stepTitle"), "Pair your phone");
    EXPECT_EQ(text(page, "stepDetail"), "Pairing happens once per phone, from the system tray.");
    const std::vector<std::string> rows = {
        "Install Velmora on your iPhone. velmora.app/download has the link.",
        "Click the Velmora icon in the system tray (or its window).",
        "Choose Pair New Device and scan the QR code with the app.",
        "Check that the code on your phone matches the one on this computer.",
    };
    for (int i = 0; i < 4; ++i) {
        // The rows are named from instruction1 on, while the loop counts from 0.
        auto* row = part<QWidget>(page, ("instruction" + std::to_string(i + 1)).c_str());
        EXPECT_EQ(text(*row, "text"), rows[i]);
        EXPECT_EQ(part<QLabel>(*row, "text")->textFormat(), Qt::PlainText);  // no link
        // The second row, the one about the icon in the tray, is the one with a symbol.
        EXPECT_EQ(row->findChild<QLabel*>(QStringLiteral("symbol")) != nullptr, i == 1);
    }
    layOut(page);
    shell_test::expectPicture(page, "page_pair");

    // Taken before pairing and compared pixel by pixel during and after it, so the slightest
    // change on the page would show.
    const QImage before = page.grab().toImage();
    model->startPairing();
    // Without this the comparison below could pass simply because no pairing had begun.
    ASSERT_TRUE(model->isPairing.get());
    shell_test::processEvents();
    EXPECT_EQ(page.grab().toImage(), before);
    model->stopPairing();
    shell_test::processEvents();
    EXPECT_EQ(page.grab().toImage(), before);
}

// The factory.

TEST_F(HostModelPageTest, TheFactoryBuildsEachStepsPage) {
    shell_test::PermissionMonitorParts parts;
    // One permission on and the other off, so that the two permission pages differ and a factory
    // that mixed them up would be noticed.
    parts.probe->setBoth(true, false);
    shell::OnboardingPageServices services;
    FakeLocation location;
    services.welcome = location.services();
    services.monitor = parts.makeMonitor();
    services.model = model;
    services.loginItem = loginItem;
    const auto factory = shell::onboardingPageFactory(services);
    // Owns the pages the factory makes and deletes them at the end of the test. It is declared
    // after the location and the services, so the pages go first.
    QWidget parent;
    for (const auto step : shell::allOnboardingSteps) {
        QWidget* page = factory(step, &parent);
        ASSERT_NE(page, nullptr);
        EXPECT_EQ(page->parent(), &parent);
        // There is no default branch, so a compiler that checks enum switches can point here when
        // a step is added.
        switch (step) {
            case OnboardingStep::welcome:
                EXPECT_NE(dynamic_cast<shell::WelcomeStep*>(page), nullptr);
                break;
            case OnboardingStep::accessibility:
            case OnboardingStep::screenRecording: {
                auto* row = part<shell::PermissionRow>(*page, "permissionRow");
                EXPECT_EQ(row->permission(), step == OnboardingStep::accessibility
                                                 ? Permission::accessibility
                                                 : Permission::screenRecording);
                // Follows from the probe's answers above: Accessibility is on and shows the green
                // line, Screen Recording is off and does not.
                EXPECT_EQ(shown(*page, "doneLine"), step == OnboardingStep::accessibility);
                break;
            }
            case OnboardingStep::launchAtLogin: {
                // Without a list of login items to open, the press is logged.
                const auto sink = std::make_shared<platform::FakeLogSink>();
                platform::ScopedLogSink scoped(sink);
                // click() works on a button whose card is hidden, as it is here with no approval
                // pending; a simulated mouse press would need it on the screen.
                part<QPushButton>(*page, "openLoginItemsButton")->click();
                EXPECT_EQ(sink->messages("onboarding").size(), 1u);
                break;
            }
            case OnboardingStep::pair:
                EXPECT_NE(dynamic_cast<shell::PairStep*>(page), nullptr);
                break;
        }
    }
}

}  // namespace

TEST_F(HostModelPageTest, TheRealPagesSitInTheWindowFrame) {
    shell_test::PermissionMonitorParts parts;
    // Chosen to match the pictures below: Accessibility granted, Screen Recording missing.
    parts.probe->setBoth(true, false);
    FakeLocation location;
    location.offersMove = true;
    location.placement = "the disk image it was downloaded in";
    shell::OnboardingPageServices services;
    services.welcome = location.services();
    services.monitor = parts.makeMonitor();
    services.model = model;
    services.loginItem = loginItem;
    const auto navigator = std::make_shared<shell::OnboardingNavigator>();
    // The view gets the same monitor as the pages it asks the factory for, so the frame and the
    // page inside it cannot disagree about a permission.
    shell::OnboardingView view(navigator, services.monitor, shell::onboardingPageFactory(services), QIcon(),
                               [] {});
    const std::vector<std::pair<OnboardingStep, const char*>> steps = {
        {OnboardingStep::welcome, "window_welcome_disk_image"},
        {OnboardingStep::accessibility, "window_accessibility_granted"},
        {OnboardingStep::screenRecording, "window_screen_recording_missing"},
        {OnboardingStep::launchAtLogin, "window_launch_at_login"},
        {OnboardingStep::pair, "window_pair"},
    };
    for (const auto& [step, picture] : steps) {
        SCOPED_TRACE(picture);
        // Setting the step is what makes the view change its page, just as its own navigation
        // would, so each picture shows the frame and the page for the same step.
        navigator->step.set(step);
        ASSERT_NE(view.page(), nullptr);
        shell_test::expectPicture(view, picture);
    }
}
