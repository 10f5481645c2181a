/*
 * The factory remembers the settings it was last given and hands out encoders that each keep their
 * own copy, picture byte and sample count. Both encode() and refine() build their output in
 * sample(), so refinements count towards the key frame interval like pictures do. The factory's
 * mutex covers only the factory's own fields.
 */
#include "platform/fake/fake_video_encoder.h"

#include <optional>

namespace platform {

const std::vector<uint8_t> FakeVideoEncoderFactory::kSps{0x67, 0x64, 0x00, 0x1f};
const std::vector<uint8_t> FakeVideoEncoderFactory::kPps{0x68, 0xee};

namespace {

class FakeVideoEncoder : public VideoEncoder {
public:
    explicit FakeVideoEncoder(const VideoEncoderSettings& s) : settings_(s) {}

    std::optional<EncodedSample> encode(const I420Frame& picture, int64_t pts, bool keyframe) override {
        // A picture without data counts as 0, so a later refine() still has a byte to repeat.
        last_ = picture.data.empty() ? uint8_t{0} : picture.y()[0];
        return sample(keyframe, pts);
    }

    std::optional<EncodedSample> refine(int64_t pts, bool keyframe) override {
        // Nothing to refine before the first encode(); sample() also relies on `last_` being set.
        if (!last_) return std::nullopt;
        return sample(keyframe, pts);
    }

    void setBitrate(int bitsPerSecond) override { settings_.bitrate = bitsPerSecond; }

private:
    EncodedSample sample(bool keyframe, int64_t pts) {
        EncodedSample sample;
        // With an interval of 30, samples 0, 30 and 60 are key frames; one asked for in between
        // does not restart the count. The interval must not be 0.
        sample.isKeyframe = keyframe || frames_ % settings_.keyframeInterval == 0;
        ++frames_;
        // One NAL unit: type byte, then the picture's first luma byte and the low byte of pts.
        std::vector<uint8_t> nal{static_cast<uint8_t>(sample.isKeyframe ? 0x65 : 0x41), *last_,
                                 static_cast<uint8_t>(pts)};
        // The length is four bytes, highest first: the unit has 3 bytes, so the prefix is 0, 0, 0,
        // 3 and the sample 7 bytes long. A pts of 300 ends it with 44.
        sample.data = {0, 0, 0, static_cast<uint8_t>(nal.size())};
        sample.data.insert(sample.data.end(), nal.begin(), nal.end());
        if (sample.isKeyframe)
            sample.parameterSets = {FakeVideoEncoderFactory::kSps, FakeVideoEncoderFactory::kPps};
        return sample;
    }

    VideoEncoderSettings settings_;
    std::optional<uint8_t> last_;  // the first luma byte of the picture encoded last
    int64_t frames_ = 0;
};

}  // namespace

std::unique_ptr<VideoEncoder> FakeVideoEncoderFactory::create(const VideoEncoderSettings& settings) {
    std::lock_guard lock(mutex_);
    // Stored before the failure check, so lastSettings() also reports a create() that threw.
    last_ = settings;
    if (failure_) {
        std::string reason = *failure_;
        // Cleared before throwing, so one failCreate() fails a single create().
        failure_.reset();
        throw EncoderError(reason);
    }
    return std::make_unique<FakeVideoEncoder>(settings);
}

void FakeVideoEncoderFactory::failCreate(std::string reason) {
    std::lock_guard lock(mutex_);
    failure_ = std::move(reason);
}

std::optional<VideoEncoderSettings> FakeVideoEncoderFactory::lastSettings() const {
    std::lock_guard lock(mutex_);
    return last_;
}

}  // namespace platform
