#pragma once
// A picture in planar I420 (BT.601, limited range) as the capture hands it to the encoder: one
// buffer holding the Y plane, then U, then V. Owned by whichever thread holds it.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace platform {

// A rectangle of pixels; empty when either side is 0.
struct PixelRect {
    int x = 0, y = 0, width = 0, height = 0;
    bool empty() const { return width <= 0 || height <= 0; }
    int64_t area() const { return empty() ? 0 : int64_t{width} * height; }
};

struct I420Frame {
    int width = 0;   // even
    int height = 0;  // even
    std::vector<uint8_t> data;
    // Which captured picture the pixels hold, as the capture that filled them numbers it; 0 when
    // unknown. A capture handed this buffer again redraws only what changed since that picture.
    uint64_t picture = 0;
    // The picture these pixels differ from only inside `changed` (pixel rectangles of the
    // picture); 0 when unknown. An encoder that encoded that picture last need not compare the
    // rest.
    uint64_t changedSince = 0;
    std::vector<PixelRect> changed;
    // When the capture began to take it, in milliseconds of the steady clock; 0 when unknown.
    int64_t takenAt = 0;

    // Sizes the buffer for width x height (both even); keeps the allocation when it fits.
    void resize(int w, int h) {
        if (w != width || h != height) picture = changedSince = 0;
        width = w;
        height = h;
        data.resize(static_cast<size_t>(w) * h * 3 / 2);
    }
    int strideY() const { return width; }
    int strideUV() const { return width / 2; }
    uint8_t* y() { return data.data(); }
    uint8_t* u() { return data.data() + static_cast<size_t>(width) * height; }
    uint8_t* v() { return u() + static_cast<size_t>(width / 2) * (height / 2); }
    const uint8_t* y() const { return data.data(); }
    const uint8_t* u() const { return data.data() + static_cast<size_t>(width) * height; }
    const uint8_t* v() const { return u() + static_cast<size_t>(width / 2) * (height / 2); }
};

}  // namespace platform
