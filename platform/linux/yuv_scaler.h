#pragma once
// Turns a captured BGRA picture into an I420 picture of another size with libyuv: an exact 2x
// box halving first when the source is at least twice the target (libyuv's box filter aliases at
// ratios like 2.4), then bilinear scaling, then BGRA to I420. The target rows can be shared out
// among a few threads of the scaler's own, so a large picture is ready sooner. Owned by the
// capture thread.

#include "platform/video_frame.h"

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {

class LibyuvScaler {
public:
    using Rect = PixelRect;

    // Source and target sizes in pixels; target sizes even. threads: how many threads convert
    // (the caller's included), at least 1.
    LibyuvScaler(int srcWidth, int srcHeight, int dstWidth, int dstHeight, int threads = 1);
    ~LibyuvScaler();
    LibyuvScaler(const LibyuvScaler&) = delete;
    LibyuvScaler& operator=(const LibyuvScaler&) = delete;

    // bgra: srcHeight rows of srcWidth pixels, `stride` bytes apart (libyuv calls this ARGB).
    void convert(const uint8_t* bgra, int stride, I420Frame& out);
    // The target pixels that read any source pixel of `source` (source coordinates), with even
    // edges; empty when `source` is.
    Rect targetOf(const Rect& source) const;
    // Converts only `target` (even edges, as targetOf gives them) into `out`, which holds a
    // picture of the target size: those pixels come out as convert() makes them, the others stay.
    void convertRect(const uint8_t* bgra, int stride, I420Frame& out, const Rect& target);
    // The size of the pictures convert() makes.
    int width() const { return dstWidth_; }
    int height() const { return dstHeight_; }

    // Threads worth using for a source of this size: one per kPixelsPerThread pixels, at most 4
    // and at most `cores` (0: unknown), at least 1. Scaling 1080p takes about 3.4 ms on one
    // thread and 4K about 10; shared out, the picture reaches the encoder that much sooner, for
    // a little more CPU time in all (each helper wakes once a picture).
    static int threadsFor(int srcWidth, int srcHeight, unsigned cores);
    static constexpr int64_t kPixelsPerThread = 1'000'000;

private:
    static constexpr int kBandRows = 16;  // target rows per band; even, so chroma rows stay whole

    // One thread's share: target rows [top, bottom), with its own halved rows.
    struct Part {
        int top = 0, bottom = 0;
        std::unique_ptr<uint8_t[]> halved;  // BGRA at half the source size; only this part's rows
    };
    void convertPart(Part& part, const uint8_t* bgra, int stride, I420Frame& out);
    void work(size_t index);

    int srcWidth_, srcHeight_, dstWidth_, dstHeight_;
    bool halve_;                   // an exact 2x box step first
    bool scale_;                   // a bilinear step (sizes differ after any halving)
    std::vector<uint8_t> scaled_;  // BGRA at the target size
    std::vector<uint8_t> halved_;  // BGRA at half the source size, for convertRect; made on first use
    std::vector<Part> parts_;      // parts_[0] is the caller's

    // The helper threads and the picture they work on.
    std::mutex mutex_;
    std::condition_variable wake_;
    std::condition_variable finished_;
    uint64_t generation_ = 0;  // counts pictures handed out
    int busy_ = 0;             // helpers still working on the current picture
    bool stopping_ = false;
    const uint8_t* bgra_ = nullptr;
    int stride_ = 0;
    I420Frame* out_ = nullptr;
    std::vector<std::thread> helpers_;
};

}  // namespace platform
