#pragma once
// Still pictures on X11: the monitors through XRandR, the picture through one MIT-SHM grab (a
// plain XGetImage where the server offers no shared memory), each call on a connection of its
// own that it closes again. Thread-safe.

#include "platform/screen_still.h"

#include <string>

namespace platform {

class X11StillCapturer : public StillCapturer {
public:
    // displayName: an X display such as ":1"; empty means $DISPLAY.
    explicit X11StillCapturer(std::string displayName = {});

    std::vector<DisplayInfo> displays() override;
    StillImage grab(const DisplayInfo& display) override;

private:
    std::string displayName_;
};

}  // namespace platform
