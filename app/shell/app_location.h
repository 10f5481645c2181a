#pragma once
// Keeps one copy of the application running, from the right folder: where the running bundle
// sits and how to say so, copying it into an Applications folder (replacing an older copy of
// its own, never a foreign application), the other running copies and the request that they
// quit, the copies left under the former bundle name, the login item after a move, and the
// relaunch through a small shell script that waits for this process to end.
//
// The bundle is the folder holding the executable "velmora", the agent library and
// "bundle.json" (platform/app_bundle.h). The Applications folders are "/opt" and
// "~/Applications"; a bundle under "/media/" or "/run/media/" runs from a mounted disk, one inside
// a mounted AppImage ("/tmp/.mount_...") from a temporary location. Linux sets no download
// quarantine mark, so a copy needs no clearing.
//
// Main thread only: every operation is called on the main thread, and every completion runs on
// it (through the MainThread given at creation). No operation blocks the main thread for long:
// copying runs on a worker thread, and waiting for other copies to quit polls with timers.

#include "app/host/deadline_scheduler.h"
#include "app/host/main_thread.h"
#include "platform/login_item.h"
#include "platform/running_applications.h"
#include "platform/trash.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>

namespace shell {

class AppLocation final {
public:
    // Where the running bundle sits.
    enum class Placement { applicationsFolder = 0, diskImage = 1, translocated = 2, elsewhere = 3 };

    // Why the move did not happen; what() is the description shown to the user.
    class MoveError : public std::runtime_error {
    public:
        enum class Kind { destinationTaken, alreadyThere };
        // "Something else named “{name}” is already in {folder}, and Velmora will not replace an
        // app that is not its own."
        static MoveError destinationTaken(const std::filesystem::path& destination);
        // "Velmora is already in Applications."
        static MoveError alreadyThere();

        Kind kind() const { return kind_; }
        // The destination that is taken; none for alreadyThere.
        const std::optional<std::filesystem::path>& destination() const { return destination_; }
        std::string description() const { return what(); }

    private:
        MoveError(Kind kind, std::optional<std::filesystem::path> destination, const std::string& text)
            : std::runtime_error(text), kind_(kind), destination_(std::move(destination)) {}
        Kind kind_;
        std::optional<std::filesystem::path> destination_;
    };

    // The folders the placement and the moves look at; parameters so that tests run over
    // temporary roots.
    struct Roots {
        std::filesystem::path systemApplications = "/opt";
        // "~/Applications" (created by a move when "/opt" is not writable).
        std::filesystem::path userApplications;
        // A bundle whose path starts with one of these runs from a mounted disk image.
        std::vector<std::string> diskImagePrefixes{"/media/", "/run/media/"};
        // A bundle whose path contains this runs from a mounted AppImage.
        std::string translocationMarker = "/tmp/.mount_";

        // The real folders of this user ("~" from platform::homeFolder()).
        static Roots forThisUser();
    };

    struct Setup {
        // The running bundle, links resolved.
        std::filesystem::path runningBundle;
        // The running bundle's own identifier; none when it has no manifest.
        std::optional<std::string> ownIdentifier;
        pid_t ownPid = 0;
        Roots roots;
        // The arguments this process was launched with (without the program's name).
        std::vector<std::string> launchArguments;
        std::shared_ptr<platform::RunningApplications> runningApplications;
        std::shared_ptr<platform::Trash> trash;
        std::shared_ptr<platform::LoginItemManager> loginItem;
        std::shared_ptr<host::MainThread> mainThread;
        // Timers for the checks while other copies quit; the clock those checks read.
        std::shared_ptr<host::DeadlineScheduler> scheduler;
        std::function<host::BootClock::time_point()> now = host::BootClock::now;
        // Ends the application (the tray passes QApplication::quit).
        std::function<void()> quitApplication;
        // How long the relaunch script waits for this process to end before it starts the new one.
        std::chrono::seconds relaunchWaitLimit{30};
    };

    // The former bundle name, whose copies are legacy copies.
    static constexpr std::string_view formerBundleName = "HalcyrineHelper";
    // The launch argument the relaunch after a move hands to the new copy.
    static constexpr std::string_view movedMarkerArgument = "--moved-to-applications";

    static std::shared_ptr<AppLocation> create(Setup setup);
    // This process's bundle (/proc/self/exe) and identifier (its bundle.json), this user's
    // folders, the registry of running copies and the desktop's Trash.
    static Setup setupForThisProcess(std::vector<std::string> launchArguments,
                                     std::shared_ptr<platform::LoginItemManager> loginItem,
                                     std::shared_ptr<host::MainThread> mainThread,
                                     std::shared_ptr<host::DeadlineScheduler> scheduler,
                                     std::function<void()> quitApplication);

    // Where the running bundle sits, and how the welcome page says so: "the Applications
    // folder", "the disk image it was downloaded in", "a temporary location the system assigned to
    // the download", or the path of the folder holding the bundle.
    Placement placement() const;
    std::string placementDescription() const;

    // The identifier in the manifest of the bundle at `bundle`; none when it has none.
    static std::optional<std::string> bundleIdentifier(const std::filesystem::path& bundle);

    // Copies the running bundle into "/opt" when it is writable, else into "~/Applications"
    // (created when missing), replacing an older copy of this application there (asked to quit
    // and moved to the Trash first) but never anything else. Exactly one of the two arguments
    // of `done` is set: the new copy's bundle, or the description of the failure (a MoveError's
    // text, or the file system's or the Trash's). `done` runs later, on the main thread. The
    // running bundle is never changed.
    using MoveDone = std::function<void(std::optional<std::filesystem::path> destination,
                                        std::optional<std::string> errorText)>;
    void moveToApplications(MoveDone done);

    // The other running copies of this application (none when the bundle has no identifier).
    std::vector<platform::RunningApplication> otherRunningCopies() const;
    // Asks every other running copy to quit (never forcing), then checks every 0.1 s until all
    // have quit or `timeout` has passed, and calls `done` on the main thread. `done` runs before
    // this returns when there is nothing to wait for.
    void quitOtherRunningCopies(std::chrono::nanoseconds timeout, std::function<void()> done);
    // Makes this process known to later copies as a running copy. Start-up calls it once, after
    // it has read otherRunningCopies(): two copies starting at the same moment then both keep
    // running rather than both quitting. Nothing happens without an identifier; a failure is
    // logged.
    void registerRunningCopy();

    // Copies of this application under the former bundle name in the two Applications folders.
    std::vector<std::filesystem::path> legacyCopies() const;
    // Asks the legacy copies that run to quit, moves the copies to the Trash, then re-registers
    // the login item when it is on. `done` runs later on the main thread, with none on success
    // or the description of the failure.
    void trashLegacyCopies(std::function<void(std::optional<std::string> errorText)> done);

    // After a relaunch from the new place ("--moved-to-applications" among the launch
    // arguments): re-registers the login item when it is on or awaiting approval, so that it
    // starts the new copy. Failures are dropped.
    void adoptLoginItemAfterMove();

    // Starts "/bin/sh" with relaunchCommand() for this process and then ends the application.
    // Throws platform::ChildError when the shell cannot be started; the application then keeps
    // running.
    void relaunch(const std::filesystem::path& bundle, const std::vector<std::string>& arguments);
    // The relaunch's argument vector: "/bin/sh", "-c", the script, `pid`, the bundle's path,
    // then "--" and `arguments` when there are any. The script waits while `pid` runs (a zombie
    // counts as gone), at most `waitLimit`, then starts the bundle's executable with the
    // arguments in a session of its own. The path and the arguments reach the shell only as
    // positional parameters.
    static std::vector<std::string> relaunchCommand(pid_t pid, const std::filesystem::path& bundle,
                                                    const std::vector<std::string>& arguments,
                                                    std::chrono::seconds waitLimit);

    const std::filesystem::path& runningBundle() const { return setup_.runningBundle; }

private:
    explicit AppLocation(Setup setup);

    // Asks the copies of this application running from `bundle` to quit; never waits.
    void quitOtherInstances(const std::filesystem::path& bundle);
    std::filesystem::path applicationsTarget() const;

    Setup setup_;
};

}  // namespace shell
