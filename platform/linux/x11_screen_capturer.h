#pragma once
// Screen capture on X11: XRandR for the displays; each open display has its own xcb connection,
// used only by the thread that captures, with one persistent MIT-SHM segment (plain GetImage
// where the server offers no shared memory), XDamage's region to skip a still screen and to grab,
// scale and convert only what changed, the XFixes pointer image drawn in, and libyuv for scaling
// and I420.

#include "platform/screen_capture.h"

#include <string>

namespace platform {

class X11ScreenCapturer : public ScreenCapturer {
public:
    // displayName: an X display such as ":1"; empty means $DISPLAY.
    explicit X11ScreenCapturer(std::string displayName = {});

    std::vector<DisplayInfo> displays() override;
    std::unique_ptr<DisplayCapture> open(const DisplayInfo& display, int outWidth, int outHeight) override;

private:
    std::string displayName_;
};

}  // namespace platform
