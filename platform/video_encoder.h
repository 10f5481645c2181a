#pragma once
// Contract for the real-time H.264 encoder: I420 pictures in, encoded samples out, one per
// picture. Real implementation: platform::X264Encoder; test double: platform::FakeVideoEncoder.

#include "platform/video_frame.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

struct VideoEncoderSettings {
    int width = 0;              // even
    int height = 0;             // even
    int fps = 30;               // at least 1
    int bitrate = 6'000'000;    // average, bits per second
    int keyframeInterval = 60;  // a key frame at least every this many frames
    // Rate-control buffer in bits; 0 chooses half a second of the bit rate. A very small buffer
    // starves key frames and undershoots the bit rate.
    int vbvBufferBits = 0;
    int threads = 4;  // slices encoded in parallel; never frame threads (they add delay)
};

// One encoded picture, in the shape a hardware encoder would hand it over: NAL units each behind
// a 4-byte big-endian length, and for a key frame the stream's parameter sets beside it.
struct EncodedSample {
    std::vector<uint8_t> data;
    bool isKeyframe = false;
    std::vector<std::vector<uint8_t>> parameterSets;  // SPS then PPS, bare NAL units
};

// The encoder cannot be created with these settings.
class EncoderError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// One encoding session. Used by one encoding thread at a time. Timestamps are milliseconds,
// each later than the one before: the bit rate is spent over time, not over pictures.
class VideoEncoder {
public:
    virtual ~VideoEncoder() = default;
    // Encodes one picture of the configured size, taken at `pts`: a key frame when `keyframe`,
    // else when the key-frame interval says; none when the encoder dropped it.
    virtual std::optional<EncodedSample> encode(const I420Frame& picture, int64_t pts, bool keyframe) = 0;
    // Encodes the picture encoded last once more at a high quality where it is not sharp yet,
    // so that a screen that has gone still ends sharp rather than at the quality of its motion;
    // the pictures after it go on at the usual quality. A key frame when `keyframe` (or when
    // that costs less); none when no picture has been encoded yet or it is sharp already.
    virtual std::optional<EncodedSample> refine(int64_t pts, bool keyframe) = 0;
    // From the next picture on, spends `bitsPerSecond` on average, its rate-control buffer
    // scaled alike; the size, the key-frame interval and the parameter sets stay. The rate it
    // spends already changes nothing.
    virtual void setBitrate(int bitsPerSecond) = 0;
};

// Creates encoding sessions. Thread-safe.
class VideoEncoderFactory {
public:
    virtual ~VideoEncoderFactory() = default;
    // Throws EncoderError when no session can be made with these settings.
    virtual std::unique_ptr<VideoEncoder> create(const VideoEncoderSettings& settings) = 0;
};

}  // namespace platform
