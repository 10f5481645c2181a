/*
 * Answers displays() and grab() from state that the test sets through the other methods, with one
 * mutex guarding it so that a test can change it while another thread captures. Listing and
 * grabbing fail independently of each other. A failure is thrown before anything is recorded, so a
 * failed grab changes neither the count nor the remembered display.
 */
#pragma once
// Test double for StillCapturer: a configurable list of displays, pictures of a gradient at each
// display's size, and failures on demand. Thread-safe.

#include "platform/screen_still.h"

#include <algorithm>
#include <mutex>
#include <optional>
#include <string>

namespace platform {

class FakeStillCapturer : public StillCapturer {
public:
    explicit FakeStillCapturer(std::vector<DisplayInfo> displays = {{1, 0, 0, 1920, 1080, true}})
        : displays_(std::move(displays)) {}

    std::vector<DisplayInfo> displays() override {
        std::lock_guard lock(mutex_);
        if (listingFailure_) throw CaptureError(*listingFailure_);
        return displays_;
    }

    // The display is drawn as given, without looking it up in the list.
    StillImage grab(const DisplayInfo& display) override {
        std::lock_guard lock(mutex_);
        if (grabFailure_) throw CaptureError(*grabFailure_);
        ++grabs_;
        grabbed_ = display;
        StillImage out;
        // A negative size becomes 0, which gives an empty picture instead of a huge allocation.
        out.width = std::max(display.width, 0);
        out.height = std::max(display.height, 0);
        out.stride = out.width * 4;
        out.pixels.resize(static_cast<size_t>(out.stride) * out.height);
        for (int y = 0; y < out.height; ++y)
            for (int x = 0; x < out.width; ++x) {
                uint8_t* p = out.pixels.data() + static_cast<size_t>(y) * out.stride + x * 4;
                // Rises from 0 in the first column to 255 in the last: at width 1920, column 960
                // gives 960 * 255 / 1919 = 127. The lower bound of 1 avoids dividing by zero for a
                // single column.
                p[0] = static_cast<uint8_t>(x * 255 / std::max(out.width - 1, 1));
                p[1] = static_cast<uint8_t>(y * 255 / std::max(out.height - 1, 1));
                p[2] = 128;
            }
        return out;
    }

    void setDisplays(std::vector<DisplayInfo> displays) {
        std::lock_guard lock(mutex_);
        displays_ = std::move(displays);
    }
    // From now on displays() (or grab()) throws CaptureError with this text; none stops that.
    void failListing(std::optional<std::string> reason) {
        std::lock_guard lock(mutex_);
        listingFailure_ = std::move(reason);
    }
    void failGrab(std::optional<std::string> reason) {
        std::lock_guard lock(mutex_);
        grabFailure_ = std::move(reason);
    }

    int grabs() const {
        std::lock_guard lock(mutex_);
        return grabs_;
    }
    std::optional<DisplayInfo> grabbed() const {
        std::lock_guard lock(mutex_);
        return grabbed_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<DisplayInfo> displays_;
    std::optional<std::string> listingFailure_, grabFailure_;
    int grabs_ = 0;
    // Empty until a grab has succeeded.
    std::optional<DisplayInfo> grabbed_;
};

}  // namespace platform
