#pragma once
// Screen capture on X11: XRandR for the displays, one persistent MIT-SHM image per open display
// (plain XGetImage where the server offers no shared memory), the XFixes pointer image drawn in,
// libyuv for scaling and I420. Each open display has its own connection, used only by the thread
// that captures.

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
