#pragma once
// Still pictures made small for a language model: resized with libyuv (exact 2x box halving
// while the picture is at least twice the target, then bilinear, which is what a triangle filter
// gives) and encoded as baseline JPEG with libturbojpeg straight from the 32-bit pixels. Pure
// functions; any thread.

#include "platform/screen_still.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

namespace platform {

// Encoding failed; what() is the library's own message.
class ImageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// `image` at exactly width x height (both at least 1); an empty image gives a black one.
StillImage resizeStill(const StillImage& image, int width, int height);

// The JPEG bytes of `image` at `quality` (1 to 100), 4:2:0 chroma; throws ImageError.
std::vector<uint8_t> encodeJpeg(const StillImage& image, int quality);

}  // namespace platform
