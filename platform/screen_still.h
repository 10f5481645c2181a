#pragma once
// Contract for taking one still picture of a display at its full pixel size, without the pointer
// drawn in: the agent's screenshots. Real implementation: platform::X11StillCapturer; test
// double: platform::FakeStillCapturer. Failures throw CaptureError.

#include "platform/screen_capture.h"

#include <cstdint>
#include <vector>

namespace platform {

// A picture in 32-bit pixels, bytes B, G, R and one unused byte each, rows `stride` bytes apart.
struct StillImage {
    int width = 0;
    int height = 0;
    int stride = 0;
    std::vector<uint8_t> pixels;

    const uint8_t* row(int y) const { return pixels.data() + static_cast<size_t>(y) * stride; }
};

// Thread-safe; every call stands alone (nothing is kept open between calls).
class StillCapturer {
public:
    virtual ~StillCapturer() = default;
    // The displays now connected; throws CaptureError when the display server cannot be reached.
    virtual std::vector<DisplayInfo> displays() = 0;
    // The display as it is now, at its full size; throws CaptureError.
    virtual StillImage grab(const DisplayInfo& display) = 0;
};

}  // namespace platform
