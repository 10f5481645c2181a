/*
 * Hands out display captures that paint flat grey pictures, and throws CaptureError where a test
 * has asked for it. open() passes each capture its size, the capture failure set at that moment
 * and a reference to the shared picture counter. Listing and open failures are used up by one
 * throw, while a capture failure stays with its capture.
 */
#include "platform/fake/fake_screen_capturer.h"

#include <algorithm>
#include <cstring>

namespace platform {

namespace {

class FakeDisplayCapture : public DisplayCapture {
public:
    FakeDisplayCapture(int width, int height, std::optional<std::pair<int, std::string>> failure,
                       std::atomic<int>& captured)
        : width_(width), height_(height), failure_(std::move(failure)), captured_(captured) {}

    FrameStatus capture(I420Frame& out) override {
        // With a limit of 2, frames 0 and 1 succeed and the third call throws. frames_ no longer
        // advances then, so later calls throw as well.
        if (failure_ && frames_ >= failure_->first) throw CaptureError(failure_->second);
        out.resize(width_, height_);
        // Luma runs from 16 to 215 and starts over at 16 with frame 200, so successive pictures
        // differ.
        std::memset(out.y(), 16 + frames_ % 200, static_cast<size_t>(width_) * height_);
        // 128 is neutral chroma. The length covers both quarter-size planes, which relies on V
        // following U directly in memory.
        std::memset(out.u(), 128, static_cast<size_t>(width_) * height_ / 2);
        ++frames_;
        ++captured_;
        return FrameStatus::complete;
    }

private:
    int width_, height_;
    std::optional<std::pair<int, std::string>> failure_;
    // Refers to the capturer's own counter, so the capturer must outlive its captures.
    std::atomic<int>& captured_;
    int frames_ = 0;
};

}  // namespace

FakeScreenCapturer::FakeScreenCapturer(std::vector<DisplayInfo> displays) : displays_(std::move(displays)) {}

std::vector<DisplayInfo> FakeScreenCapturer::displays() {
    std::lock_guard lock(mutex_);
    if (listingFailure_) {
        // Copied out before the reset, which destroys the stored text.
        std::string reason = *listingFailure_;
        listingFailure_.reset();
        throw CaptureError(reason);
    }
    return displays_;
}

std::unique_ptr<DisplayCapture> FakeScreenCapturer::open(const DisplayInfo& display, int outWidth,
                                                         int outHeight) {
    std::lock_guard lock(mutex_);
    // Noted before the failure check, so a refused open is also reported by openedDisplay() and
    // the size getters.
    opened_ = display;
    openedWidth_ = outWidth;
    openedHeight_ = outHeight;
    if (openFailure_) {
        std::string reason = *openFailure_;
        openFailure_.reset();
        throw CaptureError(reason);
    }
    // The capture gets a copy of the failure, so a later failCaptureAfter() doesn't reach captures
    // already open.
    return std::make_unique<FakeDisplayCapture>(outWidth, outHeight, captureFailure_, captured_);
}

void FakeScreenCapturer::failListing(std::string reason) {
    std::lock_guard lock(mutex_);
    listingFailure_ = std::move(reason);
}

void FakeScreenCapturer::failOpen(std::string reason) {
    std::lock_guard lock(mutex_);
    openFailure_ = std::move(reason);
}

void FakeScreenCapturer::failCaptureAfter(int frames, std::string reason) {
    std::lock_guard lock(mutex_);
    captureFailure_ = std::make_pair(frames, std::move(reason));
}

std::optional<DisplayInfo> FakeScreenCapturer::openedDisplay() const {
    std::lock_guard lock(mutex_);
    return opened_;
}

int FakeScreenCapturer::openedWidth() const {
    std::lock_guard lock(mutex_);
    return openedWidth_;
}

int FakeScreenCapturer::openedHeight() const {
    std::lock_guard lock(mutex_);
    return openedHeight_;
}

}  // namespace platform
