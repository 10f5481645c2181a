#pragma once
// Contract for capturing the computer's displays: list them, then grab one repeatedly as
// scaled I420 pictures with the pointer drawn in. Real implementation: platform::X11ScreenCapturer;
// test double: platform::FakeScreenCapturer.

#include "platform/video_frame.h"

#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// One display (monitor) in the desktop's coordinate space.
struct DisplayInfo {
    uint32_t id = 0;  // stable while the display is connected; what input injection maps to
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
    bool primary = false;  // the main display

    bool operator==(const DisplayInfo&) const = default;
};

// Capture could not start or has stopped working; what() is a sentence for the phone.
class CaptureError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one capture found.
enum class FrameStatus {
    complete,  // the display changed (or this is the first picture): `out` holds it as it is now
    idle,      // nothing changed since the last complete picture: `out` was left as it was
    // The display's size has changed: `out` was left as it was, and no picture comes until the
    // display is listed and opened again.
    displayChanged,
};

// One open display. Used by one capture thread at a time.
class DisplayCapture {
public:
    virtual ~DisplayCapture() = default;
    // Grabs the display as it is now, pointer drawn in, scaled to the size it was opened with,
    // unless nothing has changed since the last complete picture or the display has changed
    // size. Throws CaptureError once capture no longer works (display gone, connection lost).
    virtual FrameStatus capture(I420Frame& out) = 0;
};

// Lists displays and opens one for capture. Thread-safe.
class ScreenCapturer {
public:
    virtual ~ScreenCapturer() = default;
    // The displays now connected; throws CaptureError when the display server cannot be reached.
    virtual std::vector<DisplayInfo> displays() = 0;
    // Opens `display` for capture into outWidth x outHeight pictures (both even).
    virtual std::unique_ptr<DisplayCapture> open(const DisplayInfo& display, int outWidth, int outHeight) = 0;
};

}  // namespace platform
