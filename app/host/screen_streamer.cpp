#include "app/host/screen_streamer.h"

#include "app/host/annex_b.h"
#include "app/host/captured_display.h"
#include "platform/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace host {

namespace {

const platform::Logger& streamLog() {
    static const platform::Logger logger("stream");
    return logger;
}

}  // namespace

ScreenStreamer::ScreenStreamer(platform::ScreenCapturer& capturer, platform::VideoEncoderFactory& encoders,
                               OnEncodedFrame onEncodedFrame, OnCaptureStopped onCaptureStopped)
    : capturer_(capturer),
      encoders_(encoders),
      onEncodedFrame_(std::move(onEncodedFrame)),
      onCaptureStopped_(std::move(onCaptureStopped)) {}

ScreenStreamer::~ScreenStreamer() {
    stop();
}

std::pair<int, int> ScreenStreamer::encodedSize(int displayWidth, int displayHeight) {
    double longEdge = std::max(displayWidth, displayHeight);
    double scale = longEdge > 0 ? std::min(maxLongEdge / longEdge, 1.0) : 1.0;
    int w = static_cast<int>(std::floor(scale * displayWidth)) & ~1;
    int h = static_cast<int>(std::floor(scale * displayHeight)) & ~1;
    return {w, h};
}

int ScreenStreamer::encoderThreads(int width, int height, unsigned cores) {
    const int macroblocks = ((width + 15) / 16) * ((height + 15) / 16);
    int threads = std::min((macroblocks + kMacroblocksPerSlice - 1) / kMacroblocksPerSlice, 4);
    if (cores > 0) threads = std::min(threads, static_cast<int>(cores));
    return std::max(threads, 1);
}

platform::DisplayInfo ScreenStreamer::pickDisplay(const std::vector<platform::DisplayInfo>& displays) {
    for (const auto& d : displays)
        if (d.primary) return d;
    if (displays.empty()) throw StreamError(1, "No display to capture");
    return displays.front();
}

void ScreenStreamer::start(int fps, int bitrate) {
    if (captureThread_.joinable()) return;
    platform::DisplayInfo display = pickDisplay(capturer_.displays());
    // Published before anything below can fail, so input follows the picture from the start.
    CapturedDisplay::set(display.id);
    auto [w, h] = encodedSize(display.width, display.height);
    if (w < 2 || h < 2) throw StreamError(1, "No display to capture");
    width_ = w;
    height_ = h;

    platform::VideoEncoderSettings settings;
    settings.width = w;
    settings.height = h;
    settings.fps = fps;
    settings.bitrate = bitrate;
    settings.keyframeInterval = 2 * fps;
    settings.threads = encoderThreads(w, h, std::thread::hardware_concurrency());
    std::unique_ptr<platform::VideoEncoder> encoder = encoders_.create(settings);
    std::unique_ptr<platform::DisplayCapture> capture = capturer_.open(display, w, h);

    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        ready_.clear();
        spare_.assign(kPendingPictures + 1, platform::I420Frame{});
    }
    encodeThread_ = std::thread(&ScreenStreamer::encodeLoop, this, std::move(encoder));
    captureThread_ = std::thread(&ScreenStreamer::captureLoop, this, std::move(capture), fps);
    streamLog().info("screen capture started " + std::to_string(w) + "x" + std::to_string(h) + " @" +
                     std::to_string(fps) + "fps");
}

void ScreenStreamer::stop() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    if (captureThread_.joinable()) captureThread_.join();
    CapturedDisplay::clear();
    if (encodeThread_.joinable()) encodeThread_.join();
}

void ScreenStreamer::captureLoop(std::unique_ptr<platform::DisplayCapture> capture, int fps) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps));
    auto due = Clock::now();
    for (;;) {
        platform::I420Frame picture;
        {
            std::unique_lock lock(mutex_);
            if (wake_.wait_until(lock, due, [&] { return stopping_; })) return;
            if (!spare_.empty()) {
                picture = std::move(spare_.back());
                spare_.pop_back();
            }
        }
        platform::FrameStatus status;
        try {
            status = capture->capture(picture);
        } catch (const std::exception& error) {
            // The display is gone or the connection broke: no frame will come again.
            streamLog().error(std::string("capture stopped: ") + error.what());
            CapturedDisplay::clear();
            if (onCaptureStopped_) onCaptureStopped_(error.what());
            return;
        }
        {
            std::lock_guard lock(mutex_);
            // A screen that has not changed since the last picture costs the encoder nothing and
            // the link no bytes: the phone keeps showing that picture.
            if (status != platform::FrameStatus::complete) {
                spare_.push_back(std::move(picture));
            } else {
                if (ready_.size() >= kPendingPictures) {
                    takeOverChanges(picture, ready_.front());
                    spare_.push_back(std::move(ready_.front()));
                    ready_.pop_front();
                }
                ready_.push_back(std::move(picture));
            }
        }
        if (status == platform::FrameStatus::complete) wake_.notify_all();
        // Pace at fps on a fixed grid: a capture that ran into the next slot is followed at once,
        // so one slow grab costs no picture; after a stall longer than a slot the grid starts
        // again from now rather than catching up in a burst.
        due += period;
        auto now = Clock::now();
        if (due + period < now) due = now;
    }
}

void ScreenStreamer::takeOverChanges(platform::I420Frame& picture, const platform::I420Frame& dropped) {
    if (picture.changedSince != 0 && picture.changedSince == dropped.picture && dropped.changedSince != 0) {
        picture.changed.insert(picture.changed.end(), dropped.changed.begin(), dropped.changed.end());
        picture.changedSince = dropped.changedSince;
    } else {
        picture.changedSince = 0;
    }
}

void ScreenStreamer::encodeLoop(std::unique_ptr<platform::VideoEncoder> encoder) {
    int64_t pts = 0;
    for (;;) {
        platform::I420Frame picture;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || !ready_.empty(); });
            if (stopping_) return;
            picture = std::move(ready_.front());
            ready_.pop_front();
        }
        std::optional<platform::EncodedSample> sample = encoder->encode(picture, pts++);
        {
            std::lock_guard lock(mutex_);
            spare_.push_back(std::move(picture));
        }
        if (sample) emit(*sample);
    }
}

void ScreenStreamer::emit(const platform::EncodedSample& sample) {
    if (sample.data.empty()) return;  // nothing encoded: not counted, not sent
    std::vector<uint8_t> accessUnit = annexBAccessUnit(sample);
    int64_t count = ++frameCount_;
    if (count % 60 == 0)
        streamLog().debug("encoded frame #" + std::to_string(count) +
                          " key=" + std::to_string(sample.isKeyframe ? 1 : 0) +
                          " bytes=" + std::to_string(accessUnit.size()));
    if (onEncodedFrame_) onEncodedFrame_(std::move(accessUnit), sample.isKeyframe, width_, height_);
}

}  // namespace host
