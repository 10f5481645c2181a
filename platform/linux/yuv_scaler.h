#pragma once
// Turns a captured BGRA picture into an I420 picture of another size with libyuv: an exact 2x
// box halving first when the source is at least twice the target (libyuv's box filter aliases at
// ratios like 2.4), then bilinear scaling, then BGRA to I420. Owned by the capture thread.

#include "platform/video_frame.h"

#include <cstdint>
#include <vector>

namespace platform {

class LibyuvScaler {
public:
    // Source and target sizes in pixels; target sizes even.
    LibyuvScaler(int srcWidth, int srcHeight, int dstWidth, int dstHeight);

    // bgra: srcHeight rows of srcWidth pixels, `stride` bytes apart (libyuv calls this ARGB).
    void convert(const uint8_t* bgra, int stride, I420Frame& out);
    // The size of the pictures convert() makes.
    int width() const { return dstWidth_; }
    int height() const { return dstHeight_; }

private:
    static constexpr int kBandRows = 16;  // target rows per band; even, so chroma rows stay whole

    int srcWidth_, srcHeight_, dstWidth_, dstHeight_;
    bool halve_;                   // an exact 2x box step first
    bool scale_;                   // a bilinear step (sizes differ after any halving)
    std::vector<uint8_t> halved_;  // BGRA at half the source size
    std::vector<uint8_t> scaled_;  // BGRA at the target size
};

}  // namespace platform
