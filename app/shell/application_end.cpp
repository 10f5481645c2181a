#include "app/shell/application_end.h"

#include "app/shell/quit_signals.h"
#include "platform/linux/x11_errors.h"

#include <QGuiApplication>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include <unistd.h>

#include <xcb/xcb.h>

namespace shell {

namespace {

std::function<void()> steps;  // set once on the GUI thread, before other threads exist
std::thread::id guiThread;    // likewise
xcb_connection_t* qtConnection = nullptr;  // likewise; Qt's own, never closed before the end
platform::X11ErrorWatch* qtXlibWatch = nullptr;  // likewise
QtMessageHandler previousMessages = nullptr;
std::atomic<bool> displayWentAway{false};
std::atomic<bool> ending{false};
std::atomic<bool> ended{false};

bool displayGone() {
    return displayWentAway || (qtConnection && xcb_connection_has_error(qtConnection) != 0);
}

// Any thread, also inside Xlib's handler of a broken connection: must return at once.
void onDisplayGone() {
    if (displayWentAway.exchange(true)) return;
    std::printf("The X display went away: ending.\n");
    std::fflush(stdout);
    QuitSignals::requestQuit();
    try {
        std::thread([] {
            std::this_thread::sleep_for(displayGoneCeiling);
            endProcess();
        }).detach();
    } catch (const std::system_error&) {
        // No thread to spare: the GUI thread's end, asked for above, is the only one.
    }
}

// Qt reports a break of its own connection in a message, on the GUI thread, just before it calls
// exit(): the application's own end is taken there instead.
void onQtMessage(QtMsgType type, const QMessageLogContext& context, const QString& text) {
    if (previousMessages) previousMessages(type, context, text);
    if (std::this_thread::get_id() != guiThread || ending || !qtConnection ||
        xcb_connection_has_error(qtConnection) == 0)
        return;
    onDisplayGone();
    endApplication();
}

// Whatever calls exit() once the display has gone (Qt, where it says nothing first; a library's
// handler of a connection not ours) ends here, before the rest of the exit handlers run.
void onExit() {
    if (!displayGone()) return;
    onDisplayGone();
    if (std::this_thread::get_id() == guiThread && !ending) endApplication();
    endProcess();
}

}  // namespace

void endWhenTheDisplayGoes(std::function<void()> quitSteps) {
    steps = std::move(quitSteps);
    guiThread = std::this_thread::get_id();
    if (auto* x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr) {
        qtConnection = x11->connection();
        // Qt's Xlib side shares the connection: kept for the life of the process.
        if (Display* display = x11->display()) qtXlibWatch = new platform::X11ErrorWatch(display);
    }
    previousMessages = qInstallMessageHandler(&onQtMessage);
    // After Qt's own handlers, which Xlib calls exit() after.
    platform::setX11ConnectionLossHandler(&onDisplayGone);
    std::atexit(&onExit);
}

void endApplication() {
    if (!ending.exchange(true) && steps) steps();
    endProcess();
}

void endProcess() {
    if (ended.exchange(true)) {
        for (;;) ::pause();
    }
    const int status = displayGone() ? displayGoneStatus : quitStatus;
    std::fflush(stdout);
    std::fflush(stderr);
    ::_exit(status);
}

}  // namespace shell
