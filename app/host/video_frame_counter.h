#pragma once
// Numbers the encoded frames of one started stream: 1, 2, 3, ... wrapping after 4294967295 to 0.
// Called from the encoding thread; the lock makes it safe from any.

#include <cstdint>
#include <mutex>

namespace host {

class VideoFrameCounter {
public:
    // The next frame id.
    uint32_t next() {
        std::lock_guard guard(lock_);
        value_ += 1;  // unsigned: wraps modulo 2^32
        return value_;
    }
    // For tests of the wrap: the id the last next() gave.
    explicit VideoFrameCounter(uint32_t start = 0) : value_(start) {}

private:
    std::mutex lock_;
    uint32_t value_;
};

}  // namespace host
