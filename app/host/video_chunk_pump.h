#pragma once
// The chunks of one video stream on their way to the phone: buffers the newest 400 waiting
// chunks (a slow link loses the oldest) and sends them one at a time, in order, each send
// finished before the next begins. A frame that has waited longer than a second gives way to a
// newer one, so that a link slower than the stream shows the phone the present rather than a
// growing past; and once a frame the phone needs is lost, the frames that depend on it are not
// sent until the next key frame. Producers push from any thread; shared, because a send that
// finishes late still reaches it after its owner has let go.

#include "app/host/video_frame_sending.h"
#include "kit/video_chunk.h"

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>

namespace host {

class VideoChunkPump : public std::enable_shared_from_this<VideoChunkPump> {
public:
    using Clock = std::function<std::chrono::steady_clock::time_point()>;

    static constexpr size_t kBufferedChunks = 400;
    // How long a frame may wait for the link before a newer frame takes its place: the phone's
    // picture is never older than this plus what the link holds and carries.
    static constexpr std::chrono::milliseconds kMaxWait{1000};

    static std::shared_ptr<VideoChunkPump> create(VideoFrameSending& session,
                                                  size_t capacity = kBufferedChunks,
                                                  std::chrono::milliseconds maxWait = kMaxWait,
                                                  Clock clock = {});

    // Queues one chunk. The oldest waiting chunks are discarded when the buffer is full, and
    // whole frames that have waited longer than the longest wait when the chunk is of a newer
    // frame; a frame already under way is finished. The frames after a lost one that the phone
    // can no longer decode are discarded with it, up to the next key frame. True when the phone
    // is left without a picture until the next key frame: a chunk of the last key frame queued
    // or of a frame after it was lost, and no key frame waits after it.
    bool push(kit::VideoChunk chunk);
    // Ends the pump: waiting chunks are dropped and nothing more is sent (a send under way
    // finishes on its own). The session is not touched after close() returns.
    void close();
    // Chunks waiting (not yet handed to the session).
    size_t waiting() const;
    // Frames lost so far because they waited too long or the buffer was full (not those
    // discarded because a frame before them was lost).
    uint64_t droppedFrames() const;
    // What the session has taken per second over the last two seconds (since creation when
    // that is less): on a link slower than the stream, what the link carries.
    double sentBytesPerSecond() const;

private:
    struct Waiting {
        kit::VideoChunk chunk;
        std::chrono::steady_clock::time_point since;
    };

    static constexpr std::chrono::seconds kRateWindow{2};

    VideoChunkPump(VideoFrameSending& session, size_t capacity, std::chrono::milliseconds maxWait, Clock clock)
        : session_(session), capacity_(capacity), maxWait_(maxWait), clock_(std::move(clock)), created_(clock_()) {}
    void sendWaiting();
    void onSent(size_t bytes);
    // Under mutex_: the frame whose waiting chunks begin at `first` is discarded whole; true
    // when the phone is left without a picture until a key frame.
    bool dropFrame(std::deque<Waiting>::iterator first);
    // Under mutex_: a chunk of `frameID` was lost; true when the phone needed it.
    bool lose(uint32_t frameID);

    VideoFrameSending& session_;
    const size_t capacity_;
    const std::chrono::milliseconds maxWait_;
    const Clock clock_;
    const std::chrono::steady_clock::time_point created_;
    std::mutex callMutex_;  // held around each sendFrame() call
    mutable std::mutex mutex_;
    std::deque<Waiting> queue_;
    bool sending_ = false;        // a send is under way (or being started)
    bool inSendCall_ = false;     // inside session_.sendFrame()
    bool finishedEarly_ = false;  // that send finished before sendFrame() returned
    bool closed_ = false;
    std::optional<uint32_t> underWay_;      // the frame whose chunk was handed to the session last
    // A frame the phone needed was lost and no key frame has been queued since: the frames
    // pushed meanwhile cannot be decoded and are not queued.
    bool broken_ = false;
    uint64_t dropped_ = 0;
    // When each of the last sends finished and its bytes, for sentBytesPerSecond().
    std::deque<std::pair<std::chrono::steady_clock::time_point, size_t>> sent_;
};

}  // namespace host
