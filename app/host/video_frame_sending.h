#pragma once
// Where a session's video chunks and video error frames leave: the session's secure link, seen
// from the screen stream. The session runner implements it over its SecureSession.

#include "kit/frame.h"

#include <functional>

namespace host {

class VideoFrameSending {
public:
    virtual ~VideoFrameSending() = default;
    // Starts sending one frame through the session and calls `done` exactly once when that send
    // has finished, whether it succeeded or not (the stream ignores send failures). Must not
    // wait for the transport; may call `done` before it returns. Called from any thread.
    virtual void sendFrame(kit::Frame frame, std::function<void()> done) = 0;
};

}  // namespace host
