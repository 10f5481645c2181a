#pragma once
// A window manager on a test X display, seen as a client sees it: whether one runs, and how long
// it takes to map a new window. Header-only, for tests and benchmarks (the benchmarks are also
// built without the tests and their support library).

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <chrono>
#include <thread>

namespace test_support {

// Waits until a window manager names its check window on the root window; false after `ceiling`.
inline bool waitForWindowManager(Display* connection, std::chrono::milliseconds ceiling) {
    const Atom check = XInternAtom(connection, "_NET_SUPPORTING_WM_CHECK", False);
    const auto deadline = std::chrono::steady_clock::now() + ceiling;
    for (;;) {
        Atom type = None;
        int format = 0;
        unsigned long count = 0, after = 0;
        unsigned char* data = nullptr;
        const bool found = XGetWindowProperty(connection, DefaultRootWindow(connection), check, 0, 1, False,
                                              XA_WINDOW, &type, &format, &count, &after, &data) == Success &&
                           count == 1;
        if (data) XFree(data);
        if (found) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// How long the window manager takes to map a new window that takes no focus; `ceiling` when it
// has not mapped it by then.
inline std::chrono::milliseconds windowMapTime(Display* connection, std::chrono::milliseconds ceiling) {
    const Window window = XCreateSimpleWindow(connection, DefaultRootWindow(connection), 10, 10, 200, 100, 0, 0, 0);
    XWMHints hints{};
    hints.flags = InputHint;
    hints.input = False;
    XSetWMHints(connection, window, &hints);
    XSelectInput(connection, window, StructureNotifyMask);
    const auto asked = std::chrono::steady_clock::now();
    XMapWindow(connection, window);
    XFlush(connection);
    XEvent event;
    bool mapped = false;
    while (!mapped && std::chrono::steady_clock::now() - asked < ceiling) {
        while (XCheckWindowEvent(connection, window, StructureNotifyMask, &event))
            mapped = mapped || event.type == MapNotify;
        if (!mapped) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    const auto took = std::chrono::steady_clock::now() - asked;
    XDestroyWindow(connection, window);
    XSync(connection, False);
    return std::chrono::duration_cast<std::chrono::milliseconds>(took);
}

}  // namespace test_support
