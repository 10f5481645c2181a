#pragma once
// Carries out one session's input apart from the network threads. The session's runner hands
// each input frame over (post) and goes on at once; the frames are performed one at a time, in
// the order they came, on a strand of the input executor (a pool of its own). A text goes to the
// translator kPieceCharacters characters at a time and the strand is given up between pieces, so
// the input of other sessions, on their own strands of the same pool, goes in between even while
// every thread of the pool is typing. At the session's end, end() stops the input: the text being
// typed stops between two characters, frames still waiting are dropped, and the translator then
// lets go of what the phone held and, after that, gives the keyboard's spare keys back. The
// frames waiting at any time are bounded (kWaitingLimit bytes); one beyond that is dropped and
// logged, unless it releases something (a key up, a button up, a modifier the phone lets go of):
// releases are never dropped, and go in order behind what waits. letGo() lets go of what the
// phone holds, as the end does, in order behind what waits, while the input goes on (the phone
// has fallen silent). post(), letGo() and end() may be called from any thread.

#include "app/host/input_translator.h"
#include "kit/input_frame.h"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

namespace host {

class SessionInput : public std::enable_shared_from_this<SessionInput> {
public:
    // How many characters of a text are typed before the strand is given up.
    static constexpr std::size_t kPieceCharacters = 64;
    // How many bytes of input may wait (a text counts its bytes, every frame its own size):
    // several long texts, or minutes of pointer moves behind one.
    static constexpr std::size_t kWaitingLimit = 4 * 1024 * 1024;

    // The strand is made on `executor`.
    static std::shared_ptr<SessionInput> create(const boost::asio::any_io_executor& executor,
                                                std::shared_ptr<InputTranslator> translator);
    SessionInput(const SessionInput&) = delete;
    SessionInput& operator=(const SessionInput&) = delete;

    // Queues the frame behind the session's earlier ones; nothing once the input has ended.
    void post(kit::InputFrame frame);
    // Queues the release of what the phone holds (keys, buttons, modifiers) behind the session's
    // earlier frames; the input goes on, and a later release of what was let go of posts nothing.
    // Nothing once the input has ended.
    void letGo();
    // Stops the input for good and lets go of what the phone held; resolves once the frame that
    // was being performed has stopped and the release is done. The spare keys are given back
    // after that, on the strand. May be awaited from any executor.
    boost::asio::awaitable<void> end();

private:
    struct Waiting {
        std::optional<kit::InputFrame> frame;  // none: let go of what the phone holds
        std::size_t cost = 0;
        std::size_t typedUpTo = 0;  // bytes of a text already handed to the translator
    };

    SessionInput(const boost::asio::any_io_executor& executor, std::shared_ptr<InputTranslator> translator);

    // A key or button let go of: the kind of the frame and its key or button.
    using Release = std::pair<kit::InputOpcode, uint32_t>;

    // The key or button the frame lets go of, if it is a key up or a button up.
    static std::optional<Release> releaseOf(const kit::InputFrame& frame);
    // Whether the frame, which costs `cost`, goes in behind what waits; a change of the
    // modifiers beyond the limit is cut down to what it lets go of. lock_ held.
    bool letIn(kit::InputFrame& frame, std::size_t cost);
    // Queues `waiting` and makes sure the strand performs it. lock_ held.
    void enqueue(Waiting waiting);
    // Strand only: performs the next frame, or the next piece of a text.
    void performNext();
    static boost::asio::awaitable<void> releaseHeld(std::shared_ptr<SessionInput> self);

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<InputTranslator> translator_;

    std::mutex lock_;
    std::deque<Waiting> waiting_;   // guarded by lock_
    std::size_t waitingBytes_ = 0;  // guarded by lock_
    bool scheduled_ = false;        // guarded by lock_: performNext is queued or running
    bool ended_ = false;            // guarded by lock_
    bool dropping_ = false;         // guarded by lock_: a dropped frame was logged
    // Guarded by lock_: the keys and buttons let go of beyond the limit since anything else
    // went in, and the modifiers the phone holds once everything waiting has been performed.
    std::set<Release> releasesBeyond_;
    kit::ModifierFlags queuedModifiers_;
};

}  // namespace host
