// Where the application runs from and its other copies, over temporary roots: the placement
// table, moves into an Applications folder, legacy copies and their Trash, the login item after
// a move, the relaunch (its argument vector and a real relaunch through /bin/sh), and waiting
// for real running copies to quit.

#include "app/shell/app_location.h"
#include "app/shell/qt_trash.h"
#include "platform/child_process.h"
#include "platform/fake/fake_login_item.h"
#include "platform/fake/fake_running_applications.h"
#include "platform/fake/fake_trash.h"
#include "platform/linux/instance_registry.h"

#include "tests/support/private_mounts.h"
#include "tests/support/process.h"
#include "tests/support/ready_shell.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <thread>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using shell::AppLocation;
using Placement = AppLocation::Placement;
using test_support::TempDir;

// Bundles and processes that carry this identifier count as the application's own copies; the
// foreign ones in these tests carry another.
const std::string kId = "com.corvanta.halcyrine.helper";

// The main thread as an Asio strand on a thread of its own, with boot-clock timers.
class MainLoop {
public:
    // Members are initialised in the order of their declaration, not of this list, which is why
    // the private and public sections below alternate. The work guard has to exist before the
    // thread starts, or `run` could return at once for lack of work, and the thread comes last so
    // that everything it may touch is already built.
    MainLoop()
        : work_(boost::asio::make_work_guard(io_)),
          mainThread(std::make_shared<host::StrandMainThread>(io_.get_executor())),
          scheduler(std::make_shared<host::BootClockScheduler>(io_.get_executor())),
          thread_([this] { io_.run(); }) {}
    ~MainLoop() {
        // A worker thread (the bundle's copy) lets go of its handle to the main thread just after
        // posting its answer, which the test may already have had: the strand must not outlive
        // the loop it belongs to.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
        // A count of 1 means that only this object still holds the strand. The deadline keeps a
        // handle that is not released from hanging the whole test run.
        while (mainThread.use_count() > 1 && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        work_.reset();
        // Stopping drops timers that are still pending instead of waiting for them, so the join
        // below returns even when a test leaves a long wait unfinished.
        io_.stop();
        thread_.join();
    }
    // Runs `task` on the main thread and waits for it.
    template <typename Task>
    void run(Task task) {
        std::promise<void> ran;
        // Capturing locals by reference works because the caller blocks until the task has run.
        // For the same reason `run` must not be called from the main thread itself: it would wait
        // for a task that cannot start.
        mainThread->post([&] {
            task();
            ran.set_value();
        });
        ran.get_future().get();
    }
    // Asks whether the caller is running inside the strand, which is what the callbacks are
    // expected to do.
    bool onMainThread() const { return mainThread->strand().running_in_this_thread(); }

private:
    boost::asio::io_context io_;
    boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;

public:
    std::shared_ptr<host::StrandMainThread> mainThread;
    std::shared_ptr<host::BootClockScheduler> scheduler;

private:
    std::thread thread_;
};

template <typename T>
T awaitValue(std::future<T>& future) {
    // An answer that does not come turns into an exception, and so a failed test, instead of a
    // hang. The 30 s also cap any test that hands the code a longer limit of its own.
    if (future.wait_for(30s) != std::future_status::ready) throw std::runtime_error("no answer within 30 s");
    return future.get();
}

// A bundle like the build's: the executable (a script writing what it was started with), the
// agent library and the manifest.
void makeBundle(const fs::path& bundle, const std::optional<std::string>& identifier,
                const std::string& tag = "new") {
    // The tag goes into the script, the library and the note, so a test can tell from the contents
    // which copy it is looking at. Without an identifier no manifest is written, but one left by
    // an earlier call stays. Calling this again on the same folder rewrites its files, which some
    // tests use to change a bundle's identifier.
    fs::create_directories(bundle / "resources");
    test_support::writeScript(bundle / "velmora", "echo " + tag + "\n");
    test_support::writeFile(bundle / "libvelmora_agent.so", "library " + tag);
    test_support::writeFile(bundle / "resources" / "note.txt", tag);
    if (identifier) {
        test_support::writeFile(bundle / "bundle.json",
                                R"({"identifier": ")" + *identifier + R"(", "version": "0.1.0"})");
    }
}

class AppLocationTest : public ::testing::Test {
protected:
    // The roots lie inside the temporary folder, so the machine's own Applications folders are not
    // involved. None of them is created here: a test that needs "opt" to exist makes it, and its
    // absence is itself a case. The image prefixes end in a slash so that they match at a folder
    // boundary. The marker is not tied to the root because it is looked for in the middle of a
    // path.
    AppLocationTest() {
        roots.systemApplications = root / "opt";
        roots.userApplications = root / "home" / "Applications";
        roots.diskImagePrefixes = {(root / "media").string() + "/", (root / "run" / "media").string() + "/"};
        roots.translocationMarker = "/tmp/.mount_";
    }

    std::shared_ptr<AppLocation> location(const fs::path& runningBundle, std::optional<std::string> id = kId,
                                          std::vector<std::string> arguments = {}) {
        // The fixture's fields are read at the time of this call. A test that swaps `running`,
        // `trash`, `loginItem` or `roots` must do so first, because an AppLocation made earlier
        // keeps the old ones.
        AppLocation::Setup setup;
        setup.runningBundle = runningBundle;
        setup.ownIdentifier = std::move(id);
        setup.ownPid = getpid();
        setup.roots = roots;
        setup.launchArguments = std::move(arguments);
        setup.runningApplications = running;
        setup.trash = trash;
        setup.loginItem = loginItem;
        setup.mainThread = loop.mainThread;
        setup.scheduler = loop.scheduler;
        // Counts the request instead of ending the process, which here is the test itself.
        setup.quitApplication = [this] { ++quits; };
        return AppLocation::create(std::move(setup));
    }

    struct Moved {
        std::optional<fs::path> destination;
        std::optional<std::string> error;
        bool onMainThread = false;
    };
    Moved move(AppLocation& location) {
        std::promise<Moved> answer;
        auto future = answer.get_future();
        // The move is started on the main thread, and its answer may arrive after `run` has
        // returned. The promise is captured by reference and stays alive because this function
        // then blocks on the future. Which thread the callback ran on is noted inside the
        // callback, since it cannot be found out afterwards.
        loop.run([&] {
            location.moveToApplications([&](auto destination, auto error) {
                answer.set_value({destination, error, loop.onMainThread()});
            });
        });
        return awaitValue(future);
    }
    std::optional<std::string> trashLegacy(AppLocation& location) {
        std::promise<std::optional<std::string>> answer;
        auto future = answer.get_future();
        // Works like `move`; an empty optional is the answer for success.
        loop.run([&] { location.trashLegacyCopies([&](auto error) { answer.set_value(error); }); });
        return awaitValue(future);
    }

    // The order of these members matters. `root` is initialised from `temp`, and `trash` from
    // `root`. On destruction the loop joins its thread before the temporary folder goes away.
    TempDir temp;
    fs::path root = temp.path();
    AppLocation::Roots roots;
    MainLoop loop;
    std::shared_ptr<platform::FakeRunningApplications> running =
        std::make_shared<platform::FakeRunningApplications>();
    std::shared_ptr<platform::FakeTrash> trash = std::make_shared<platform::FakeTrash>(root / "trash");
    std::shared_ptr<platform::FakeLoginItem> loginItem = std::make_shared<platform::FakeLoginItem>();
    int quits = 0;
};

TEST_F(AppLocationTest, PlacementAndItsDescriptionFollowThePathFirstMatchWinning) {
    struct Case {
        fs::path bundle;
        Placement placement;
        std::string description;
        fs::path systemApplications;  // empty: the fixture's
    };
    // None of these bundles is created, so the answer has to come from the path alone. A bundle
    // must sit directly in an Applications folder: "opt/tools/Velmora" is elsewhere and is
    // described by its parent folder. A trailing slash makes no difference, and ".." is resolved
    // first, so "home/Applications/../Downloads" counts as the Downloads folder.
    const Case cases[] = {
        {root / "opt/Velmora", Placement::applicationsFolder, "the Applications folder", {}},
        {root / "opt/Velmora/", Placement::applicationsFolder, "the Applications folder", {}},
        {root / "home/Applications/Velmora", Placement::applicationsFolder, "the Applications folder", {}},
        {root / "media/user/USB/Velmora", Placement::diskImage, "the disk image it was downloaded in", {}},
        {root / "run/media/user/USB/Velmora",
         Placement::diskImage,
         "the disk image it was downloaded in",
         {}},
        // An Applications folder on a mounted disk: the disk comes first.
        {root / "media/user/USB/opt/Velmora", Placement::diskImage, "the disk image it was downloaded in",
         root / "media/user/USB/opt"},
        {root / "tmp/.mount_Velmor7x/Velmora",
         Placement::translocated,
         "a temporary location the system assigned to the download",
         {}},
        // A mounted AppImage on a mounted disk: the temporary location comes first.
        {root / "media/user/tmp/.mount_ab/Velmora",
         Placement::translocated,
         "a temporary location the system assigned to the download",
         {}},
        {root / "home/Downloads/Velmora", Placement::elsewhere, (root / "home/Downloads").string(), {}},
        {root / "opt/tools/Velmora", Placement::elsewhere, (root / "opt/tools").string(), {}},
        {root / "home/Applications/../Downloads/Velmora",
         Placement::elsewhere,
         (root / "home/Downloads").string(),
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.bundle.string());
        if (!c.systemApplications.empty()) roots.systemApplications = c.systemApplications;
        const auto location = this->location(c.bundle);
        EXPECT_EQ(location->placement(), c.placement);
        EXPECT_EQ(location->placementDescription(), c.description);
        // Undoes the override of this row, so the next one starts from the fixture's folder again.
        roots.systemApplications = root / "opt";
    }
}

TEST_F(AppLocationTest,
       AMoveCreatesTheUserApplicationsFolderWhenTheSystemOneIsNotThereAndCopiesTheWholeBundle) {
    // "opt" is deliberately not created, which is what sends the copy to the user's own folder.
    const auto bundle = root / "home/Downloads/Velmora";
    makeBundle(bundle, kId);
    fs::create_directories(root / "home");
    const auto moved = move(*location(bundle));

    const auto destination = root / "home/Applications/Velmora";
    ASSERT_EQ(moved.error, std::nullopt);
    EXPECT_EQ(moved.destination, destination);
    EXPECT_TRUE(moved.onMainThread);
    for (const char* file : {"velmora", "libvelmora_agent.so", "bundle.json", "resources/note.txt"}) {
        EXPECT_EQ(test_support::readFile(destination / file), test_support::readFile(bundle / file)) << file;
    }
    // Equal contents are not enough: the copy could not be started if it had lost its execute
    // permission.
    EXPECT_EQ(::access((destination / "velmora").c_str(), X_OK), 0);
    EXPECT_TRUE(fs::exists(bundle / "velmora"));  // the running bundle stays
    // Only the bundle is left in the folder: no partial copy beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "home/Applications"), fs::directory_iterator()), 1);
    // Nothing was in the way at the destination, so there was nothing to throw away.
    EXPECT_TRUE(trash->requests().empty());
}

TEST(AppLocationReadOnly, WithTheSystemFolderNotWritableTheMoveGoesIntoTheUsersOwnCreatedOnTheWay) {
    // Making a folder read-only through a mount would affect the rest of the machine, so the test
    // first moves into a mount namespace of its own and skips itself where the system does not
    // permit that.
    if (const auto why = test_support::enterPrivateMountNamespace()) GTEST_SKIP() << *why;
    TempDir temp;
    const fs::path root = temp.path();
    fs::create_directories(root / "opt");
    test_support::makeReadOnly(root / "opt");  // not writable, even for root
    const auto bundle = root / "home/Downloads/Velmora";
    makeBundle(bundle, kId);

    MainLoop loop;
    // Built by hand instead of through the fixture, because the namespace has to be entered before
    // the loop's thread is started. The setup is passed on without being moved from, so it can be
    // changed and used again for the last check.
    AppLocation::Setup setup;
    setup.runningBundle = bundle;
    setup.ownIdentifier = kId;
    setup.roots.systemApplications = root / "opt";
    setup.roots.userApplications = root / "home/Applications";
    setup.runningApplications = std::make_shared<platform::FakeRunningApplications>();
    setup.trash = std::make_shared<platform::FakeTrash>(root / "trash");
    setup.mainThread = loop.mainThread;
    const auto location = AppLocation::create(setup);
    std::promise<std::pair<std::optional<fs::path>, std::optional<std::string>>> answer;
    auto future = answer.get_future();
    loop.run([&] {
        location->moveToApplications([&](auto destination, auto error) {
            answer.set_value({destination, error});
        });
    });
    const auto [destination, error] = awaitValue(future);
    EXPECT_EQ(error, std::nullopt);
    EXPECT_EQ(destination, root / "home/Applications/Velmora");
    EXPECT_TRUE(fs::exists(root / "home/Applications/Velmora/bundle.json"));
    // The attempt on the system folder must leave nothing behind, not even a partial copy.
    EXPECT_TRUE(fs::is_empty(root / "opt"));
    // The placement of the new copy.
    setup.runningBundle = *destination;
    EXPECT_EQ(AppLocation::create(setup)->placement(), Placement::applicationsFolder);
}

TEST_F(AppLocationTest, AnOlderOwnCopyIsAskedToQuitTrashedAndReplaced) {
    const auto bundle = root / "home/Downloads/Velmora";
    makeBundle(bundle, kId, "new");
    const auto destination = root / "opt/Velmora";
    makeBundle(destination, kId, "old");
    // This file exists in the old copy alone. It must be missing from the destination and present
    // in the Trash, which shows that the old bundle was replaced as a whole and that the new one
    // was not copied over it.
    test_support::writeFile(destination / "only-in-the-old-copy", "old");
    running->add(4101, kId, destination);                 // runs from the copy being replaced
    running->add(4102, kId, root / "elsewhere/Velmora");  // another copy: left alone
    // This process carries the same identifier too, so the quit request checked below must leave
    // it out as well as the copy running from another folder.
    running->add(getpid(), kId, bundle);                  // this process

    const auto moved = move(*location(bundle));
    ASSERT_EQ(moved.error, std::nullopt);
    EXPECT_EQ(moved.destination, destination);
    EXPECT_EQ(running->quitRequests(), std::vector<pid_t>{4101});
    ASSERT_EQ(trash->requests().size(), 1u);
    EXPECT_EQ(trash->requests()[0], std::vector<fs::path>{destination});
    EXPECT_EQ(test_support::readFile(destination / "velmora"), test_support::readFile(bundle / "velmora"));
    EXPECT_FALSE(fs::exists(destination / "only-in-the-old-copy"));
    EXPECT_TRUE(fs::exists(trash->folder() / "1-Velmora" / "only-in-the-old-copy"));
}

TEST_F(AppLocationTest, AMoveThatCannotHappenSaysWhyAndChangesNothing) {
    const auto downloads = root / "home/Downloads/Velmora";
    // `arrange` runs after the common set-up of each row and disturbs just one thing in it.
    // `running` is the bundle the move starts from.
    struct Case {
        const char* name;
        std::function<void()> arrange;
        fs::path running;
        std::string error;
    };
    const Case cases[] = {
        {"a foreign app of the same name",
         [&] { makeBundle(root / "opt/Velmora", "org.example.other", "foreign"); }, downloads,
         "Something else named “Velmora” is already in " + (root / "opt").string() +
             ", and Velmora will not replace an app that is not its own."},
        {"a file of the same name", [&] { test_support::writeFile(root / "opt/Velmora", "foreign"); },
         downloads,
         "Something else named “Velmora” is already in " + (root / "opt").string() +
             ", and Velmora will not replace an app that is not its own."},
        {"running from there already", [] {}, root / "opt/Velmora", "Velmora is already in Applications."},
        {"the older copy cannot go to the Trash",
         [&] {
             makeBundle(root / "opt/Velmora", kId, "old");
             trash->failWith("the Trash is full");
         },
         downloads, "the Trash is full"},
        {"no bundle of its own", [&] { fs::remove(downloads / "bundle.json"); }, downloads,
         "Velmora is not running from an app folder of its own, so there is nothing to copy."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Every row starts from the same state: an empty "opt", a fresh bundle in Downloads and a
        // Trash that works. `arrange` comes last because it may remove a part of that state or
        // make the Trash fail.
        fs::remove_all(root / "opt");
        fs::remove_all(downloads);
        fs::create_directories(root / "opt");
        makeBundle(downloads, kId);
        // One row runs from "opt" itself and needs a bundle there, where the others need the place
        // free for `arrange`.
        if (c.running != downloads) makeBundle(c.running, kId);
        trash->failWith(std::nullopt);
        c.arrange();
        // The script's text is remembered only when a folder occupies the destination. In the row
        // with a plain file, and in the one with nothing there, no script exists to compare.
        const auto before = fs::exists(root / "opt/Velmora") && fs::is_directory(root / "opt/Velmora")
                                ? std::optional(test_support::readFile(root / "opt/Velmora/velmora"))
                                : std::nullopt;

        const auto moved = move(*location(c.running));
        EXPECT_EQ(moved.destination, std::nullopt);
        EXPECT_EQ(moved.error, c.error);
        EXPECT_TRUE(moved.onMainThread);
        if (before) {
            EXPECT_EQ(test_support::readFile(root / "opt/Velmora/velmora"), *before);
        }
        // Whatever stopped the move, the bundle it started from must still be complete enough to
        // run.
        EXPECT_TRUE(fs::exists(c.running / "velmora"));
    }
    EXPECT_TRUE(running->quitRequests().empty());
}

TEST_F(AppLocationTest, MoveErrorsCarryTheirKindAndDestination) {
    // The folder and the name in the message are both taken from the destination path given here.
    const auto taken = AppLocation::MoveError::destinationTaken("/opt/Velmora");
    EXPECT_EQ(taken.kind(), AppLocation::MoveError::Kind::destinationTaken);
    EXPECT_EQ(taken.destination(), fs::path("/opt/Velmora"));
    EXPECT_EQ(
        taken.description(),
        "Something else named “Velmora” is already in /opt, and Velmora will not replace an app that is not "
        "its own.");
    EXPECT_EQ(AppLocation::MoveError::alreadyThere().kind(), AppLocation::MoveError::Kind::alreadyThere);
}

TEST_F(AppLocationTest, LegacyCopiesAreOwnCopiesUnderTheFormerNameInEitherApplicationsFolder) {
    // This path hides the fixture's member of the same name within the test; `location` still uses
    // the member.
    const auto running = root / "opt/Velmora";
    const auto systemLegacy = root / "opt/HalcyrineHelper";
    const auto userLegacy = root / "home/Applications/HalcyrineHelper";
    makeBundle(running, kId);
    makeBundle(systemLegacy, kId);
    makeBundle(userLegacy, kId);
    // The order is part of the expectation: the system folder comes before the user's.
    EXPECT_EQ(location(running)->legacyCopies(), (std::vector<fs::path>{systemLegacy, userLegacy}));

    // Another application under that name is not ours.
    makeBundle(systemLegacy, "org.example.other");
    EXPECT_EQ(location(running)->legacyCopies(), std::vector<fs::path>{userLegacy});
    fs::remove_all(userLegacy);
    EXPECT_TRUE(location(running)->legacyCopies().empty());

    // Running under the former name itself, or without an identifier: none.
    makeBundle(userLegacy, kId);
    // The system folder's copy has a foreign identifier by now, so the one candidate left is the
    // running bundle itself, and that is not offered for removal.
    EXPECT_TRUE(location(userLegacy)->legacyCopies().empty());
    // The user's copy under the former name still exists here, but without an identifier there is
    // nothing to recognise it by.
    EXPECT_TRUE(location(running, std::nullopt)->legacyCopies().empty());
}

TEST_F(AppLocationTest, TrashingLegacyCopiesQuitsThemAndRenewsAnEnabledLoginItem) {
    const auto runningBundle = root / "opt/Velmora";
    const auto systemLegacy = root / "opt/HalcyrineHelper";
    const auto userLegacy = root / "home/Applications/HalcyrineHelper";
    struct Case {
        const char* name;
        bool enabled;
        bool awaitingApproval;
        std::optional<std::string> trashFailure;
        bool loginFails;
        std::vector<std::string> loginCalls;
        std::optional<std::string> error;
    };
    // The rows fix the order of the steps. When the Trash refuses, the login item is not touched.
    // When the login item refuses, the copies are already gone and its error is still reported. A
    // login item that is off or awaiting approval is left as it is.
    const Case cases[] = {
        {"login item on", true, false, std::nullopt, false, {"reRegister()"}, std::nullopt},
        {"login item off", false, false, std::nullopt, false, {}, std::nullopt},
        {"login item awaiting approval", true, true, std::nullopt, false, {}, std::nullopt},
        {"the Trash refuses", true, false, "the Trash is full", false, {}, "the Trash is full"},
        {"the login item refuses",
         true,
         false,
         std::nullopt,
         true,
         {"reRegister()"},
         "no autostart folder: Input/output error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A successful row moves the former copies to the Trash, so they are built again for the
        // next one.
        makeBundle(runningBundle, kId);
        makeBundle(systemLegacy, kId);
        makeBundle(userLegacy, kId);
        // New fakes begin with no recorded calls, so a row cannot see those of the row before.
        // They have to be in place before `location` copies the pointers.
        running = std::make_shared<platform::FakeRunningApplications>();
        running->add(4201, kId, userLegacy);
        trash = std::make_shared<platform::FakeTrash>(root / "trash" / c.name);
        trash->failWith(c.trashFailure);
        loginItem = std::make_shared<platform::FakeLoginItem>();
        loginItem->setState(c.enabled);
        loginItem->setRequiresApproval(c.awaitingApproval);
        if (c.loginFails)
            loginItem->failWith(std::make_error_code(std::errc::io_error), "no autostart folder");

        const auto location = this->location(runningBundle);
        EXPECT_EQ(trashLegacy(*location), c.error);
        // The running copy is asked to quit in every row, including the one where the Trash then
        // refuses.
        EXPECT_EQ(running->quitRequests(), std::vector<pid_t>{4201});
        // Both folders go into a single request, the system's first.
        ASSERT_EQ(trash->requests().size(), 1u);
        EXPECT_EQ(trash->requests()[0], (std::vector<fs::path>{systemLegacy, userLegacy}));
        EXPECT_EQ(loginItem->calls(), c.loginCalls);
        // Looks at the disk again: the copies are still found exactly when the Trash refused them.
        // In the row where the login item fails they are gone.
        EXPECT_EQ(location->legacyCopies().empty(), !c.trashFailure.has_value());
    }
}

TEST_F(AppLocationTest, TrashingWithoutLegacyCopiesDoesNothing) {
    makeBundle(root / "opt/Velmora", kId);
    // Turned on so that an unwanted renewal would show up as a call.
    loginItem->setState(true);
    EXPECT_EQ(trashLegacy(*location(root / "opt/Velmora")), std::nullopt);
    EXPECT_TRUE(trash->requests().empty());
    EXPECT_TRUE(loginItem->calls().empty());
}

TEST_F(AppLocationTest, TheLoginItemIsRenewedAfterAMoveOnlyWhenItWasOnOrAwaitingApproval) {
    struct Case {
        std::vector<std::string> arguments;
        bool enabled;
        bool awaitingApproval;
        bool fails;
        bool renewed;
    };
    // The argument counts at any position but has to match exactly, so the form with "=1" does
    // nothing. Awaiting approval does not prevent the renewal here, unlike when former copies are
    // put in the Trash.
    const Case cases[] = {
        {{"--moved-to-applications"}, true, false, false, true},
        {{"--pair", "--moved-to-applications"}, true, true, false, true},
        {{"--moved-to-applications"}, false, false, false, false},
        {{}, true, false, false, false},
        {{"--moved-to-applications=1"}, true, false, false, false},
        {{"--moved-to-applications"}, true, false, true, true},  // the failure is dropped
    };
    for (const auto& c : cases) {
        loginItem = std::make_shared<platform::FakeLoginItem>();
        loginItem->setState(c.enabled);
        loginItem->setRequiresApproval(c.awaitingApproval);
        if (c.fails) loginItem->failWith(std::make_error_code(std::errc::io_error), "refused");
        location(root / "opt/Velmora", kId, c.arguments)->adoptLoginItemAfterMove();
        EXPECT_EQ(loginItem->calls(),
                  c.renewed ? std::vector<std::string>{"reRegister()"} : std::vector<std::string>{});
    }
}

TEST_F(AppLocationTest, StartUpRegistersThisCopyAndListsOnlyTheOthers) {
    const auto bundle = root / "opt/Velmora";
    // Three processes are listed: this one, another copy with the same identifier, and a foreign
    // application. Leaving out the own process number and the foreign identifier leaves 4301.
    running->add(getpid(), kId, bundle);
    running->add(4301, kId, root / "home/Applications/Velmora");
    running->add(4302, "org.example.other", root / "opt/Other");
    auto location = this->location(bundle);
    const auto others = location->otherRunningCopies();
    ASSERT_EQ(others.size(), 1u);
    EXPECT_EQ(others[0].pid, 4301);
    location->registerRunningCopy();
    ASSERT_EQ(running->registrations().size(), 1u);
    EXPECT_EQ(running->registrations()[0].bundleIdentifier, kId);
    EXPECT_EQ(running->registrations()[0].bundlePath, bundle);

    // Without an identifier there are no other copies and nothing to register.
    auto anonymous = this->location(bundle, std::nullopt);
    EXPECT_TRUE(anonymous->otherRunningCopies().empty());
    anonymous->registerRunningCopy();
    // The one entry is the registration made above by the identified copy; the anonymous one has
    // added nothing.
    EXPECT_EQ(running->registrations().size(), 1u);
    bool done = false;
    // Called directly from the test's thread. With nothing to wait for, the callback runs before
    // the call returns, so a local flag is enough to see it.
    anonymous->quitOtherRunningCopies(3s, [&] { done = true; });
    EXPECT_TRUE(done);  // nothing to wait for: at once
    EXPECT_TRUE(running->quitRequests().empty());
}

// The relaunch ------------------------------------------------------------------------------

TEST(AppLocationRelaunch, TheShellGetsFourArgumentsOrSixWithTheFifthADoubleDash) {
    // The substitution and the quotes would take effect if the path were pasted into the script
    // text, so this name shows that it travels as a separate word.
    const fs::path bundle = "/home/u/Applications/Velmora $(touch /tmp/x) \"q\"";
    // With "sh -c", the words after the script become $0, $1 and so on: the process number is $0
    // and the bundle path $1. Further arguments follow behind the "--", which is left out when
    // there are none.
    const auto plain = AppLocation::relaunchCommand(4242, bundle, {}, 30s);
    ASSERT_EQ(plain.size(), 5u);
    EXPECT_EQ(plain[0], "/bin/sh");
    EXPECT_EQ(plain[1], "-c");
    EXPECT_EQ(plain[3], "4242");
    EXPECT_EQ(plain[4], bundle.string());

    const auto moved = AppLocation::relaunchCommand(4242, bundle, {"--moved-to-applications"}, 30s);
    ASSERT_EQ(moved.size(), 7u);
    EXPECT_EQ(moved[5], "--");
    EXPECT_EQ(moved[6], "--moved-to-applications");
    // The path and the arguments never become part of the script.
    for (const auto& argv : {plain, moved}) {
        EXPECT_EQ(argv[2].find("touch"), std::string::npos);
        EXPECT_EQ(argv[2].find("moved-to"), std::string::npos);
        // The process number also stays out of the script text and is handed over as a word of its
        // own.
        EXPECT_EQ(argv[2].find("4242"), std::string::npos);
    }
}

class RelaunchTest : public ::testing::Test {
protected:
    // The script writes to a temporary name and then renames it, so a test that sees "started"
    // finds the record complete. The old process number reaches the script through the
    // environment. A successful `kill -0` is not proof that a process still runs, because a zombie
    // answers it too, so the script also reads the state field in /proc and counts Z as gone.
    RelaunchTest() {
        fs::create_directories(bundle);
        // The new copy records its arguments, one a line, and whether the old process was still
        // there when it started.
        test_support::writeScript(
            bundle / "velmora",
            "out=\"$(dirname \"$0\")/started\"\n"
            "{ for a in \"$@\"; do echo \"arg:$a\"; done\n"
            "  if kill -0 \"$OLD_PID\" 2>/dev/null && [ \"$(cut -d' ' -f3 /proc/$OLD_PID/stat "
            "2>/dev/null)\" != Z ]; then echo old:running; else echo old:gone; fi\n"
            "} > \"$out.tmp\" && mv \"$out.tmp\" \"$out\"\n");
    }
    void startRelaunch(pid_t old, const std::vector<std::string>& arguments, std::chrono::seconds limit) {
        // Set before the child starts, since a child receives the environment as it is at that
        // moment. It passes through the waiting shell to the new copy.
        setenv("OLD_PID", std::to_string(old).c_str(), 1);
        platform::ChildSpec spec;
        spec.argv = AppLocation::relaunchCommand(old, bundle, arguments, limit);
        spec.input = platform::ChildStream::Null;
        spec.output = platform::ChildStream::Null;
        relauncher = platform::startChild(spec);
    }
    bool started() const { return fs::exists(bundle / "started"); }
    std::string record() const { return test_support::readFile(bundle / "started"); }

    TempDir temp;
    // Spaces and a substitution in the name show that the path survives the shell unchanged in
    // every one of these tests.
    fs::path bundle = temp / "Velmora with spaces $(x)";
    std::unique_ptr<platform::ChildProcess> relauncher;
};

// Lets a test decide when the old process ends: closing the input gives `read` an end of file, the
// shell exits, and `wait` then collects it so that its number no longer answers.
std::unique_ptr<platform::ChildProcess> startWaitingProcess() {
    platform::ChildSpec spec;
    spec.argv = {"sh", "-c", "read line"};  // ends when its input is closed
    spec.output = platform::ChildStream::Null;
    return platform::startChild(spec);
}

TEST_F(RelaunchTest, TheNewCopyStartsWithTheArgumentsOnlyAfterTheOldProcessHasEnded) {
    auto old = startWaitingProcess();
    setenv("OLD_PID", std::to_string(old->pid()).c_str(), 1);
    int quits = 0;
    AppLocation::Setup setup;
    setup.runningBundle = bundle;
    // `relaunch` waits for this process to end, so it must be the child and not the test, which
    // has to stay alive to watch.
    setup.ownPid = old->pid();  // the process being replaced
    setup.quitApplication = [&] { ++quits; };
    AppLocation::create(setup)->relaunch(bundle, {"--moved-to-applications", "two words"});
    // The request to quit is made during the call itself. In the application that is what ends the
    // process the shell is waiting for.
    EXPECT_EQ(quits, 1);

    // Gives a shell that failed to wait enough time to start the new copy and so to fail the next
    // check.
    std::this_thread::sleep_for(700ms);
    EXPECT_FALSE(started());
    old->closeInput();
    old->wait();
    ASSERT_TRUE(test_support::waitUntil([&] { return started(); }));
    // "two words" arrives as one argument, and the old process had ended before the new copy
    // looked for it.
    EXPECT_EQ(record(), "arg:--moved-to-applications\narg:two words\nold:gone\n");
}

TEST_F(RelaunchTest, WithoutArgumentsTheNewCopyGetsNone) {
    auto old = startWaitingProcess();
    startRelaunch(old->pid(), {}, 30s);
    old->closeInput();
    old->wait();
    ASSERT_TRUE(test_support::waitUntil([&] { return started(); }));
    // An empty argument would have left a line reading "arg:", so this also shows that none was
    // passed.
    EXPECT_EQ(record(), "old:gone\n");
}

TEST_F(RelaunchTest, AnOldProcessLeftAsAZombieCountsAsEnded) {
    const pid_t zombie = fork();
    ASSERT_GE(zombie, 0);
    // The child leaves through _exit so that it does not run the test program's own exit handlers.
    if (zombie == 0) _exit(0);
    ASSERT_TRUE(test_support::waitUntil([&] { return test_support::processEnded(zombie); }));
    ASSERT_EQ(kill(zombie, 0), 0);  // not reaped: it still answers

    const auto begin = std::chrono::steady_clock::now();
    startRelaunch(zombie, {"--moved-to-applications"}, 60s);
    ASSERT_TRUE(test_support::waitUntil([&] { return started(); }));
    // The limit given is 60 s, so a start within 30 s means that the zombie was recognised and not
    // that the time ran out.
    EXPECT_LT(std::chrono::steady_clock::now() - begin, 30s);  // not the wait limit
    EXPECT_EQ(record(), "arg:--moved-to-applications\nold:gone\n");
    // Collected only now, because doing so earlier would have removed the zombie the test is
    // about.
    waitpid(zombie, nullptr, 0);
}

TEST_F(RelaunchTest, TheWaitEndsAtItsLimitWhenTheOldProcessKeepsRunning) {
    auto old = startWaitingProcess();
    // The old process keeps its input open until after the check, so the limit of 1 s is the only
    // thing that can let the new copy start.
    startRelaunch(old->pid(), {}, 1s);
    ASSERT_TRUE(test_support::waitUntil([&] { return started(); }));
    EXPECT_EQ(record(), "old:running\n");
    old->closeInput();
    old->wait();
}

// Other running copies, as real processes in the registry -------------------------------------

class OtherCopiesTest : public ::testing::Test {
protected:
    // A copy running `script`, which says "ready" once its trap is set (a SIGTERM before that
    // would end it unhandled).
    std::unique_ptr<platform::ChildProcess> startCopy(const std::string& script) {
        auto child = test_support::startShellWhenReady(script);
        // The process is registered under the same identifier as the location under test but with
        // another process number and folder, so it counts as another copy.
        registry->add(child->pid(), kId, temp / "opt/Velmora");
        return child;
    }
    std::shared_ptr<AppLocation> location() {
        AppLocation::Setup setup;
        setup.runningBundle = temp / "home/Downloads/Velmora";
        setup.ownIdentifier = kId;
        setup.ownPid = getpid();
        setup.runningApplications = registry;
        setup.mainThread = loop.mainThread;
        setup.scheduler = loop.scheduler;
        return AppLocation::create(std::move(setup));
    }
    // Runs the wait; returns how long it took and whether `done` ran on the main thread.
    std::pair<std::chrono::steady_clock::duration, bool> quitOthers(
        std::chrono::seconds timeout, const std::function<void()>& atDone = {}) {
        // Held in a local so that the object lives until the answer has arrived, which may be
        // seconds after the call that started the wait.
        auto location = this->location();
        std::promise<bool> answer;
        auto future = answer.get_future();
        const auto begin = std::chrono::steady_clock::now();
        loop.run([&] {
            location->quitOtherRunningCopies(timeout, [&] {
                // Runs before the promise is fulfilled, so it sees the processes as they are at
                // the moment the wait reports its end.
                if (atDone) atDone();
                answer.set_value(loop.onMainThread());
            });
        });
        const bool onMain = awaitValue(future);
        return {std::chrono::steady_clock::now() - begin, onMain};
    }

    // The loop is declared last and so destroyed first: its thread has ended before the registry
    // and its folder go away.
    TempDir temp;
    std::shared_ptr<platform::InstanceRegistry> registry =
        std::make_shared<platform::InstanceRegistry>(temp / "instances");
    MainLoop loop;
};

// Quits 1 s after it is asked to.
constexpr const char* kQuitsAfterASecond =
    "trap 'sleep 1; exit 0' TERM; echo ready; while :; do sleep 0.1; done";
// An empty trap makes the shell ignore SIGTERM, so only SIGKILL ends this copy. A shell runs a
// trap after its current command has finished, which is why both scripts sleep in steps of 0.1 s
// instead of once for long.
constexpr const char* kIgnoresQuit = "trap '' TERM; echo ready; while :; do sleep 0.1; done";

TEST_F(OtherCopiesTest, TheWaitEndsOnceACopyThatQuitsSlowlyHasExited) {
    auto copy = startCopy(kQuitsAfterASecond);
    const pid_t pid = copy->pid();
    bool endedAtDone = false;
    // The limit of 60 s is longer than the 30 s `awaitValue` allows, so a wait that ran to its
    // limit would fail the test instead of passing late.
    const auto [took, onMain] = quitOthers(60s, [&] { endedAtDone = test_support::processEnded(pid); });
    EXPECT_TRUE(onMain);
    EXPECT_TRUE(endedAtDone);
    // Slightly less than the second the trap sleeps, to leave room for timer differences. A wait
    // that ended on sending the request would be far quicker.
    EXPECT_GE(took, 900ms);
    EXPECT_LT(took, 40s);  // long before the limit
    EXPECT_TRUE(copy->waitFor(20s));
}

TEST_F(OtherCopiesTest, ACopyThatIgnoresTheRequestIsLeftRunningAfterTheLimit) {
    auto slow = startCopy(kQuitsAfterASecond);
    auto stubborn = startCopy(kIgnoresQuit);
    // The slow copy needs about 1 s and fits into the limit of 3 s; the stubborn one uses it up,
    // so the time taken must be close to 3 s.
    const auto [took, onMain] = quitOthers(3s);
    EXPECT_TRUE(onMain);
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 20s);
    EXPECT_TRUE(test_support::processEnded(slow->pid()));
    EXPECT_FALSE(test_support::processEnded(stubborn->pid()));
    // The slow copy has ended but has not been waited for yet. It must no longer count, which
    // leaves the stubborn one.
    EXPECT_EQ(location()->otherRunningCopies().size(), 1u);
    stubborn->signal(SIGKILL);
    stubborn->wait();
}

TEST_F(OtherCopiesTest, CopiesThatHaveAlreadyQuitEndTheWaitAtOnce) {
    auto gone = startCopy("echo ready; sleep 60");
    gone->signal(SIGKILL);
    // Once collected, the process is gone, while the entry that `startCopy` made for it was not
    // removed by the test.
    gone->wait();
    bool done = false;
    // The flag is read after a single task on the loop, with no further waiting, so the callback
    // must have run within the call itself.
    loop.run([&] { location()->quitOtherRunningCopies(3s, [&] { done = true; }); });
    EXPECT_TRUE(done);
}

// The real Trash --------------------------------------------------------------------------------

TEST(QtTrash, MovesItemsIntoTheUsersTrashEvenBeforeTheirDataFolderExistsAndSaysWhatItCouldNotMove) {
    TempDir temp;
    const char* previous = std::getenv("XDG_DATA_HOME");
    // Copied into a string because the pointer from getenv may no longer be valid after the setenv
    // below.
    const std::optional<std::string> saved = previous ? std::optional<std::string>(previous) : std::nullopt;
    setenv("XDG_DATA_HOME", (temp / "data").c_str(), 1);
    makeBundle(temp / "HalcyrineHelper", kId);

    shell::QtTrash trash;
    trash.moveToTrash({temp / "HalcyrineHelper"});  // $XDG_DATA_HOME does not exist yet
    EXPECT_FALSE(fs::exists(temp / "HalcyrineHelper"));
    // The freedesktop layout keeps the item under "files" and a record of the same name under
    // "info"; both must exist for the item to be restorable.
    EXPECT_TRUE(fs::exists(temp / "data/Trash/files/HalcyrineHelper/bundle.json"));
    EXPECT_TRUE(fs::exists(temp / "data/Trash/info/HalcyrineHelper.trashinfo"));

    try {
        trash.moveToTrash({temp / "missing"});
        ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& error) {
        // The message must name the path, so that a user can tell which item was not moved.
        EXPECT_NE(std::string(error.what()).find((temp / "missing").string()), std::string::npos)
            << error.what();
    }

    // With no way to make the home Trash (the data folder's place is taken by a file), nothing
    // moves: not even into a "files" folder under the working folder.
    test_support::writeFile(temp / "not-a-folder", "");
    setenv("XDG_DATA_HOME", (temp / "not-a-folder").c_str(), 1);
    makeBundle(temp / "Velmora", kId);
    EXPECT_THROW(trash.moveToTrash({temp / "Velmora"}), std::runtime_error);
    EXPECT_TRUE(fs::exists(temp / "Velmora" / "bundle.json"));
    EXPECT_FALSE(fs::exists(fs::current_path() / "files" / "Velmora"));

    // The variable belongs to the whole process, so it is put back for the tests that run later,
    // or removed if it was not set before.
    if (saved) {
        setenv("XDG_DATA_HOME", saved->c_str(), 1);
    } else {
        unsetenv("XDG_DATA_HOME");
    }
}

}  // namespace
