#pragma once
// Test double for ScreenCapturer: a configurable list of displays, pictures of a flat grey that
// changes each frame, and failures on demand. Thread-safe.

#include "platform/screen_capture.h"

#include <atomic>
#include <mutex>
#include <optional>

namespace platform {

class FakeScreenCapturer : public ScreenCapturer {
public:
    explicit FakeScreenCapturer(std::vector<DisplayInfo> displays = {{1, 0, 0, 1920, 1080, true}});

    std::vector<DisplayInfo> displays() override;
    std::unique_ptr<DisplayCapture> open(const DisplayInfo& display, int outWidth, int outHeight) override;

    // The next displays() throws CaptureError with this text.
    void failListing(std::string reason);
    // The next open() throws CaptureError with this text.
    void failOpen(std::string reason);
    // Captures of displays opened from now on fail with this text after `frames` good ones.
    void failCaptureAfter(int frames, std::string reason);

    // What the last open() was asked for.
    std::optional<DisplayInfo> openedDisplay() const;
    int openedWidth() const;
    int openedHeight() const;
    // Pictures captured so far, over every open display.
    int capturedFrames() const { return captured_; }

private:
    mutable std::mutex mutex_;
    std::vector<DisplayInfo> displays_;
    std::optional<std::string> listingFailure_, openFailure_;
    std::optional<std::pair<int, std::string>> captureFailure_;
    std::optional<DisplayInfo> opened_;
    int openedWidth_ = 0, openedHeight_ = 0;
    std::atomic<int> captured_{0};
};

}  // namespace platform
