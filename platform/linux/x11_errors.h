#pragma once
// Keeps Xlib's process-wide error handling from ending the process over one of our own
// connections: protocol errors on a watched connection are counted instead of printed and fatal,
// and a watched connection that breaks is only marked lost. Errors on every other connection go
// to the handlers installed before. Any thread.

#include <string>

typedef struct _XDisplay Display;

namespace platform {

// The X display a message names: `name`, else $DISPLAY ("" when neither is set).
std::string x11DisplayName(const std::string& name);

class X11ErrorWatch {
public:
    // Starts watching `connection` (opened by the caller, which closes it after the watch ends).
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
