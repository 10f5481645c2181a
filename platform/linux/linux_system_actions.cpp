#include "platform/linux/linux_system_actions.h"

#include "platform/child_process.h"
#include "platform/linux/x11_errors.h"
#include "platform/log.h"

#include <X11/Xlib.h>
#include <gio/gdesktopappinfo.h>
#include <gio/gio.h>

#include <signal.h>

#include <cstdlib>
#include <memory>

namespace platform {

namespace {

const Logger& logger() {
    static const Logger log("actions");
    return log;
}

// Starts `program` with `arguments`: standard input from /dev/null, the other two streams
// shared with this process, and, with `ownGroup`, in a process group of its own (so it and
// whatever it starts can be stopped together). Throws SystemActionError when it cannot be started.
std::unique_ptr<ChildProcess> spawn(const std::string& program, const std::vector<std::string>& arguments,
                                    bool ownGroup) {
    ChildSpec spec;
    spec.argv.push_back(program);
    spec.argv.insert(spec.argv.end(), arguments.begin(), arguments.end());
    spec.input = ChildStream::Null;
    spec.output = ChildStream::Inherit;
    spec.discardErrors = false;
    spec.ownProcessGroup = ownGroup;
    try {
        return startChild(spec);
    } catch (const ChildError& error) {
        throw SystemActionError(error.what());
    }
}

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
    for (const std::string_view key : kModelKeyVariables)
        g_app_launch_context_unsetenv(context, std::string(key).c_str());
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
    // Not waited for by the caller; the child's own waiter collects it when it ends.
    spawn(program, arguments, false);
}

ProgramExit LinuxSystemActions::runProgram(const std::filesystem::path& program,
                                           const std::vector<std::string>& arguments,
                                           std::chrono::milliseconds timeout) {
    const auto child = spawn(program.string(), arguments, true);
    if (auto status = child->waitFor(timeout)) return {status->shellCode(), false};
    // Still running: it and everything it started go.
    logger().info("stopped " + program.filename().string() + ": still running after " +
                  std::to_string(timeout.count()) + " ms");
    child->signal(SIGKILL);
    return {child->wait().shellCode(), true};
}

void LinuxSystemActions::showDesktop() {
    Display* connection = openX11Display(displayName_);
    if (!connection)
        throw SystemActionError("Cannot open the X display \"" + x11DisplayName(displayName_) + "\".");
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
        throw SystemActionError("The X display \"" + x11DisplayName(displayName_) +
                                "\" did not take the request to show the desktop.");
}

}  // namespace platform
