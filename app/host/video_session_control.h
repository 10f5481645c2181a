#pragma once
// The video side of one session: starts and stops its screen stream on the phone's startVideo
// and stopVideo, numbers the encoded frames, cuts them into chunks and pumps them to the phone,
// asks for a key frame once a slow link has lost a frame the phone needs, and tells the phone
// when a start fails or capture stops. Owned by the session runner and
// called on its strand; capture and encoding run on the streamer's own threads.

#include "app/host/screen_streamer.h"
#include "app/host/video_chunk_pump.h"
#include "app/host/video_frame_counter.h"
#include "app/host/video_frame_sending.h"

#include <atomic>
#include <memory>
#include <string>

namespace host {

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
