#pragma once
// H.264 encoding with libx264 for live streaming: High profile, no B-frames, no look-ahead,
// sliced threads (never frame threads, which hold pictures back), average bit rate over time with
// a VBV buffer, a key frame every keyframeInterval frames and when asked, and a still screen's
// refinement as a sharp key frame. Each X264Encoder is used by one encoding thread; the factory
// by any thread.

#include "platform/video_encoder.h"

#include <string>

namespace platform {

class X264EncoderFactory : public VideoEncoderFactory {
public:
    // preset: an x264 speed preset ("ultrafast" ... "medium").
    explicit X264EncoderFactory(std::string preset = "ultrafast");
    std::unique_ptr<VideoEncoder> create(const VideoEncoderSettings& settings) override;

private:
    std::string preset_;
};

}  // namespace platform
