#include "app/host/screen_streamer.h"

#include "app/host/annex_b.h"
#include "app/host/captured_display.h"
#include "platform/log.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <optional>
#include <utility>

namespace host {

namespace {

const platform::Logger& streamLog() {
    static const platform::Logger logger("stream");
    return logger;
}

int64_t steadyMilliseconds() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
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

ScreenStreamer::Opened ScreenStreamer::open() {
    platform::DisplayInfo display = pickDisplay(capturer_.displays());
    // Published before anything below can fail, so input follows the picture from the start.
    CapturedDisplay::set(display.id);
    auto [w, h] = encodedSize(display.width, display.height);
    if (w < 2 || h < 2) throw StreamError(1, "No display to capture");

    platform::VideoEncoderSettings settings;
    settings.width = w;
    settings.height = h;
    settings.fps = fps_;
    // Opened at the stream's full rate (so the rate-control buffer is sized for it), then told
    // the rate asked for now by the encoding thread.
    settings.bitrate = fullBitrate_;
    settings.keyframeInterval = 2 * fps_;
    settings.threads = encoderThreads(w, h, std::thread::hardware_concurrency());
    Opened opened;
    opened.encoder = encoders_.create(settings);
    opened.capture = capturer_.open(display, w, h);
    opened.width = w;
    opened.height = h;
    return opened;
}

void ScreenStreamer::start(int fps, int bitrate) {
    if (captureThread_.joinable()) return;
    fps_ = fps;
    fullBitrate_ = bitrate;
    bitrate_ = bitrate;
    Opened opened = open();
    width_ = opened.width;
    height_ = opened.height;
    {
        std::lock_guard lock(mutex_);
        stopping_ = false;
        ready_.clear();
        spare_.assign(kPendingPictures + 1, platform::I420Frame{});
        reopened_ = {};
        keyframeWanted_ = false;
    }
    encodeThread_ =
        std::thread(&ScreenStreamer::encodeLoop, this, std::move(opened.encoder), opened.width, opened.height);
    captureThread_ = std::thread(&ScreenStreamer::captureLoop, this, std::move(opened.capture));
    streamLog().info("screen capture started " + std::to_string(opened.width) + "x" +
                     std::to_string(opened.height) + " @" + std::to_string(fps) + "fps");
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

void ScreenStreamer::setBitrate(int bitsPerSecond) {
    bitrate_ = bitsPerSecond;
}

void ScreenStreamer::requestKeyframe() {
    {
        std::lock_guard lock(mutex_);
        keyframeWanted_ = true;
    }
    wake_.notify_all();
}

void ScreenStreamer::captureLoop(std::unique_ptr<platform::DisplayCapture> capture) {
    using Clock = std::chrono::steady_clock;
    const auto period = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(1.0 / fps_));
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
        picture.takenAt = steadyMilliseconds();
        platform::FrameStatus status;
        Opened reopened;
        try {
            status = capture->capture(picture);
            if (status == platform::FrameStatus::displayChanged) {
                reopened = open();
                capture = std::move(reopened.capture);
                streamLog().info("display changed size: capture goes on at " + std::to_string(reopened.width) +
                                 "x" + std::to_string(reopened.height));
            }
        } catch (const std::exception& error) {
            // The display is gone or the connection broke: no frame will come again.
            streamLog().error(std::string("capture stopped: ") + error.what());
            CapturedDisplay::clear();
            if (onCaptureStopped_) onCaptureStopped_(error.what());
            return;
        }
        {
            std::lock_guard lock(mutex_);
            if (status == platform::FrameStatus::displayChanged) {
                // The pictures waiting are of the old size; the encoder of the new one goes first.
                for (platform::I420Frame& waiting : ready_) spare_.push_back(std::move(waiting));
                ready_.clear();
                reopened_ = std::move(reopened);
            }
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
        if (status != platform::FrameStatus::idle) wake_.notify_all();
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

void ScreenStreamer::encodeLoop(std::unique_ptr<platform::VideoEncoder> encoder, int width, int height) {
    using Clock = std::chrono::steady_clock;
    const int64_t startedAt = steadyMilliseconds();
    // Whether and when the picture encoded last is refined unless another comes first.
    bool refining = false;
    Clock::time_point refineAt{};
    for (;;) {
        platform::I420Frame picture;
        bool refine = false, keyframe = false;
        {
            std::unique_lock lock(mutex_);
            auto work = [&] {
                return stopping_ || !ready_.empty() || reopened_.encoder || (keyframeWanted_ && !refining);
            };
            if (refining)
                wake_.wait_until(lock, refineAt, work);
            else
                wake_.wait(lock, work);
            if (stopping_) return;
            if (reopened_.encoder) {
                // A new encoder starts with a key frame of the new size.
                encoder = std::move(reopened_.encoder);
                width = width_ = reopened_.width;
                height = height_ = reopened_.height;
                reopened_ = {};
                refining = false;
                keyframeWanted_ = false;
                continue;
            }
            if (!ready_.empty()) {
                picture = std::move(ready_.front());
                ready_.pop_front();
            } else if (keyframeWanted_ && !refining) {
                // A still screen gets its key frame as a refinement, after the pictures on their
                // way have had their chance to be it.
                refining = true;
                refineAt = Clock::now() + kStillDelay;
                continue;
            } else if (refining && Clock::now() >= refineAt) {
                refine = true;
            } else {
                continue;
            }
            keyframe = std::exchange(keyframeWanted_, false);
        }
        // Also a new encoder, opened at the full rate, learns the rate asked for now.
        encoder->setBitrate(bitrate_);
        std::optional<platform::EncodedSample> sample;
        if (refine) {
            sample = encoder->refine(steadyMilliseconds() - startedAt, keyframe);
            refining = false;
        } else {
            const int64_t takenAt = picture.takenAt != 0 ? picture.takenAt : steadyMilliseconds();
            sample = encoder->encode(picture, takenAt - startedAt, keyframe);
            refining = true;
            refineAt = Clock::now() + kStillDelay;
            std::lock_guard lock(mutex_);
            spare_.push_back(std::move(picture));
        }
        if (sample) emit(*sample, width, height);
    }
}

void ScreenStreamer::emit(const platform::EncodedSample& sample, int width, int height) {
    if (sample.data.empty()) return;  // nothing encoded: not counted, not sent
    std::vector<uint8_t> accessUnit = annexBAccessUnit(sample);
    int64_t count = ++frameCount_;
    if (count % 60 == 0)
        streamLog().debug("encoded frame #" + std::to_string(count) +
                          " key=" + std::to_string(sample.isKeyframe ? 1 : 0) +
                          " bytes=" + std::to_string(accessUnit.size()));
    if (onEncodedFrame_) onEncodedFrame_(std::move(accessUnit), sample.isKeyframe, width, height);
}

}  // namespace host
