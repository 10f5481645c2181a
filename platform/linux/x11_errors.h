#pragma once
// Keeps Xlib's process-wide error handling from ending the process over one of our own
// connections: protocol errors on a watched connection are counted instead of printed and fatal,
// and a connection of ours that breaks is only marked lost (and reported to the application, which
// decides how the process ends). Errors on every other connection go to the handlers installed
// before. Any thread.

#include <string>

typedef struct _XDisplay Display;

namespace platform {

// The X display a message names: `name`, else $DISPLAY ("" when neither is set).
std::string x11DisplayName(const std::string& name);

// XOpenDisplay(`name`, else $DISPLAY) for a connection of ours: should it break, even before a
// watch starts or after it ended, no thread of ours calls exit(). Null when it cannot be opened.
Display* openX11Display(const std::string& name);

// Makes `onLost` run, on the thread that noticed, whenever a connection to the X display breaks
// (once for each connection): ours, and any other in the process, whose previous handlers then
// run as before. Installs the process-wide handlers again, over any installed since (a toolkit's
// at its start); call it once that toolkit has connected. `onLost` must return quickly; the
// call that noticed then fails and later calls on that connection fail at once.
void setX11ConnectionLossHandler(void (*onLost)());

class X11ErrorWatch {
public:
    // Starts watching `connection` (opened by the caller, which closes it after the watch ends);
    // from now on it is one of ours, as if openX11Display had opened it.
    explicit X11ErrorWatch(Display* connection);
    ~X11ErrorWatch();
    X11ErrorWatch(const X11ErrorWatch&) = delete;
    X11ErrorWatch& operator=(const X11ErrorWatch&) = delete;

    // Protocol errors seen since the last call; clears the count.
    int takeErrors();
    // Whether the connection to the display server broke.
    bool lost() const;

private:
    Display* connection_;
};

}  // namespace platform
