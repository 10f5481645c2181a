#include "platform/linux/x11_permission_probe.h"

#include "platform/linux/x11_errors.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace platform {

namespace {

bool hasXTest(Display* connection) {
    int opcode = 0;
    int event = 0;
    int error = 0;
    return XQueryExtension(connection, "XTEST", &opcode, &event, &error) == True;
}

bool canGrabRoot(Display* connection) {
    X11ErrorWatch watch(connection);
    XImage* image = XGetImage(connection, DefaultRootWindow(connection), 0, 0, 1, 1, AllPlanes, ZPixmap);
    const bool grabbed = image != nullptr;
    if (image) XDestroyImage(image);
    XSync(connection, False);
    return grabbed && watch.takeErrors() == 0 && !watch.lost();
}

}  // namespace

bool X11PermissionProbe::isGranted(Permission permission) {
    // A connection of its own for each probe: a display that went away, or one that came up
    // since, is seen at the next probe.
    Display* connection = openX11Display(displayName_);
    if (!connection) return false;
    const bool granted =
        permission == Permission::accessibility ? hasXTest(connection) : canGrabRoot(connection);
    XCloseDisplay(connection);
    return granted;
}

}  // namespace platform
