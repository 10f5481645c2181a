#pragma once
// Streams the main display as H.264: captures and scales on its capture thread, encodes on its
// encoding thread, and hands every access unit (Annex-B) to a callback on the encoding thread.
// A screen that has gone still has its last picture encoded once more, sharp, and then costs
// nothing until it changes; a display that changes size is opened again at its new size.
// start() and stop() are called from the owner's thread (the session's video control).

#include "platform/screen_capture.h"
#include "platform/video_encoder.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace host {

// A stream could not start. code 1: no display to capture; 2: the encoder could not be made.
class StreamError : public std::runtime_error {
public:
    StreamError(int code, const std::string& description) : std::runtime_error(description), code_(code) {}
    int code() const { return code_; }

private:
    int code_;
};

class ScreenStreamer {
public:
    // (access unit, isKeyframe, width, height); called on the encoding thread.
    using OnEncodedFrame = std::function<void(std::vector<uint8_t>, bool, int, int)>;
    // Capture stopped by itself; the reason is a sentence. Called once, on the capture thread.
    using OnCaptureStopped = std::function<void(const std::string&)>;

    static constexpr int maxLongEdge = 1600;
    // Pictures waiting between capture and encoder. One: when the encoder falls behind, the
    // waiting picture is replaced by the newer one, so the phone always gets the freshest screen
    // and no picture waits longer than one encode.
    static constexpr size_t kPendingPictures = 1;
    // How long the screen stays unchanged before its last picture is refined: longer than the
    // pauses within motion, short enough that the phone is sharp soon after the screen stops.
    static constexpr std::chrono::milliseconds kStillDelay{200};

    ScreenStreamer(platform::ScreenCapturer& capturer, platform::VideoEncoderFactory& encoders,
                   OnEncodedFrame onEncodedFrame, OnCaptureStopped onCaptureStopped = {});
    // Stops like stop().
    ~ScreenStreamer();
    ScreenStreamer(const ScreenStreamer&) = delete;
    ScreenStreamer& operator=(const ScreenStreamer&) = delete;

    // Finds the display, sets up encoder and capture, and returns once capture runs. Throws
    // StreamError, platform::CaptureError or platform::EncoderError; nothing keeps running then.
    // fps must be at least 1.
    void start(int fps, int bitrate);
    // Stops capture and encoder and clears the captured display id; again only clears the id.
    void stop();

    // The phone has lost part of the stream: the next picture encoded is a key frame, and one
    // is encoded also when the screen stays still. Any thread.
    void requestKeyframe();
    // The average bit rate of the pictures encoded from now on (start() sets the first). Any
    // thread.
    void setBitrate(int bitsPerSecond);

    // The size pictures are encoded at now.
    int width() const { return width_; }
    int height() const { return height_; }
    // Access units handed to the callback so far.
    int64_t frameCount() const { return frameCount_; }

    // The encoded size for a display: the long edge at most maxLongEdge, never enlarged, each
    // side rounded down to an even number.
    static std::pair<int, int> encodedSize(int displayWidth, int displayHeight);
    // Slice threads for encoding width x height pictures: enough that no slice holds more than
    // kMacroblocksPerSlice macroblocks, at most 4 and at most `cores` (0: unknown), at least 1.
    // More threads finish a picture sooner but cost more CPU in all.
    static int encoderThreads(int width, int height, unsigned cores);
    static constexpr int kMacroblocksPerSlice = 1500;  // about 2.5 ms of x264 on a moving screen
    // The main display if listed, else the first; throws StreamError 1 when none is listed.
    static platform::DisplayInfo pickDisplay(const std::vector<platform::DisplayInfo>& displays);

    // `picture` replaces `dropped`, which the encoder never got: what `picture` changed since
    // `dropped` becomes what it changed since the picture `dropped` followed, or unknown.
    static void takeOverChanges(platform::I420Frame& picture, const platform::I420Frame& dropped);

private:
    struct Opened {
        std::unique_ptr<platform::DisplayCapture> capture;
        std::unique_ptr<platform::VideoEncoder> encoder;
        int width = 0, height = 0;
    };
    // Finds the display and opens it with an encoder of its size; throws as start() does.
    Opened open();
    void captureLoop(std::unique_ptr<platform::DisplayCapture> capture);
    void encodeLoop(std::unique_ptr<platform::VideoEncoder> encoder, int width, int height);
    void emit(const platform::EncodedSample& sample, int width, int height);

    platform::ScreenCapturer& capturer_;
    platform::VideoEncoderFactory& encoders_;
    OnEncodedFrame onEncodedFrame_;
    OnCaptureStopped onCaptureStopped_;
    int fps_ = 0;
    int fullBitrate_ = 0;           // asked of start()
    std::atomic<int> bitrate_{0};  // asked for now
    std::atomic<int> width_{0};
    std::atomic<int> height_{0};
    std::atomic<int64_t> frameCount_{0};

    // Between the two threads.
    std::mutex mutex_;
    std::condition_variable wake_;
    bool stopping_ = false;
    std::deque<platform::I420Frame> ready_;   // captured, waiting for the encoder
    std::vector<platform::I420Frame> spare_;  // buffers to capture into again
    // The encoder for the display opened again at another size, until the encoding thread
    // takes it; every waiting picture is of the encoder's size.
    Opened reopened_;
    bool keyframeWanted_ = false;  // the next picture encoded, or a refinement, is a key frame
    std::thread captureThread_;
    std::thread encodeThread_;
};

}  // namespace host
