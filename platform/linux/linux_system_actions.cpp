#include "platform/linux/linux_system_actions.h"

#include "platform/linux/x11_errors.h"
#include "platform/log.h"
#include "platform/os_error.h"

#include <X11/Xlib.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <optional>
#include <thread>

extern char** environ;

namespace platform {

namespace {

const Logger& logger() {
    static const Logger log("actions");
    return log;
}

std::string describeDisplay(const std::string& name) {
    if (!name.empty()) return name;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}

// Starts `program` with `arguments`: standard input from /dev/null, signals unblocked and at
// their defaults, and, with `ownGroup`, in a process group of its own (so it and whatever it
// starts can be stopped together). Throws SystemActionError when it cannot be started.
pid_t spawn(const std::string& program, const std::vector<std::string>& arguments, bool ownGroup) {
    std::vector<char*> argv;
    argv.push_back(const_cast<char*>(program.c_str()));
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (ownGroup) flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setflags(&attributes, flags);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t defaults;
    sigemptyset(&defaults);
    for (int signal : {SIGPIPE, SIGHUP, SIGINT, SIGQUIT, SIGTERM, SIGCHLD, SIGUSR1, SIGUSR2})
        sigaddset(&defaults, signal);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setpgroup(&attributes, 0);

    pid_t pid = -1;
    const bool searched = program.find('/') == std::string::npos;
    const int result = searched
                           ? posix_spawnp(&pid, program.c_str(), &actions, &attributes, argv.data(), environ)
                           : posix_spawn(&pid, program.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawnattr_destroy(&attributes);
    posix_spawn_file_actions_destroy(&actions);
    if (result != 0) throw SystemActionError(osErrorText(result));
    return pid;
}

// The status a shell would give: the exit status, or 128 + the signal that ended the program.
int statusOf(int waitStatus) {
    if (WIFEXITED(waitStatus)) return WEXITSTATUS(waitStatus);
    if (WIFSIGNALED(waitStatus)) return 128 + WTERMSIG(waitStatus);
    return waitStatus;
}

// Reaps `pid` when it has ended; none while it runs.
std::optional<int> reaped(pid_t pid, int options) {
    for (;;) {
        int waitStatus = 0;
        const pid_t result = waitpid(pid, &waitStatus, options);
        if (result == pid) return statusOf(waitStatus);
        if (result == 0) return std::nullopt;
        if (errno == EINTR) continue;
        throw SystemActionError(osErrorText(errno));
    }
}

// Closes a descriptor when it goes out of scope.
struct ScopedFd {
    int fd = -1;
    ~ScopedFd() {
        if (fd >= 0) close(fd);
    }
};

}  // namespace

LinuxSystemActions::LinuxSystemActions(std::string displayName) : displayName_(std::move(displayName)) {}

bool LinuxSystemActions::launchApplication(const std::string& desktopID) {
    // A desktop id is a file name: anything that could name a path is no id at all.
    if (desktopID.empty() || desktopID.front() == '.' || desktopID.find('/') != std::string::npos ||
        desktopID.find('\0') != std::string::npos)
        return false;
    const std::string id = desktopID.ends_with(".desktop") ? desktopID : desktopID + ".desktop";
    GDesktopAppInfo* info = g_desktop_app_info_new(id.c_str());
    if (!info) return false;
    GAppLaunchContext* context = g_app_launch_context_new();
    if (!displayName_.empty()) g_app_launch_context_setenv(context, "DISPLAY", displayName_.c_str());
    GError* error = nullptr;
    const gboolean launched = g_app_info_launch(G_APP_INFO(info), nullptr, context, &error);
    g_object_unref(context);
    g_object_unref(info);
    if (!launched) {
        std::string message =
            error && error->message ? error->message : "The application could not be started.";
        g_clear_error(&error);
        logger().error("could not open the application " + id + ": " + message);
        throw SystemActionError(message);
    }
    return true;
}

void LinuxSystemActions::startProgram(const std::string& program, const std::vector<std::string>& arguments) {
    const pid_t pid = spawn(program, arguments, false);
    // Not waited for by the caller; a thread of its own collects it when it ends.
    std::thread([pid] {
        int waitStatus = 0;
        while (waitpid(pid, &waitStatus, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

ProgramExit LinuxSystemActions::runProgram(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds timeout) {
    const pid_t pid = spawn(program.string(), arguments, true);
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    // A descriptor that becomes readable when the program ends, where the kernel has them;
    // otherwise the program is looked at every few milliseconds.
    ScopedFd ended{static_cast<int>(syscall(SYS_pidfd_open, pid, 0))};
    for (;;) {
        if (auto status = reaped(pid, WNOHANG)) return {*status, false};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) break;
        if (ended.fd >= 0) {
            pollfd descriptor{ended.fd, POLLIN, 0};
            poll(&descriptor, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000)));
        } else {
            std::this_thread::sleep_for(std::min(left, std::chrono::milliseconds(5)));
        }
    }
    // Still running: it and everything it started go. The program is not reaped yet, so its
    // process group cannot have been reused.
    logger().info("stopped " + program.filename().string() + ": still running after " +
                  std::to_string(timeout.count()) + " ms");
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);  // in case it moved to another group
    return {reaped(pid, 0).value_or(128 + SIGKILL), true};
}

void LinuxSystemActions::showDesktop() {
    Display* connection = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
    if (!connection)
        throw SystemActionError("Cannot open the X display \"" + describeDisplay(displayName_) + "\".");
    bool lost = false;
    {
        X11ErrorWatch watch(connection);
        const Window root = DefaultRootWindow(connection);
        XEvent event{};
        event.xclient.type = ClientMessage;
        event.xclient.window = root;
        event.xclient.message_type = XInternAtom(connection, "_NET_SHOWING_DESKTOP", False);
        event.xclient.format = 32;
        event.xclient.data.l[0] = 1;
        XSendEvent(connection, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XSync(connection, False);
        lost = watch.lost() || watch.takeErrors() > 0;
    }
    XCloseDisplay(connection);
    if (lost)
        throw SystemActionError("The X display \"" + describeDisplay(displayName_) +
                                "\" did not take the request to show the desktop.");
}

}  // namespace platform
