#include "app/host/video_chunk_pump.h"

namespace host {

std::shared_ptr<VideoChunkPump> VideoChunkPump::create(VideoFrameSending& session, size_t capacity) {
    return std::shared_ptr<VideoChunkPump>(new VideoChunkPump(session, capacity == 0 ? 1 : capacity));
}

bool VideoChunkPump::push(kit::VideoChunk chunk) {
    bool lost = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (chunk.isKeyframe()) lastKeyframe_ = chunk.frameID;
        if (queue_.size() >= capacity_) {
            // Frame ids wrap: the distance from the key frame, taken as signed, says which is later.
            lost = !lastKeyframe_ || static_cast<int32_t>(queue_.front().frameID - *lastKeyframe_) >= 0;
            queue_.pop_front();
        }
        queue_.push_back(std::move(chunk));
        if (sending_) return lost;
        sending_ = true;
    }
    sendWaiting();
    return lost;
}

void VideoChunkPump::close() {
    {
        std::lock_guard lock(mutex_);
        closed_ = true;
        queue_.clear();
    }
    // Waits out a sendFrame() call that had already taken its chunk.
    std::lock_guard call(callMutex_);
}

size_t VideoChunkPump::waiting() const {
    std::lock_guard lock(mutex_);
    return queue_.size();
}

// Runs while this pump holds the sending turn. A session that finishes a send inside
// sendFrame() makes the loop go on here instead of recursing through onSent().
void VideoChunkPump::sendWaiting() {
    for (;;) {
        std::lock_guard call(callMutex_);
        kit::VideoChunk chunk;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || queue_.empty()) {
                sending_ = false;
                return;
            }
            chunk = std::move(queue_.front());
            queue_.pop_front();
            inSendCall_ = true;
            finishedEarly_ = false;
        }
        session_.sendFrame(kit::Frame(std::move(chunk)), [self = shared_from_this()] { self->onSent(); });
        {
            std::lock_guard lock(mutex_);
            inSendCall_ = false;
            if (!finishedEarly_) return;  // onSent() carries on when the send finishes
        }
    }
}

void VideoChunkPump::onSent() {
    {
        std::lock_guard lock(mutex_);
        if (inSendCall_) {
            finishedEarly_ = true;
            return;
        }
    }
    sendWaiting();
}

}  // namespace host
