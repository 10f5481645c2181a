#pragma once
// The permissions as an X11 session grants them: any client of the display may read the screen
// and, with the XTEST extension, inject input. Accessibility is granted when the display opens
// and offers XTEST; Screen Recording when the display opens and a 1×1 grab of the root window
// succeeds. Without a reachable X display (a Wayland session without X access, no DISPLAY) both
// read not granted. Nothing can be requested: X has no prompt for either. Main thread only.

#include "platform/permission_probe.h"

#include <string>

namespace platform {

class X11PermissionProbe final : public PermissionProbe {
public:
    // `displayName` empty: the DISPLAY of the process at each probe.
    explicit X11PermissionProbe(std::string displayName = {}) : displayName_(std::move(displayName)) {}

    bool isGranted(Permission permission) override;
    void request(Permission) override {}

private:
    std::string displayName_;
};

}  // namespace platform
