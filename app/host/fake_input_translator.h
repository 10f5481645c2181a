#pragma once
// Test double for InputTranslator: records every frame, stop() and every releaseAll(); after
// stop() it records no more frames. Thread-safe.

#include "app/host/input_translator.h"

#include <mutex>
#include <vector>

namespace host {

class FakeInputTranslator : public InputTranslator {
public:
    void handle(const kit::InputFrame& frame) override {
        std::lock_guard lock(mutex_);
        if (stopped_) return;
        frames_.push_back(frame);
        held_.record(frame);
    }
    void stop() override {
        std::lock_guard lock(mutex_);
        stopped_ = true;
    }
    void releaseAll() override {
        std::lock_guard lock(mutex_);
        ++releaseAllCalls_;
        held_.releaseAll();
    }

    // The frames handled so far, in order.
    std::vector<kit::InputFrame> frames() const {
        std::lock_guard lock(mutex_);
        return frames_;
    }
    size_t frameCount() const {
        std::lock_guard lock(mutex_);
        return frames_.size();
    }
    bool stopped() const {
        std::lock_guard lock(mutex_);
        return stopped_;
    }
    int releaseAllCalls() const {
        std::lock_guard lock(mutex_);
        return releaseAllCalls_;
    }
    // What the phone holds by the frames seen (after releaseAll(): nothing).
    kit::HeldInput held() const {
        std::lock_guard lock(mutex_);
        return held_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<kit::InputFrame> frames_;
    kit::HeldInput held_;
    int releaseAllCalls_ = 0;
    bool stopped_ = false;
};

}  // namespace host
