#pragma once
// Test double for VideoEncoderFactory: each picture, and each refinement of the last one, becomes
// one length-prefixed NAL unit of a few bytes (a key frame when asked and every keyframeInterval
// samples, with two made-up parameter sets), or creation fails on demand. Thread-safe.

#include "platform/video_encoder.h"

#include <mutex>
#include <optional>

namespace platform {

class FakeVideoEncoderFactory : public VideoEncoderFactory {
public:
    std::unique_ptr<VideoEncoder> create(const VideoEncoderSettings& settings) override;

    // The next create() throws EncoderError with this text.
    void failCreate(std::string reason);
    // The settings of the last create().
    std::optional<VideoEncoderSettings> lastSettings() const;

    static const std::vector<uint8_t> kSps;
    static const std::vector<uint8_t> kPps;

private:
    mutable std::mutex mutex_;
    std::optional<std::string> failure_;
    std::optional<VideoEncoderSettings> last_;
};

}  // namespace platform
