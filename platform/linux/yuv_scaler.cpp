#include "platform/linux/yuv_scaler.h"

#include <libyuv/convert_from_argb.h>
#include <libyuv/scale_argb.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace platform {

LibyuvScaler::LibyuvScaler(int srcWidth, int srcHeight, int dstWidth, int dstHeight, int threads)
    : srcWidth_(srcWidth), srcHeight_(srcHeight), dstWidth_(dstWidth), dstHeight_(dstHeight) {
    if (srcWidth < 1 || srcHeight < 1 || dstWidth < 2 || dstHeight < 2 || dstWidth % 2 || dstHeight % 2)
        throw std::invalid_argument("LibyuvScaler: bad picture size");
    halve_ = srcWidth >= 2 * dstWidth && srcHeight >= 2 * dstHeight;
    int w = halve_ ? srcWidth / 2 : srcWidth;
    int h = halve_ ? srcHeight / 2 : srcHeight;
    scale_ = w != dstWidth || h != dstHeight;
    if (scale_) scaled_.resize(static_cast<size_t>(dstWidth) * dstHeight * 4);
    // Each part a whole number of bands; none empty.
    const int bands = (dstHeight + kBandRows - 1) / kBandRows;
    const int count = std::clamp(threads, 1, bands);
    for (int i = 0; i < count; ++i) {
        Part part;
        part.top = std::min(bands * i / count * kBandRows, dstHeight);
        part.bottom = std::min(bands * (i + 1) / count * kBandRows, dstHeight);
        // Left uninitialised: each part writes, and so touches, only the rows it reads.
        if (halve_) part.halved.reset(new uint8_t[static_cast<size_t>(w) * h * 4]);
        parts_.push_back(std::move(part));
    }
    for (size_t i = 1; i < parts_.size(); ++i) helpers_.emplace_back(&LibyuvScaler::work, this, i);
}

LibyuvScaler::~LibyuvScaler() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    wake_.notify_all();
    for (auto& helper : helpers_) helper.join();
}

int LibyuvScaler::threadsFor(int srcWidth, int srcHeight, unsigned cores) {
    const int64_t pixels = int64_t{srcWidth} * srcHeight;
    int threads = static_cast<int>(std::min<int64_t>((pixels + kPixelsPerThread - 1) / kPixelsPerThread, 4));
    if (cores > 0) threads = std::min(threads, static_cast<int>(cores));
    return std::max(threads, 1);
}

void LibyuvScaler::convert(const uint8_t* bgra, int stride, I420Frame& out) {
    out.resize(dstWidth_, dstHeight_);
    if (helpers_.empty()) {
        convertPart(parts_[0], bgra, stride, out);
        return;
    }
    {
        std::lock_guard lock(mutex_);
        bgra_ = bgra;
        stride_ = stride;
        out_ = &out;
        busy_ = static_cast<int>(helpers_.size());
        ++generation_;
    }
    wake_.notify_all();
    convertPart(parts_[0], bgra, stride, out);
    std::unique_lock lock(mutex_);
    finished_.wait(lock, [&] { return busy_ == 0; });
}

void LibyuvScaler::work(size_t index) {
    uint64_t seen = 0;
    for (;;) {
        const uint8_t* bgra = nullptr;
        int stride = 0;
        I420Frame* out = nullptr;
        {
            std::unique_lock lock(mutex_);
            wake_.wait(lock, [&] { return stopping_ || generation_ != seen; });
            if (stopping_) return;
            seen = generation_;
            bgra = bgra_;
            stride = stride_;
            out = out_;
        }
        convertPart(parts_[index], bgra, stride, *out);
        {
            std::lock_guard lock(mutex_);
            --busy_;
        }
        finished_.notify_one();
    }
}

// The part's rows go through in bands of target rows: each band is halved, scaled and converted
// while its rows are still in the cache, instead of each step walking the whole picture through
// memory. Every step reads only rows the earlier steps have finished, so the result is the same
// as doing the steps one after another on the whole picture. Parts write disjoint target rows,
// and each halves the source rows it reads into its own buffer.
void LibyuvScaler::convertPart(Part& part, const uint8_t* bgra, int stride, I420Frame& out) {
    const int w = halve_ ? srcWidth_ / 2 : srcWidth_;
    const int h = halve_ ? srcHeight_ / 2 : srcHeight_;
    const uint8_t* src = halve_ ? part.halved.get() : bgra;  // the picture the bilinear step reads
    const int srcStride = halve_ ? w * 4 : stride;
    // The first halved row the part reads: bilinear rows reach at most one source row before
    // their own span; two for margin.
    int halvedRows = part.top;
    if (scale_) halvedRows = std::max(0, static_cast<int>(int64_t{part.top} * h / dstHeight_) - 2);
    for (int top = part.top; top < part.bottom; top += kBandRows) {
        const int rows = std::min(kBandRows, part.bottom - top);  // even: the target height is
        if (halve_) {
            // Bilinear rows reach at most one source row past the band's own span; two for margin.
            int needed = top + rows;
            if (scale_)
                needed = static_cast<int>((int64_t{top + rows} * h + dstHeight_ - 1) / dstHeight_) + 2;
            needed = std::min(needed, h);
            if (needed > halvedRows) {
                libyuv::ARGBScale(bgra + static_cast<size_t>(2 * halvedRows) * stride, stride, w * 2,
                                  (needed - halvedRows) * 2,
                                  part.halved.get() + static_cast<size_t>(halvedRows) * w * 4, w * 4, w,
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

namespace {

// Source pixels a bilinear or box step may read beyond what its target pixels cover: a bilinear
// tap reaches one pixel past its position, and libyuv widens the columns it filters to groups of
// four. Eight leaves room for both.
constexpr int kReach = 8;
// The widest group of pixels libyuv's SIMD rows take at once.
constexpr int kSimdColumns = 16;

int floorDiv(int64_t a, int64_t b) {
    return static_cast<int>(a >= 0 ? a / b : -((-a + b - 1) / b));
}

int ceilDiv(int64_t a, int64_t b) {
    return floorDiv(a + b - 1, b);
}

}  // namespace

LibyuvScaler::Rect LibyuvScaler::targetOf(const Rect& source) const {
    if (source.empty()) return {};
    const int w = halve_ ? srcWidth_ / 2 : srcWidth_;
    const int h = halve_ ? srcHeight_ / 2 : srcHeight_;
    // Into the halved picture: a halved pixel reads the two source pixels at twice its position.
    int x0 = halve_ ? source.x / 2 : source.x, y0 = halve_ ? source.y / 2 : source.y;
    int x1 = halve_ ? ceilDiv(source.x + source.width, 2) : source.x + source.width;
    int y1 = halve_ ? ceilDiv(source.y + source.height, 2) : source.y + source.height;
    if (scale_) {
        // A target pixel reads the two pixels around its centre's position in the picture it
        // scales, so a pixel changes the target pixels within one of its own on either side.
        x0 = floorDiv(int64_t{x0 - 1} * dstWidth_, w) - 1;
        y0 = floorDiv(int64_t{y0 - 1} * dstHeight_, h) - 1;
        x1 = ceilDiv(int64_t{x1 + 1} * dstWidth_, w) + 1;
        y1 = ceilDiv(int64_t{y1 + 1} * dstHeight_, h) + 1;
    }
    x0 = std::clamp(x0, 0, dstWidth_) & ~1;
    y0 = std::clamp(y0, 0, dstHeight_) & ~1;
    x1 = std::min((std::max(x1, 0) + 1) & ~1, dstWidth_);
    y1 = std::min((std::max(y1, 0) + 1) & ~1, dstHeight_);
    if (x1 <= x0 || y1 <= y0) return {};
    return {x0, y0, x1 - x0, y1 - y0};
}

void LibyuvScaler::convertRect(const uint8_t* bgra, int stride, I420Frame& out, const Rect& target) {
    if (target.empty()) return;
    const int w = halve_ ? srcWidth_ / 2 : srcWidth_;
    const int h = halve_ ? srcHeight_ / 2 : srcHeight_;
    const uint8_t* src = bgra;  // the picture the bilinear step (or the conversion) reads
    int srcStride = stride;
    if (halve_) {
        // Only the halved pixels the target's bilinear taps read, at the places a whole halving
        // puts them: each is the same 2x2 box of source pixels either way.
        if (halved_.empty()) halved_.resize(static_cast<size_t>(w) * h * 4);
        int x0 = target.x, y0 = target.y, x1 = target.x + target.width, y1 = target.y + target.height;
        if (scale_) {
            x0 = std::max(floorDiv(int64_t{x0} * w, dstWidth_) - kReach, 0);
            y0 = std::max(floorDiv(int64_t{y0} * h, dstHeight_) - kReach, 0);
            x1 = std::min(ceilDiv(int64_t{x1} * w, dstWidth_) + kReach, w);
            y1 = std::min(ceilDiv(int64_t{y1} * h, dstHeight_) + kReach, h);
        }
        // libyuv halves groups of pixels with SIMD and a row's last few one by one, which rounds
        // differently: columns aligned as in a whole row take the same road.
        x0 &= ~(kSimdColumns - 1);
        x1 = std::min((x1 + kSimdColumns - 1) & ~(kSimdColumns - 1), w);
        libyuv::ARGBScale(bgra + static_cast<size_t>(2 * y0) * stride + static_cast<size_t>(2 * x0) * 4,
                          stride, 2 * (x1 - x0), 2 * (y1 - y0),
                          halved_.data() + (static_cast<size_t>(y0) * w + x0) * 4, w * 4, x1 - x0, y1 - y0,
                          libyuv::kFilterBox);
        src = halved_.data();
        srcStride = w * 4;
    }
    if (scale_) {
        libyuv::ARGBScaleClip(src, srcStride, w, h, scaled_.data(), dstWidth_ * 4, dstWidth_, dstHeight_,
                              target.x, target.y, target.width, target.height, libyuv::kFilterBilinear);
        src = scaled_.data();
        srcStride = dstWidth_ * 4;
    }
    const uint8_t* from = src + static_cast<size_t>(target.y) * srcStride + static_cast<size_t>(target.x) * 4;
    libyuv::ARGBToI420(
        from, srcStride, out.y() + static_cast<size_t>(target.y) * out.strideY() + target.x, out.strideY(),
        out.u() + static_cast<size_t>(target.y / 2) * out.strideUV() + target.x / 2, out.strideUV(),
        out.v() + static_cast<size_t>(target.y / 2) * out.strideUV() + target.x / 2, out.strideUV(),
        target.width, target.height);
}

}  // namespace platform
