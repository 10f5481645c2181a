/*
 * Tells where the running application's folder sits, copies it into an Applications folder, gets
 * other copies to quit, trashes copies under the former name, and starts a chosen copy once this
 * process has ended. The methods work from setup_, whose running folder is normalised once at
 * construction, and reach processes, Trash, login item and clock through the objects it holds.
 * Slow work leaves the calling thread: the copy runs on a thread of its own, the wait for quits is
 * a chain of timers, and both come back through the main thread's queue. Without an own
 * identifier, the steps that look for other copies do nothing.
 */
#include "app/shell/app_location.h"

#include "app/shell/qt_trash.h"
#include "platform/app_bundle.h"
#include "platform/child_process.h"
#include "platform/linux/instance_registry.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/paths.h"

#include <algorithm>
#include <system_error>
#include <thread>

#include <unistd.h>

namespace shell {

namespace fs = std::filesystem;

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("location");
    return logger;
}

// A quit is noticed at the next poll, so the end of a wait can lag the last copy's exit by about
// this long.
constexpr std::chrono::milliseconds kQuitCheckInterval{100};

// The path without "." and ".." parts or a trailing separator.
fs::path standardised(const fs::path& path) {
    auto normal = path.lexically_normal();
    // Normalising "/opt/velmora/" keeps the trailing separator, which leaves an empty filename;
    // taking the parent then gives "/opt/velmora". The root "/" has no relative part and is left
    // as it is.
    if (normal.has_relative_path() && !normal.has_filename()) normal = normal.parent_path();
    return normal;
}

// The path with the symbolic links of its existing part resolved, then standardised.
fs::path resolved(const fs::path& path) {
    // Parts that do not exist yet are allowed, so a destination can be resolved before anything is
    // copied there. When the lookup itself fails, the comparison falls back to the path as
    // written.
    std::error_code error;
    auto real = fs::weakly_canonical(path, error);
    return standardised(error ? path : real);
}

// Copies `source` to `destination` through a hidden sibling that is renamed into place, so that
// a copy cut short never looks like an application. The error's text on failure.
std::optional<std::string> copyBundle(const fs::path& source, const fs::path& destination) {
    // For "velmora" and process 4242 this is ".velmora.copying-4242". Being in the destination's
    // own folder lets the rename put it in place in one step, and the process id keeps two copying
    // processes apart.
    const auto partial = destination.parent_path() /
                         ("." + destination.filename().string() + ".copying-" + std::to_string(getpid()));
    std::error_code ignored;
    // Leftovers under the same name would make the copy below fail on the first file that exists
    // already.
    fs::remove_all(partial, ignored);
    try {
        // Symbolic links are copied as links, not as what they point to. The rename that follows
        // cannot replace a folder with something in it, so an older copy has to be gone from the
        // destination by then.
        fs::copy(source, partial, fs::copy_options::recursive | fs::copy_options::copy_symlinks);
        fs::rename(partial, destination);
        return std::nullopt;
    } catch (const fs::filesystem_error& error) {
        fs::remove_all(partial, ignored);
        return platform::osErrorText(error);
    }
}

std::string errorText(const std::exception& error) {
    // Filesystem errors are system errors too and get the platform's text; other exceptions, such
    // as a MoveError, give their own message.
    if (const auto* system = dynamic_cast<const std::system_error*>(&error))
        return platform::osErrorText(*system);
    return error.what();
}

// One wait for other copies to quit: polled on the main thread until all have quit or the
// deadline has passed.
struct QuitWait {
    // The copies found when the wait began; one started later is not waited for.
    std::vector<platform::RunningApplication> copies;
    host::BootClock::time_point deadline;
    std::function<void()> done;
    std::shared_ptr<platform::RunningApplications> running;
    std::shared_ptr<host::DeadlineScheduler> scheduler;
    std::shared_ptr<host::MainThread> mainThread;
    std::function<host::BootClock::time_point()> now;
    std::unique_ptr<host::ScheduledDeadline> timer;
};

// One poll, which either ends the wait or schedules the next. The deadline is looked at only here:
// with a timeout of 250 ms the polls fall at about 0, 100, 200 and 300 ms, and the wait gives up
// at the last of them.
void checkQuit(const std::shared_ptr<QuitWait>& wait) {
    const bool allQuit = std::all_of(wait->copies.begin(), wait->copies.end(),
                                     [&](const auto& copy) { return wait->running->hasTerminated(copy); });
    if (allQuit || wait->now() >= wait->deadline) {
        if (!allQuit) log().info("another copy of Velmora is still running; starting anyway");
        wait->timer.reset();
        // Moved out first, so the wait no longer holds the callback, or what it captured, while it
        // runs.
        auto done = std::move(wait->done);
        done();
        return;
    }
    // The timer's callback only posts, so the next poll runs on the main thread whichever thread
    // the timer fires on. Its captured pointer keeps the wait alive between polls.
    wait->timer = wait->scheduler->schedule(kQuitCheckInterval, [wait] {
        auto mainThread = wait->mainThread;
        mainThread->post([wait] { checkQuit(wait); });
    });
}

}  // namespace

AppLocation::MoveError AppLocation::MoveError::destinationTaken(const fs::path& destination) {
    return MoveError(Kind::destinationTaken, destination,
                     "Something else named “" + destination.filename().string() + "” is already in " +
                         destination.parent_path().string() +
                         ", and Velmora will not replace an app that is not its own.");
}

AppLocation::MoveError AppLocation::MoveError::alreadyThere() {
    return MoveError(Kind::alreadyThere, std::nullopt, "Velmora is already in Applications.");
}

AppLocation::Roots AppLocation::Roots::forThisUser() {
    Roots roots;
    if (const auto home = platform::homeFolder(); !home.empty())
        roots.userApplications = home / "Applications";
    return roots;
}

std::shared_ptr<AppLocation> AppLocation::create(Setup setup) {
    return std::shared_ptr<AppLocation>(new AppLocation(std::move(setup)));
}

AppLocation::AppLocation(Setup setup) : setup_(std::move(setup)) {
    // This does not resolve symbolic links: placement() judges the path as written, while the
    // comparisons for moves and quits resolve both sides.
    setup_.runningBundle = standardised(setup_.runningBundle);
}

AppLocation::Setup AppLocation::setupForThisProcess(std::vector<std::string> launchArguments,
                                                    std::shared_ptr<platform::LoginItemManager> loginItem,
                                                    std::shared_ptr<host::MainThread> mainThread,
                                                    std::shared_ptr<host::DeadlineScheduler> scheduler,
                                                    std::function<void()> quitApplication) {
    Setup setup;
    setup.runningBundle = platform::runningExecutableFolder().value_or(fs::path());
    // Stays unset when the folder or its identifier is unknown. Then anything already at the
    // move's destination counts as someone else's.
    if (!setup.runningBundle.empty()) setup.ownIdentifier = platform::bundleIdentifierAt(setup.runningBundle);
    setup.ownPid = getpid();
    setup.roots = Roots::forThisUser();
    setup.launchArguments = std::move(launchArguments);
    setup.runningApplications = std::make_shared<platform::InstanceRegistry>();
    setup.trash = std::make_shared<QtTrash>();
    setup.loginItem = std::move(loginItem);
    setup.mainThread = std::move(mainThread);
    setup.scheduler = std::move(scheduler);
    setup.quitApplication = std::move(quitApplication);
    return setup;
}

AppLocation::Placement AppLocation::placement() const {
    const std::string path = setup_.runningBundle.string();
    const auto& roots = setup_.roots;
    // An empty marker has to be skipped, because a search for an empty string succeeds in every
    // path.
    if (!roots.translocationMarker.empty() && path.find(roots.translocationMarker) != std::string::npos) {
        return Placement::translocated;
    }
    for (const auto& prefix : roots.diskImagePrefixes) {
        // Compares plain text, not path parts: a prefix "/mnt" would also match "/mnt2/velmora",
        // while "/mnt/" would not. An empty prefix would match everything.
        if (!prefix.empty() && path.starts_with(prefix)) return Placement::diskImage;
    }
    const auto parent = setup_.runningBundle.parent_path();
    const auto isParent = [&](const fs::path& folder) {
        // Only a direct child counts: with "/opt" as the folder, "/opt/velmora" is in it and
        // "/opt/tools/velmora" is not.
        return !folder.empty() && parent == standardised(folder);
    };
    if (isParent(roots.systemApplications) || isParent(roots.userApplications))
        return Placement::applicationsFolder;
    return Placement::elsewhere;
}

std::string AppLocation::placementDescription() const {
    switch (placement()) {
        case Placement::applicationsFolder:
            return "the Applications folder";
        case Placement::diskImage:
            return "the disk image it was downloaded in";
        case Placement::translocated:
            return "a temporary location the system assigned to the download";
        case Placement::elsewhere:
            break;
    }
    return setup_.runningBundle.parent_path().string();
}

std::optional<std::string> AppLocation::bundleIdentifier(const fs::path& bundle) {
    return platform::bundleIdentifierAt(bundle);
}

fs::path AppLocation::applicationsTarget() const {
    const auto& system = setup_.roots.systemApplications;
    std::error_code error;
    // The system folder is used only if it exists and this user may write to it; it is never
    // created. Otherwise the user's own folder is taken.
    if (!system.empty() && fs::is_directory(system, error) && ::access(system.c_str(), W_OK) == 0)
        return system;
    const auto& user = setup_.roots.userApplications;
    if (user.empty()) {
        throw fs::filesystem_error("no home folder",
                                   std::make_error_code(std::errc::no_such_file_or_directory));
    }
    // Creates missing parents as well and accepts a folder that exists. A failure throws, which
    // moveToApplications() turns into its failure text.
    fs::create_directories(user);
    return user;
}

void AppLocation::moveToApplications(MoveDone done) {
    // Failures are posted, not called directly, so the caller hears of them after this method has
    // returned. The callback is copied here, which leaves the original for the copying thread.
    const auto fail = [&](std::string text) {
        setup_.mainThread->post([done, text = std::move(text)] { done(std::nullopt, text); });
    };
    // Without its manifest the executable's folder is not an application of its own (it may be
    // /usr/bin): copying it would copy whatever else lives there.
    if (!platform::readBundleManifest(setup_.runningBundle)) {
        return fail("Velmora is not running from an app folder of its own, so there is nothing to copy.");
    }
    fs::path destination;
    try {
        destination = applicationsTarget() / setup_.runningBundle.filename();
        // Both sides are resolved, so an entry in Applications that links to the running folder
        // also counts as already there, rather than being trashed as an older copy.
        if (resolved(destination) == resolved(setup_.runningBundle)) throw MoveError::alreadyThere();
        std::error_code error;
        // Looks at the entry itself without following it, so a dangling link still counts as
        // something in the way. A status that cannot be read is not "not found" either and goes
        // through the identifier check.
        if (fs::symlink_status(destination, error).type() != fs::file_type::not_found) {
            const auto theirs = bundleIdentifier(destination);
            // An identifier missing on either side counts as a mismatch: only a folder proven to
            // be this application is moved away.
            if (!setup_.ownIdentifier || !theirs || *theirs != *setup_.ownIdentifier) {
                throw MoveError::destinationTaken(destination);
            }
            // An older copy of this application: it is asked to quit (not waited for) and goes
            // to the Trash, where it stays even when the copy below fails.
            quitOtherInstances(destination);
            setup_.trash->moveToTrash({destination});
        }
    } catch (const std::exception& error) {
        return fail(errorText(error));
    }
    // The copy may take a while: off the main thread, which hears of the end.
    std::thread([source = setup_.runningBundle, destination, mainThread = setup_.mainThread,
                 done = std::move(done)]() mutable {
        // The thread works on its own copies of the paths, the queue and the callback, so it does
        // not need this object to outlive the copy.
        auto error = copyBundle(source, destination);
        mainThread->post([destination, error = std::move(error), done = std::move(done)] {
            if (error) {
                done(std::nullopt, *error);
            } else {
                log().info("copied Velmora to " + destination.string());
                done(destination, std::nullopt);
            }
        });
    }).detach();
}

void AppLocation::quitOtherInstances(const fs::path& bundle) {
    if (!setup_.ownIdentifier) return;
    const auto target = resolved(bundle);
    for (const auto& copy : setup_.runningApplications->running(*setup_.ownIdentifier)) {
        // A copy whose folder is unknown is left alone, since it cannot be matched to the folder
        // given.
        if (copy.pid == setup_.ownPid || !copy.bundlePath) continue;
        if (resolved(*copy.bundlePath) == target) setup_.runningApplications->requestQuit(copy);
    }
}

std::vector<platform::RunningApplication> AppLocation::otherRunningCopies() const {
    if (!setup_.ownIdentifier) return {};
    auto copies = setup_.runningApplications->running(*setup_.ownIdentifier);
    // Unlike quitOtherInstances(), this takes copies from any folder, including those whose folder
    // is unknown.
    std::erase_if(copies, [&](const auto& copy) { return copy.pid == setup_.ownPid; });
    return copies;
}

void AppLocation::quitOtherRunningCopies(std::chrono::nanoseconds timeout, std::function<void()> done) {
    auto copies = otherRunningCopies();
    // With nothing to wait for, the callback runs before this method returns. The first poll below
    // may do the same, so callers must be ready for it at once.
    if (copies.empty()) return done();
    for (const auto& copy : copies) {
        log().info("asking the copy of Velmora with process id " + std::to_string(copy.pid) + " to quit");
        setup_.runningApplications->requestQuit(copy);
    }
    // Holds everything the later polls need, so they go on without this object.
    auto wait = std::make_shared<QuitWait>();
    wait->copies = std::move(copies);
    wait->deadline = setup_.now() + timeout;
    wait->done = std::move(done);
    wait->running = setup_.runningApplications;
    wait->scheduler = setup_.scheduler;
    wait->mainThread = setup_.mainThread;
    wait->now = setup_.now;
    checkQuit(wait);
}

void AppLocation::registerRunningCopy() {
    if (!setup_.ownIdentifier) return;
    // A failure is only logged and this copy runs on, though later copies may then not find it to
    // ask it to quit.
    try {
        setup_.runningApplications->registerCurrentProcess(*setup_.ownIdentifier, setup_.runningBundle);
    } catch (const std::exception& error) {
        log().error("could not record this running copy for later copies: " + errorText(error));
    }
}

std::vector<fs::path> AppLocation::legacyCopies() const {
    // A process running from a folder with the former name reports none, so it cannot lead to its
    // own folder being trashed.
    if (!setup_.ownIdentifier || setup_.runningBundle.filename() == formerBundleName) return {};
    std::vector<fs::path> found;
    for (const auto& folder : {setup_.roots.systemApplications, setup_.roots.userApplications}) {
        if (folder.empty()) continue;
        auto candidate = folder / formerBundleName;
        // The former name may be a link to the folder this process runs from, which must stay.
        if (resolved(candidate) == resolved(setup_.runningBundle)) continue;
        // The own identifier is known to be set here, so a folder that is absent or has no
        // identifier does not match.
        if (bundleIdentifier(candidate) == setup_.ownIdentifier) found.push_back(std::move(candidate));
    }
    return found;
}

void AppLocation::trashLegacyCopies(std::function<void(std::optional<std::string>)> done) {
    // Moves the callback away, so it can be used once; every path below returns right after it. No
    // text means success or nothing to trash.
    const auto finish = [&](std::optional<std::string> text) {
        setup_.mainThread->post([done = std::move(done), text = std::move(text)] { done(text); });
    };
    const auto copies = legacyCopies();
    if (copies.empty()) return finish(std::nullopt);
    for (const auto& copy : copies) quitOtherInstances(copy);
    try {
        setup_.trash->moveToTrash(copies);
    } catch (const std::exception& error) {
        return finish(errorText(error));
    }
    // An item that waits for approval is left to the user.
    if (setup_.loginItem && setup_.loginItem->status() == platform::LoginItemStatus::enabled) {
        try {
            setup_.loginItem->reRegister();
        } catch (const std::exception& error) {
            // The old copies are in the Trash by now; this text concerns the login item alone.
            return finish(error.what());
        }
    }
    finish(std::nullopt);
}

void AppLocation::adoptLoginItemAfterMove() {
    const auto& arguments = setup_.launchArguments;
    // Only a start that carries the marker of a move renews the item; an ordinary start leaves it
    // as it is.
    if (std::find(arguments.begin(), arguments.end(), movedMarkerArgument) == arguments.end()) return;
    if (!setup_.loginItem) return;
    const auto status = setup_.loginItem->status();
    // An item waiting for approval is renewed here too, unlike in trashLegacyCopies(); one in any
    // other state is not registered on the user's behalf.
    if (status != platform::LoginItemStatus::enabled && status != platform::LoginItemStatus::requiresApproval)
        return;
    try {
        setup_.loginItem->reRegister();
    } catch (const std::exception& error) {
        log().info(std::string("could not renew the login item after the move: ") + error.what());
    }
}

std::vector<std::string> AppLocation::relaunchCommand(pid_t pid, const fs::path& bundle,
                                                      const std::vector<std::string>& arguments,
                                                      std::chrono::seconds waitLimit) {
    // Waits while the process runs, probing every 0.2 s, at most `waitLimit`; a zombie (state Z
    // in /proc/<pid>/stat, after the last ")") has ended even though it still answers signal 0.
    const long long probes = std::max<long long>(0, waitLimit.count()) * 5;
    // A limit of 10 s gives 50 probes, and 0 gives none, so the start follows at once. From "4242
    // (my app) Z 1", cutting through the last ") " leaves "Z 1", and cutting from the first space
    // leaves "Z", which ends the loop. Running out of probes also falls through to the start, even
    // if the old process still runs.
    const std::string wait = "n=0; while [ \"$n\" -lt " + std::to_string(probes) +
                             " ] && /bin/kill -0 \"$0\" 2>/dev/null; do "
                             "s=$(/bin/cat /proc/\"$0\"/stat 2>/dev/null); s=${s##*\") \"}; "
                             "[ \"${s%% *}\" = Z ] && break; /bin/sleep 0.2; n=$((n + 1)); done; ";
    const std::string executable(platform::kBundleExecutableName);
    std::vector<std::string> argv{"/bin/sh", "-c"};
    if (arguments.empty()) {
        // The shell takes the words after the script as $0, $1 and so on: here the process id and
        // the folder. Neither is pasted into the script text, so spaces and quotes in the path do
        // no harm.
        argv.push_back(wait + "exec /usr/bin/setsid \"$1/" + executable + "\"");
    } else {
        // With 4242, /opt/velmora, -- and --pair, $0 is 4242 and $1 the folder; "shift 2" drops
        // the folder and the "--", leaving --pair for the new process. The folder is saved in p
        // first because the shift discards it.
        argv.push_back(wait + "p=\"$1\"; shift 2; exec /usr/bin/setsid \"$p/" + executable + "\" \"$@\"");
    }
    argv.push_back(std::to_string(pid));
    argv.push_back(bundle.string());
    if (!arguments.empty()) {
        argv.emplace_back("--");
        argv.insert(argv.end(), arguments.begin(), arguments.end());
    }
    return argv;
}

void AppLocation::relaunch(const fs::path& bundle, const std::vector<std::string>& arguments) {
    platform::ChildSpec spec;
    // The child is started while this process still runs and waits for this very process id to
    // end.
    spec.argv = relaunchCommand(setup_.ownPid, bundle, arguments, setup_.relaunchWaitLimit);
    spec.input = platform::ChildStream::Null;
    spec.output = platform::ChildStream::Null;
    // Its own group: a signal to this process's group (Ctrl-C in a terminal) spares the waiter.
    spec.ownProcessGroup = true;
    // It ends in this application again, which may take its model API key from the environment.
    spec.keepsModelKeys = true;
    platform::startChild(spec);  // dropping the handle leaves the child running
    log().info("relaunching from " + bundle.string());
    // Comes last: if starting the child throws, this process is not asked to quit and the user
    // keeps a running application. Without a quit callback, the new copy starts beside this one
    // once the wait limit is used up.
    if (setup_.quitApplication) setup_.quitApplication();
}

}  // namespace shell
