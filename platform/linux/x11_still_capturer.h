#pragma once
// Still pictures on X11: the monitors through XRandR, the picture through an MIT-SHM grab (a
// plain XGetImage where the server offers no shared memory). One connection, opened on first use
// and again after it failed, and one shared segment of the last size grabbed, so a grab does not
// set up either again; a mutex serialises the calls. Nothing of a picture is kept between grabs.

#include "platform/screen_still.h"

#include <memory>
#include <mutex>
#include <string>

namespace platform {

class X11StillCapturer : public StillCapturer {
public:
    // displayName: an X display such as ":1"; empty means $DISPLAY.
    explicit X11StillCapturer(std::string displayName = {});
    ~X11StillCapturer() override;
    X11StillCapturer(const X11StillCapturer&) = delete;
    X11StillCapturer& operator=(const X11StillCapturer&) = delete;

    std::vector<DisplayInfo> displays() override;
    StillImage grab(const DisplayInfo& display) override;

private:
    struct State;
    State& state();  // mutex_ held

    std::string displayName_;
    std::mutex mutex_;
    std::unique_ptr<State> state_;
};

}  // namespace platform
