#include "platform/linux/x11_errors.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <X11/Xlib.h>
// For the connection's own exit handler, which says whether a connection is one of ours.
#include <X11/Xlibint.h>
#undef min
#undef max

namespace platform {

namespace {

struct Watched {
    Display* connection;
    int errors = 0;
    bool lost = false;
};

std::mutex watchMutex;
std::vector<Watched> watched;  // guarded by watchMutex
XErrorHandler previousHandler = nullptr;      // guarded by watchMutex
XIOErrorHandler previousIOHandler = nullptr;  // guarded by watchMutex
bool installed = false;                       // guarded by watchMutex
std::atomic<void (*)()> lossHandler{nullptr};

Watched* find(Display* connection) {
    auto it = std::find_if(watched.begin(), watched.end(),
                           [&](const Watched& w) { return w.connection == connection; });
    return it == watched.end() ? nullptr : &*it;
}

int onError(Display* connection, XErrorEvent* event) {
    XErrorHandler previous = nullptr;
    {
        std::lock_guard lock(watchMutex);
        if (Watched* w = find(connection)) {
            ++w->errors;
            return 0;
        }
        previous = previousHandler;
    }
    return previous ? previous(connection, event) : 0;
}

// The connection's exit handler, run after the process-wide handler below returned: marks the
// watch instead of exiting. Xlib then fails every further call on the connection quickly.
void onConnectionLost(Display* connection, void*) {
    std::lock_guard lock(watchMutex);
    if (Watched* w = find(connection)) w->lost = true;
}

bool ours(Display* connection) { return connection->exit_handler == &onConnectionLost; }

// Xlib's own handler prints and calls exit() on the thread that noticed, whatever the connection's
// exit handler: on a connection of ours it is never called.
int onIOError(Display* connection) {
    if (void (*onLost)() = lossHandler.load()) onLost();
    if (ours(connection)) return 0;
    XIOErrorHandler previous = nullptr;
    {
        std::lock_guard lock(watchMutex);
        previous = previousIOHandler;
    }
    return previous ? previous(connection) : 0;
}

// With watchMutex held.
void install() {
    const XErrorHandler errors = XSetErrorHandler(&onError);
    if (errors != &onError) previousHandler = errors;
    const XIOErrorHandler ioErrors = XSetIOErrorHandler(&onIOError);
    if (ioErrors != &onIOError) previousIOHandler = ioErrors;
    installed = true;
}

void installOnce() {
    std::lock_guard lock(watchMutex);
    if (!installed) install();
}

}  // namespace

std::string x11DisplayName(const std::string& name) {
    if (!name.empty()) return name;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}

Display* openX11Display(const std::string& name) {
    installOnce();
    Display* connection = XOpenDisplay(name.empty() ? nullptr : name.c_str());
    if (connection) XSetIOErrorExitHandler(connection, &onConnectionLost, nullptr);
    return connection;
}

void setX11ConnectionLossHandler(void (*onLost)()) {
    lossHandler = onLost;
    std::lock_guard lock(watchMutex);
    install();
}

X11ErrorWatch::X11ErrorWatch(Display* connection) : connection_(connection) {
    installOnce();
    {
        std::lock_guard lock(watchMutex);
        watched.push_back({connection});
    }
    XSetIOErrorExitHandler(connection, &onConnectionLost, nullptr);
}

X11ErrorWatch::~X11ErrorWatch() {
    std::lock_guard lock(watchMutex);
    std::erase_if(watched, [&](const Watched& w) { return w.connection == connection_; });
}

int X11ErrorWatch::takeErrors() {
    std::lock_guard lock(watchMutex);
    Watched* w = find(connection_);
    if (!w) return 0;
    int errors = w->errors;
    w->errors = 0;
    return errors;
}

bool X11ErrorWatch::lost() const {
    std::lock_guard lock(watchMutex);
    Watched* w = find(connection_);
    return w && w->lost;
}

}  // namespace platform
