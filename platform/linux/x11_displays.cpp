/*
 * Asks RandR for the active monitors and, when that yields none with a positive size, falls back
 * to the size Xlib holds for the whole screen, so the list is empty only if that size is not
 * positive either.
 */
#include "platform/linux/x11_displays.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace platform {

std::vector<DisplayInfo> listX11Displays(Display* connection) {
    std::vector<DisplayInfo> result;
    int screen = DefaultScreen(connection);
    Window root = RootWindow(connection, screen);
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    // The monitor requests exist from RandR 1.5 on: a server answering 1.4 takes the fallback
    // below, while 2.0 passes on its major number alone.
    bool haveMonitors = XRRQueryExtension(connection, &eventBase, &errorBase) &&
                        XRRQueryVersion(connection, &major, &minor) &&
                        (major > 1 || (major == 1 && minor >= 5));
    if (haveMonitors) {
        int count = 0;
        XRRMonitorInfo* monitors = XRRGetMonitors(connection, root, True, &count);
        for (int i = 0; monitors && i < count; ++i) {
            const XRRMonitorInfo& m = monitors[i];
            if (m.width <= 0 || m.height <= 0) continue;
            DisplayInfo d;
            // A monitor may have no outputs, and then outputs[0] must not be read: the atom of its
            // name serves as the id.
            d.id = m.noutput > 0 ? static_cast<uint32_t>(m.outputs[0]) : static_cast<uint32_t>(m.name);
            d.x = m.x;
            d.y = m.y;
            d.width = m.width;
            d.height = m.height;
            d.primary = m.primary != 0;
            result.push_back(d);
        }
        if (monitors) XRRFreeMonitors(monitors);
    }
    if (result.empty()) {
        DisplayInfo whole;
        whole.width = DisplayWidth(connection, screen);
        whole.height = DisplayHeight(connection, screen);
        whole.primary = true;
        if (whole.width > 0 && whole.height > 0) result.push_back(whole);
    }
    return result;
}

}  // namespace platform
