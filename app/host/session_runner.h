#pragma once
// Answers everything one phone sends during one session: hello and ping, starting and stopping
// the screen stream, pointer and keyboard input (through a token bucket, then handed to the
// session's input strand, so that typing never holds up the network), remote actions (each
// answered with an ack or an error once it has finished) and the agent's control requests.
// Everything else is ignored without a reply. A phone that falls silent (its link gone, its app
// suspended) has what it holds let go of, as at the session's end, while the session goes on.
//
// An actor on its own strand: handle() runs there, one frame at a time. The session accepter
// makes one runner per admitted session, awaits handle() for each frame its read loop delivers,
// in arrival order, and at the session's end awaits endInput() and calls stopStreaming().

#include "app/host/action_performer.h"
#include "app/host/agent_services.h"
#include "app/host/deadline_scheduler.h"
#include "app/host/input_translator.h"
#include "app/host/session_input.h"
#include "app/host/video_frame_sending.h"
#include "kit/control_frame.h"
#include "kit/frame.h"
#include "kit/rate_limiter.h"
#include "kit/wall_clock.h"
#include "platform/screen_capture.h"
#include "platform/video_encoder.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

namespace kit {
class SecureSession;
}

namespace host {

class VideoSessionControl;

class SessionRunner : public std::enable_shared_from_this<SessionRunner> {
public:
    // The input bucket: 600 tokens, refilled at 600 per second.
    static constexpr double kInputCapacity = 600;
    static constexpr double kInputRefillPerSecond = 600;
    // How many task summaries and briefings a list reply carries at most.
    static constexpr int kHistoryLimit = 30;
    static constexpr int kBriefingLimit = 4;
    // How long the phone may send nothing at all before the keys, buttons and modifiers it holds
    // are let go of. A phone whose link is gone or whose app is suspended sends nothing more,
    // while its session may take minutes to end, and a key it holds would stay down (and repeat)
    // all that time. A phone sends nothing of its own while it merely holds a key still, so a
    // hold this long with nothing else sent, not even a keep-alive ping, is let go of too. The
    // time counts from the last frame read: behind a frame the runner takes long over (an action
    // whose program runs on) nothing is read, and whether the phone is still there is unknown.
    static constexpr std::chrono::seconds kSilenceBeforeLettingGo{3};

    // What every runner of the application shares. All members are set.
    struct Services {
        // The agent host's coordinator and file views.
        AgentServices agent;
        // Seconds since 1 January 2001 UTC; read at creation and at each input frame.
        std::shared_ptr<const kit::WallClock> clock;
        // Where the screen stream captures and encodes.
        std::shared_ptr<platform::ScreenCapturer> capturer;
        std::shared_ptr<platform::VideoEncoderFactory> encoders;
        // Where remote actions run: they may block their thread for a long time (a shortcut until
        // its program exits), so this is a pool of its own (for example a
        // boost::asio::thread_pool's executor kept by the host), never the sessions' io threads.
        boost::asio::any_io_executor blockingExecutor;
        // Where each session's input is performed, on a strand of its own: typing a long text
        // takes seconds, so this is a pool of its own too, never the sessions' io threads.
        boost::asio::any_io_executor inputExecutor;
        // Times the phone's silence, on a clock that counts through suspend: a phone that held a
        // key when the computer went to sleep is let go of at the wake-up.
        std::shared_ptr<DeadlineScheduler> deadlines;

        // Throws std::invalid_argument when a member the runner uses is missing.
        void check() const;
    };

    // The runner's strand is made on `executor`. `localHello` is this computer's hello, sent in
    // answer to each hello of the phone. Throws std::invalid_argument when a service is missing.
    static std::shared_ptr<SessionRunner> create(const boost::asio::any_io_executor& executor,
                                                 std::shared_ptr<kit::SecureSession> session,
                                                 std::shared_ptr<InputTranslator> translator,
                                                 std::shared_ptr<ActionPerformer> actions,
                                                 kit::HelloPayload localHello, Services services);
    // Stops any stream.
    ~SessionRunner();
    SessionRunner(const SessionRunner&) = delete;
    SessionRunner& operator=(const SessionRunner&) = delete;

    // Handles one frame completely, reply included, before it returns, except input, which it
    // hands to the session's input strand and does not wait for. Never throws; a reply that
    // cannot be sent is dropped. May be awaited from any executor; runs on the runner's strand.
    boost::asio::awaitable<void> handle(kit::Frame frame);

    // Starts the screen stream at `fps` (0 is taken as 1); ignored while one runs. A failed start
    // sends the phone one error frame ("screen capture failed: " and the reason), and so does a
    // capture that stops by itself, after which the runner is idle again. Runs on the strand.
    boost::asio::awaitable<void> startStreaming(int fps);
    // Stops the stream, if any. Synchronous; callable from any thread (the session's end).
    void stopStreaming();
    // Ends the session's input: the text being typed stops between two characters, input still
    // waiting is dropped and the translator lets go of what the phone held. Resolves once that
    // has happened; may be awaited from any executor.
    boost::asio::awaitable<void> endInput();
    // Whether a stream runs.
    bool isStreaming() const;

    // The phone's most recent hello.
    std::optional<kit::HelloPayload> peerHello() const;

    // The largest payload a list reply may have and still fit into one control frame.
    static constexpr std::size_t kMaxListPayload = kit::FrameCodec::maxPayloadSize;
    // A list reply's JSON text made to fit: unchanged when the frame fits; otherwise, when the
    // text is a JSON array, the oldest items are dropped and long texts clipped until it fits.
    // `newestFirst` says which end of the array holds the newest items, unless the first and last
    // items both carry a time stamp under `timeKey`, whose order then decides. Returns the reply
    // to send, or none when it cannot be made to fit.
    static std::optional<kit::ControlFrame> fitListReply(kit::ControlFrame reply, bool newestFirst,
                                                         std::string_view timeKey = {});

private:
    class VideoLink;

    SessionRunner(const boost::asio::any_io_executor& executor, std::shared_ptr<kit::SecureSession> session,
                  std::shared_ptr<InputTranslator> translator, std::shared_ptr<ActionPerformer> actions,
                  kit::HelloPayload localHello, Services services);

    // The phone's silence: it is heard from with every frame.
    void frameArrived();
    void armSilence(std::chrono::nanoseconds delay);  // silenceMutex_ held
    void silenceDeadlineReached();

    // Strand only.
    boost::asio::awaitable<void> handleOnStrand(kit::Frame frame);
    boost::asio::awaitable<void> handleControl(kit::ControlFrame frame);
    boost::asio::awaitable<void> handleAgentControl(kit::ControlFrame frame);
    // Calls the agent host for one agent request; the reply, or none.
    std::optional<kit::ControlFrame> agentReply(const kit::ControlFrame& frame);
    static boost::asio::awaitable<void> startStreamingIn(std::shared_ptr<SessionRunner> self, int fps);
    boost::asio::awaitable<void> handleAction(kit::ActionFrame frame);
    void handleInput(const kit::InputFrame& frame);
    boost::asio::awaitable<void> reply(kit::ControlFrame frame);
    void startStreamingOnStrand(int fps);
    std::string scheduleText() const;

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<kit::SecureSession> session_;
    std::shared_ptr<SessionInput> input_;
    std::shared_ptr<ActionPerformer> actions_;
    kit::HelloPayload localHello_;
    Services services_;
    kit::RateLimiter limiter_;                    // strand only
    std::optional<kit::HelloPayload> peerHello_;  // guarded by helloMutex_
    mutable std::mutex helloMutex_;

    std::mutex silenceMutex_;
    std::chrono::nanoseconds lastHeard_{};        // guarded by silenceMutex_: on services_.deadlines
    bool inputEnded_ = false;                     // guarded by silenceMutex_
    std::unique_ptr<ScheduledDeadline> silence_;  // guarded by silenceMutex_: armed while heard from

    std::unique_ptr<VideoLink> videoLink_;
    mutable std::mutex videoMutex_;  // guards video_
    std::unique_ptr<VideoSessionControl> video_;
};

}  // namespace host
