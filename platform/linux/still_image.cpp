/*
 * Works on 32-bit pixels: resizeStill() takes a picture through any halvings and at most one
 * bilinear step, each into a newly allocated image, and encodeJpeg() passes the rows to
 * libturbojpeg as blue, green, red and an ignored byte.
 */
#include "platform/linux/still_image.h"

#include <libyuv/scale_argb.h>
#include <turbojpeg.h>

#include <algorithm>
#include <memory>
#include <string>

namespace platform {

namespace {

StillImage blank(int width, int height) {
    StillImage out;
    out.width = width;
    out.height = height;
    out.stride = width * 4;
    out.pixels.assign(static_cast<size_t>(out.stride) * height, 0);
    return out;
}

StillImage scaled(const StillImage& from, int width, int height, libyuv::FilterMode filter) {
    StillImage out = blank(width, height);
    libyuv::ARGBScale(from.pixels.data(), from.stride, from.width, from.height, out.pixels.data(), out.stride,
                      width, height, filter);
    return out;
}

}  // namespace

StillImage resizeStill(const StillImage& image, int width, int height) {
    width = std::max(width, 1);
    height = std::max(height, 1);
    if (image.width < 1 || image.height < 1 || image.pixels.empty()) return blank(width, height);
    // libyuv's box filter aliases at ratios like 2.4: only exact halvings go through it.
    const StillImage* source = &image;
    StillImage halved;
    // Both sides must allow a halving, so none goes below the target: 1920x1080 to 400x225 passes
    // 960x540 and 480x270, then stops because 480 is less than 800, which leaves bilinear a ratio
    // of 1.2.
    while (source->width >= 2 * width && source->height >= 2 * height) {
        // From the second round on `source` points to `halved` itself; the new picture is complete
        // before it replaces the old one.
        halved = scaled(*source, source->width / 2, source->height / 2, libyuv::kFilterBox);
        source = &halved;
    }
    if (source->width == width && source->height == height) return source == &image ? image : halved;
    return scaled(*source, width, height, libyuv::kFilterBilinear);
}

std::vector<uint8_t> encodeJpeg(const StillImage& image, int quality) {
    std::unique_ptr<void, int (*)(tjhandle)> encoder(tjInitCompress(), &tjDestroy);
    if (!encoder) throw ImageError(tjGetErrorStr2(nullptr));
    unsigned char* jpeg = nullptr;
    unsigned long size = 0;
    if (tjCompress2(encoder.get(), image.pixels.data(), image.width, image.stride, image.height, TJPF_BGRX,
                    &jpeg, &size, TJSAMP_420, std::clamp(quality, 1, 100), 0) != 0) {
        std::string message = tjGetErrorStr2(encoder.get());
        tjFree(jpeg);
        throw ImageError(message);
    }
    // libturbojpeg allocated this buffer, so the bytes are copied out before tjFree releases it.
    std::vector<uint8_t> out(jpeg, jpeg + size);
    tjFree(jpeg);
    return out;
}

}  // namespace platform
