#pragma once
// The chunks of one video stream on their way to the phone: buffers the newest 400 waiting
// chunks (a slow link loses the oldest) and sends them one at a time, in order, each send
// finished before the next begins. Producers push from any thread; shared, because a send that
// finishes late still reaches it after its owner has let go.

#include "app/host/video_frame_sending.h"
#include "kit/video_chunk.h"

#include <deque>
#include <memory>
#include <mutex>
#include <optional>

namespace host {

class VideoChunkPump : public std::enable_shared_from_this<VideoChunkPump> {
public:
    static constexpr size_t kBufferedChunks = 400;

    static std::shared_ptr<VideoChunkPump> create(VideoFrameSending& session,
                                                  size_t capacity = kBufferedChunks);

    // Queues one chunk, discarding the oldest waiting chunk when the buffer is full. True when
    // the chunk discarded belongs to the last key frame queued or a frame after it: the phone
    // cannot show the stream again before the next key frame.
    bool push(kit::VideoChunk chunk);
    // Ends the pump: waiting chunks are dropped and nothing more is sent (a send under way
    // finishes on its own). The session is not touched after close() returns.
    void close();
    // Chunks waiting (not yet handed to the session).
    size_t waiting() const;

private:
    VideoChunkPump(VideoFrameSending& session, size_t capacity) : session_(session), capacity_(capacity) {}
    void sendWaiting();
    void onSent();

    VideoFrameSending& session_;
    const size_t capacity_;
    std::mutex callMutex_;  // held around each sendFrame() call
    mutable std::mutex mutex_;
    std::deque<kit::VideoChunk> queue_;
    bool sending_ = false;        // a send is under way (or being started)
    bool inSendCall_ = false;     // inside session_.sendFrame()
    bool finishedEarly_ = false;  // that send finished before sendFrame() returned
    bool closed_ = false;
    std::optional<uint32_t> lastKeyframe_;  // the frame id of the last key frame queued
};

}  // namespace host
