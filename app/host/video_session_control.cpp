#include "app/host/video_session_control.h"

#include "kit/control_frame.h"

#include <algorithm>

namespace host {

std::optional<int> LinkPace::next(TimePoint now, uint64_t droppedFrames, double sentBytesPerSecond) {
    if (droppedFrames > dropped_) {
        dropped_ = droppedFrames;
        slow_ = now;
        if (now - changed_ < kBetweenCuts) return std::nullopt;
        const double carried = sentBytesPerSecond * 8 * kShareOfLink;
        const int target = static_cast<int>(std::clamp(carried, static_cast<double>(kLeastBitrate),
                                                       static_cast<double>(bitrate_)));
        // Small cuts are left out: the link's measure moves with the pictures' sizes.
        if (target > bitrate_ * 0.9) return std::nullopt;
        bitrate_ = target;
        changed_ = now;
        return bitrate_;
    }
    if (bitrate_ >= full_ || now - slow_ < kQuietBeforeRise || now - changed_ < kBetweenRises) return std::nullopt;
    bitrate_ = std::min(full_, std::max(bitrate_ + kLeastBitrate / 2, bitrate_ * 5 / 4));
    changed_ = now;
    return bitrate_;
}

VideoSessionControl::VideoSessionControl(VideoFrameSending& session, platform::ScreenCapturer& capturer,
                                         platform::VideoEncoderFactory& encoders, size_t bufferedChunks)
    : session_(session), capturer_(capturer), encoders_(encoders), bufferedChunks_(bufferedChunks) {}

VideoSessionControl::~VideoSessionControl() {
    stopStreaming();
}

bool VideoSessionControl::isStreaming() const {
    return streamer_ && !captureStopped_;
}

void VideoSessionControl::startStreaming(int fps) {
    if (isStreaming()) return;
    // A stream whose capture stopped by itself has already told the phone; clear it away first.
    if (streamer_) stopStreaming();
    // The fps byte comes unchecked from the phone: 0 would divide by zero in the pacing and the
    // key-frame interval.
    fps = std::max(fps, 1);

    auto counter = std::make_shared<VideoFrameCounter>();
    std::shared_ptr<VideoChunkPump> pump = VideoChunkPump::create(session_, bufferedChunks_);
    // The streamer, set before its encoding thread starts, which alone calls back.
    auto encoding = std::make_shared<ScreenStreamer*>(nullptr);
    // Only the encoding thread calls back, so the pace needs no lock.
    auto pace = std::make_shared<LinkPace>(kBitrate, std::chrono::steady_clock::now());
    auto onEncodedFrame = [counter, pump, encoding, pace](std::vector<uint8_t> accessUnit, bool isKeyframe,
                                                          int width, int height) {
        uint32_t frameID = counter->next();
        bool lost = false;
        for (auto& chunk : kit::VideoChunk::chunk(frameID, accessUnit, isKeyframe, width, height, kMaxChunk))
            lost = pump->push(std::move(chunk)) || lost;
        if (!*encoding) return;
        // The phone drops a frame it did not get whole and cannot decode those after it: only a
        // key frame brings its picture back, also when the screen then stays still.
        if (lost) (*encoding)->requestKeyframe();
        if (auto bitrate = pace->next(std::chrono::steady_clock::now(), pump->droppedFrames(),
                                      pump->sentBytesPerSecond()))
            (*encoding)->setBitrate(*bitrate);
    };
    captureStopped_ = false;
    // A stream whose capture failed sends nothing after its error frame: pictures still in the
    // encoder when the capture broke are dropped with the pump.
    auto onStopped = [this, pump](const std::string& reason) {
        pump->close();
        onCaptureStopped(reason);
    };
    auto streamer = std::make_unique<ScreenStreamer>(capturer_, encoders_, std::move(onEncodedFrame),
                                                     std::move(onStopped));
    *encoding = streamer.get();
    try {
        streamer->start(fps, kBitrate);
    } catch (const std::exception& error) {
        pump->close();
        streamer.reset();  // clears the captured display id
        sendError(error.what());
        return;
    }
    streamer_ = std::move(streamer);
    pump_ = std::move(pump);
}

void VideoSessionControl::stopStreaming() {
    if (streamer_) {
        streamer_->stop();
        streamer_.reset();
    }
    if (pump_) {
        pump_->close();
        pump_.reset();
    }
    captureStopped_ = false;
}

// On the capture thread: the stream stays in place (its threads cannot be joined from here)
// but counts as stopped, so the next startVideo starts afresh.
void VideoSessionControl::onCaptureStopped(const std::string& reason) {
    if (captureStopped_.exchange(true)) return;
    sendError(reason);
}

void VideoSessionControl::sendError(const std::string& reason) {
    kit::ControlFrame::Error error;
    error.code = kit::ProtocolErrorCode::internalError;
    error.message = kFailurePrefix + reason;
    session_.sendFrame(kit::Frame(std::move(error)), [] {});
}

}  // namespace host
