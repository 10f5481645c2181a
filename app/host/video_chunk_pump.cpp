#include "app/host/video_chunk_pump.h"

#include <algorithm>

namespace host {

namespace {

// Frame ids wrap: the distance between two, taken as signed, says which is later.
bool isAfter(uint32_t frame, uint32_t other) {
    return static_cast<int32_t>(frame - other) > 0;
}

}  // namespace

std::shared_ptr<VideoChunkPump> VideoChunkPump::create(VideoFrameSending& session, size_t capacity,
                                                       std::chrono::milliseconds maxWait, Clock clock) {
    if (!clock) clock = [] { return std::chrono::steady_clock::now(); };
    return std::shared_ptr<VideoChunkPump>(
        new VideoChunkPump(session, capacity == 0 ? 1 : capacity, maxWait, std::move(clock)));
}

bool VideoChunkPump::push(kit::VideoChunk chunk) {
    bool lost = false;
    {
        std::lock_guard lock(mutex_);
        if (closed_) return false;
        if (chunk.isKeyframe()) {
            broken_ = false;
        } else if (broken_) {
            return false;  // the phone could not decode it; the key frame is asked for already
        }
        const uint32_t frameID = chunk.frameID;
        const auto now = clock_();
        queue_.push_back({std::move(chunk), now});
        // The present before the past: frames that have waited too long give way to this newer
        // one, but a frame the phone is receiving already is finished.
        for (;;) {
            auto oldest = queue_.begin();
            while (oldest != queue_.end() && oldest->chunk.frameID == underWay_) ++oldest;
            if (oldest == queue_.end() || oldest->chunk.frameID == frameID || now - oldest->since <= maxWait_)
                break;
            lost = dropFrame(oldest) || lost;
        }
        while (queue_.size() > capacity_) {
            const uint32_t dropped = queue_.front().chunk.frameID;
            queue_.pop_front();
            ++dropped_;
            lost = lose(dropped) || lost;
        }
        if (sending_ || queue_.empty()) return lost;
        sending_ = true;
    }
    sendWaiting();
    return lost;
}

bool VideoChunkPump::dropFrame(std::deque<Waiting>::iterator first) {
    const uint32_t dropped = first->chunk.frameID;
    ++dropped_;
    while (first != queue_.end() && first->chunk.frameID == dropped) first = queue_.erase(first);
    return lose(dropped);
}

// The phone drops a frame it did not get whole and cannot decode the frames after it before the
// next key frame: what is left of the frame, and those frames, would only take up the link.
bool VideoChunkPump::lose(uint32_t frameID) {
    for (auto it = queue_.begin(); it != queue_.end();) {
        const uint32_t id = it->chunk.frameID;
        if (id != frameID && !isAfter(id, frameID)) {
            ++it;
        } else if (id != frameID && it->chunk.isKeyframe()) {
            return false;  // the phone can show the stream again from here
        } else {
            it = queue_.erase(it);
        }
    }
    broken_ = true;
    return true;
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

uint64_t VideoChunkPump::droppedFrames() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

double VideoChunkPump::sentBytesPerSecond() const {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    const auto from = std::max(now - kRateWindow, created_);
    size_t bytes = 0;
    for (const auto& [at, size] : sent_)
        if (at >= from) bytes += size;
    const double seconds = std::chrono::duration<double>(now - from).count();
    return seconds > 0 ? static_cast<double>(bytes) / seconds : 0;
}

// Runs while this pump holds the sending turn. A session that finishes a send inside
// sendFrame() makes the loop go on here instead of recursing through onSent().
void VideoChunkPump::sendWaiting() {
    for (;;) {
        std::lock_guard call(callMutex_);
        kit::VideoChunk chunk;
        size_t bytes = 0;
        {
            std::lock_guard lock(mutex_);
            if (closed_ || queue_.empty()) {
                sending_ = false;
                return;
            }
            chunk = std::move(queue_.front().chunk);
            queue_.pop_front();
            bytes = chunk.data.size();
            underWay_ = chunk.frameID;
            inSendCall_ = true;
            finishedEarly_ = false;
        }
        session_.sendFrame(kit::Frame(std::move(chunk)), [self = shared_from_this(), bytes] { self->onSent(bytes); });
        {
            std::lock_guard lock(mutex_);
            inSendCall_ = false;
            if (!finishedEarly_) return;  // onSent() carries on when the send finishes
        }
    }
}

void VideoChunkPump::onSent(size_t bytes) {
    const auto now = clock_();
    {
        std::lock_guard lock(mutex_);
        sent_.emplace_back(now, bytes);
        while (!sent_.empty() && sent_.front().first < now - kRateWindow) sent_.pop_front();
        if (inSendCall_) {
            finishedEarly_ = true;
            return;
        }
    }
    sendWaiting();
}

}  // namespace host
