#pragma once
// Which application owns a window on X11. Windows are searched top first: the window manager's
// stacking list (EWMH), or the root window's children when no window manager runs. A window's
// process comes from the X-Resource extension, else from _NET_WM_PID; its application id from
// _GTK_APPLICATION_ID or _KDE_NET_WM_DESKTOP_FILE. The frontmost app is the one of
// _NET_ACTIVE_WINDOW, else of the input focus. Each call opens a connection of its own and
// closes it again. Thread-safe.

#include "platform/app_windows.h"

#include <string>

namespace platform {

class X11AppWindows : public AppWindows {
public:
    // displayName: an X display such as ":1"; empty means $DISPLAY.
    explicit X11AppWindows(std::string displayName = {});

    std::optional<AppInfo> appAt(double x, double y) override;
    std::optional<AppInfo> frontmost() override;

private:
    std::string displayName_;
};

}  // namespace platform
