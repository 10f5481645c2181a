#include "platform/linux/yuv_scaler.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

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

void LibyuvScaler::convert(const uint8_t* bgra, int stride, I420Frame& out) {
    out.resize(dstWidth_, dstHeight_);
    const uint8_t* src = bgra;
    int srcStride = stride, w = srcWidth_, h = srcHeight_;
    if (halve_) {
        w = srcWidth_ / 2;
        h = srcHeight_ / 2;
        libyuv::ARGBScale(src, srcStride, w * 2, h * 2, halved_.data(), w * 4, w, h, libyuv::kFilterBox);
        src = halved_.data();
        srcStride = w * 4;
    }
    if (scale_) {
        libyuv::ARGBScale(src, srcStride, w, h, scaled_.data(), dstWidth_ * 4, dstWidth_, dstHeight_,
                          libyuv::kFilterBilinear);
        src = scaled_.data();
        srcStride = dstWidth_ * 4;
    }
    libyuv::ARGBToI420(src, srcStride, out.y(), out.strideY(), out.u(), out.strideUV(), out.v(),
                       out.strideUV(), dstWidth_, dstHeight_);
}

}  // namespace platform
