#include "platform/linux/yuv_scaler.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace platform {

LibyuvScaler::LibyuvScaler(int srcWidth, int srcHeight, int dstWidth, int dstHeight)
    : srcWidth_(srcWidth), srcHeight_(srcHeight), dstWidth_(dstWidth), dstHeight_(dstHeight) {
    if (srcWidth < 1 || srcHeight < 1 || dstWidth < 2 || dstHeight < 2 || dstWidth % 2 || dstHeight % 2)
        throw std::invalid_argument("LibyuvScaler: bad picture size");
    halve_ = srcWidth >= 2 * dstWidth && srcHeight >= 2 * dstHeight;
    int w = halve_ ? srcWidth / 2 : srcWidth;
    int h = halve_ ? srcHeight / 2 : srcHeight;
    scale_ = w != dstWidth || h != dstHeight;
    if (halve_) halved_.resize(static_cast<size_t>(w) * h * 4);
    if (scale_) scaled_.resize(static_cast<size_t>(dstWidth) * dstHeight * 4);
}

// The picture goes through in bands of target rows: each band is halved, scaled and converted
// while its rows are still in the cache, instead of each step walking the whole picture through
// memory. Every step reads only rows the earlier steps have finished, so the result is the same
// as doing the steps one after another on the whole picture.
void LibyuvScaler::convert(const uint8_t* bgra, int stride, I420Frame& out) {
    out.resize(dstWidth_, dstHeight_);
    const int w = halve_ ? srcWidth_ / 2 : srcWidth_;
    const int h = halve_ ? srcHeight_ / 2 : srcHeight_;
    const uint8_t* src = halve_ ? halved_.data() : bgra;  // the picture the bilinear step reads
    const int srcStride = halve_ ? w * 4 : stride;
    int halvedRows = 0;
    for (int top = 0; top < dstHeight_; top += kBandRows) {
        const int rows = std::min(kBandRows, dstHeight_ - top);  // even: the target height is
        if (halve_) {
            // Bilinear rows reach at most one source row past the band's own span; two for margin.
            int needed = top + rows;
            if (scale_)
                needed = static_cast<int>((int64_t{top + rows} * h + dstHeight_ - 1) / dstHeight_) + 2;
            needed = std::min(needed, h);
            if (needed > halvedRows) {
                libyuv::ARGBScale(bgra + static_cast<size_t>(2 * halvedRows) * stride, stride, w * 2,
                                  (needed - halvedRows) * 2,
                                  halved_.data() + static_cast<size_t>(halvedRows) * w * 4, w * 4, w,
                                  needed - halvedRows, libyuv::kFilterBox);
                halvedRows = needed;
            }
        }
        const uint8_t* band = src + static_cast<size_t>(top) * srcStride;
        int bandStride = srcStride;
        if (scale_) {
            libyuv::ARGBScaleClip(src, srcStride, w, h, scaled_.data(), dstWidth_ * 4, dstWidth_, dstHeight_,
                                  0, top, dstWidth_, rows, libyuv::kFilterBilinear);
            band = scaled_.data() + static_cast<size_t>(top) * dstWidth_ * 4;
            bandStride = dstWidth_ * 4;
        }
        libyuv::ARGBToI420(band, bandStride, out.y() + static_cast<size_t>(top) * out.strideY(),
                           out.strideY(), out.u() + static_cast<size_t>(top / 2) * out.strideUV(),
                           out.strideUV(), out.v() + static_cast<size_t>(top / 2) * out.strideUV(),
                           out.strideUV(), dstWidth_, rows);
    }
}

}  // namespace platform
