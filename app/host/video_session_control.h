#pragma once
// The video side of one session: starts and stops its screen stream on the phone's startVideo
// and stopVideo, numbers the encoded frames, cuts them into chunks and pumps them to the phone,
// asks for a key frame once a slow link has lost a frame the phone needs, lowers the stream's
// bit rate while its link carries less than the stream, and tells the phone when a start fails
// or capture stops. Owned by the session runner and
// called on its strand; capture and encoding run on the streamer's own threads.

#include "app/host/screen_streamer.h"
#include "app/host/video_chunk_pump.h"
#include "app/host/video_frame_counter.h"
#include "app/host/video_frame_sending.h"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace host {

// The bit rate of one session's stream, following its link: when frames are lost because the
// link could not carry them, down to a little less than what the link carried; once none have
// been lost for a while, back up step by step to the full rate. Other sessions keep theirs.
class LinkPace {
public:
    using TimePoint = std::chrono::steady_clock::time_point;
    static constexpr int kLeastBitrate = 200'000;
    static constexpr double kShareOfLink = 0.75;
    static constexpr std::chrono::seconds kBetweenCuts{1};
    static constexpr std::chrono::seconds kQuietBeforeRise{3};
    static constexpr std::chrono::seconds kBetweenRises{2};

    LinkPace(int fullBitrate, TimePoint start) : full_(fullBitrate), bitrate_(fullBitrate), changed_(start), slow_(start) {}

    // Called with every frame encoded: the frames the link has lost so far and what it carried
    // per second lately. The new bit rate when it changes.
    std::optional<int> next(TimePoint now, uint64_t droppedFrames, double sentBytesPerSecond);
    int bitrate() const { return bitrate_; }

private:
    int full_, bitrate_;
    uint64_t dropped_ = 0;
    TimePoint changed_, slow_;
};

class VideoSessionControl {
public:
    static constexpr int kBitrate = 6'000'000;
    static constexpr size_t kMaxChunk = 60000;
    static constexpr const char* kFailurePrefix = "screen capture failed: ";

    // bufferedChunks: how many chunks wait for a slow link before the oldest are lost.
    VideoSessionControl(VideoFrameSending& session, platform::ScreenCapturer& capturer,
                        platform::VideoEncoderFactory& encoders,
                        size_t bufferedChunks = VideoChunkPump::kBufferedChunks);
    // Stops any stream, as stopStreaming() does.
    ~VideoSessionControl();
    VideoSessionControl(const VideoSessionControl&) = delete;
    VideoSessionControl& operator=(const VideoSessionControl&) = delete;

    // startVideo: ignored while a stream runs; otherwise starts one and returns once capture
    // runs, or sends the phone one error frame ("screen capture failed: " and the reason) and
    // leaves nothing running. Never throws. An fps of 0 is taken as 1.
    void startStreaming(int fps);
    // stopVideo, and the end of the session: stops capture, encoder and pump.
    void stopStreaming();
    // Whether a stream runs (a stream whose capture stopped by itself no longer counts).
    bool isStreaming() const;

private:
    void onCaptureStopped(const std::string& reason);
    void sendError(const std::string& reason);

    VideoFrameSending& session_;
    platform::ScreenCapturer& capturer_;
    platform::VideoEncoderFactory& encoders_;
    const size_t bufferedChunks_;
    std::unique_ptr<ScreenStreamer> streamer_;
    std::shared_ptr<VideoChunkPump> pump_;
    std::atomic<bool> captureStopped_{false};
};

}  // namespace host
