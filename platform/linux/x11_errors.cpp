#include "platform/linux/x11_errors.h"

#include <X11/Xlib.h>

#include <algorithm>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace platform {

namespace {

struct Watched {
    Display* connection;
    int errors = 0;
    bool lost = false;
};

std::mutex watchMutex;
std::vector<Watched> watched;  // guarded by watchMutex
XErrorHandler previousHandler = nullptr;
bool installed = false;

Watched* find(Display* connection) {
    auto it = std::find_if(watched.begin(), watched.end(),
                           [&](const Watched& w) { return w.connection == connection; });
    return it == watched.end() ? nullptr : &*it;
}

int onError(Display* connection, XErrorEvent* event) {
    {
        std::lock_guard lock(watchMutex);
        if (Watched* w = find(connection)) {
            ++w->errors;
            return 0;
        }
    }
    return previousHandler ? previousHandler(connection, event) : 0;
}

// Called instead of exiting when a watched connection breaks; Xlib then fails every further
// call on it quickly.
void onConnectionLost(Display* connection, void*) {
    std::lock_guard lock(watchMutex);
    if (Watched* w = find(connection)) w->lost = true;
}

}  // namespace

std::string x11DisplayName(const std::string& name) {
    if (!name.empty()) return name;
    const char* env = std::getenv("DISPLAY");
    return env ? env : "";
}

X11ErrorWatch::X11ErrorWatch(Display* connection) : connection_(connection) {
    std::lock_guard lock(watchMutex);
    if (!installed) {
        previousHandler = XSetErrorHandler(&onError);
        installed = true;
    }
    watched.push_back({connection});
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
