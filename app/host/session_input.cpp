#include "app/host/session_input.h"

#include "platform/log.h"
#include "platform/typed_text.h"
#include "platform/unicode.h"

#include <exception>
#include <optional>
#include <string>
#include <utility>
#include <variant>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace host {

namespace asio = boost::asio;

namespace {

const platform::Logger& logger() {
    static const platform::Logger log("input");
    return log;
}

}  // namespace

std::optional<SessionInput::Release> SessionInput::releaseOf(const kit::InputFrame& frame) {
    using F = kit::InputFrame;
    if (const auto* up = frame.as<F::KeyUp>()) return Release{frame.opcode(), up->keyCode};
    if (const auto* up = frame.as<F::KeyUpHID>()) return Release{frame.opcode(), up->usage};
    if (const auto* up = frame.as<F::MouseUp>())
        return Release{frame.opcode(), static_cast<uint32_t>(up->button)};
    return std::nullopt;
}

bool SessionInput::letIn(kit::InputFrame& frame, std::size_t cost) {
    const bool fits = waitingBytes_ + cost <= kWaitingLimit;
    const auto drop = [this] {
        if (!dropping_)
            logger().error("input dropped: the session's input waiting to be performed is too large");
        dropping_ = true;
        return false;
    };
    if (auto* set = std::get_if<kit::InputFrame::SetModifiers>(&frame.message)) {
        // The modifiers the phone holds are a state that every later frame reads. Beyond the
        // limit only what lets go of a modifier goes in, as the modifiers still held, so that they
        // can only shrink there: a modifier pressed then is dropped like any other press.
        if (!fits) {
            const kit::ModifierFlags kept = set->modifiers & queuedModifiers_;
            if (kept == queuedModifiers_) return drop();
            set->modifiers = kept;
        }
        queuedModifiers_ = set->modifiers;
        return true;
    }
    if (const std::optional<Release> release = releaseOf(frame)) {
        // A release goes in whatever waits: dropped, it would leave a key down and repeating.
        // Beyond the limit each goes in once until anything else does: between two releases of
        // the same key no press waits, so the second would let go of nothing. What waits stays
        // bounded.
        return fits || releasesBeyond_.insert(*release).second;
    }
    if (!fits) return drop();
    releasesBeyond_.clear();
    return true;
}

std::shared_ptr<SessionInput> SessionInput::create(const asio::any_io_executor& executor,
                                                   std::shared_ptr<InputTranslator> translator) {
    return std::shared_ptr<SessionInput>(new SessionInput(executor, std::move(translator)));
}

SessionInput::SessionInput(const asio::any_io_executor& executor, std::shared_ptr<InputTranslator> translator)
    : strand_(asio::make_strand(executor)), translator_(std::move(translator)) {}

void SessionInput::post(kit::InputFrame frame) {
    std::size_t cost = sizeof(kit::InputFrame);
    if (auto* text = std::get_if<kit::InputFrame::UnicodeText>(&frame.message)) {
        // What the text types, so that no piece ends between the two halves of one line end.
        text->text = platform::typedText(text->text);
        cost += text->text.size();
    }
    std::lock_guard lock(lock_);
    if (ended_ || !letIn(frame, cost)) return;
    enqueue(Waiting{std::move(frame), cost});
}

void SessionInput::letGo() {
    std::lock_guard lock(lock_);
    if (ended_) return;
    // A release is never dropped, whatever waits; one waiting last already lets go of all.
    if (!waiting_.empty() && !waiting_.back().frame) return;
    queuedModifiers_ = {};
    enqueue(Waiting{std::nullopt, sizeof(Waiting)});
}

void SessionInput::enqueue(Waiting waiting) {
    waitingBytes_ += waiting.cost;
    waiting_.push_back(std::move(waiting));
    if (scheduled_) return;
    scheduled_ = true;
    asio::post(strand_, [self = shared_from_this()] { self->performNext(); });
}

void SessionInput::performNext() {
    std::optional<kit::InputFrame> next;
    {
        std::lock_guard lock(lock_);
        if (ended_ || waiting_.empty()) {
            scheduled_ = false;
            return;
        }
        Waiting& front = waiting_.front();
        bool done = true;
        // No frame: the translator lets go of what the phone holds, below.
        const auto* text =
            front.frame ? std::get_if<kit::InputFrame::UnicodeText>(&front.frame->message) : nullptr;
        if (text) {
            const std::string_view rest = std::string_view(text->text).substr(front.typedUpTo);
            const std::string_view piece = platform::codePointPrefix(rest, kPieceCharacters);
            next.emplace(kit::InputFrame::UnicodeText{std::string(piece)});
            front.typedUpTo += piece.size();
            done = front.typedUpTo >= text->text.size();
        } else if (front.frame) {
            next.emplace(std::move(*front.frame));
        }
        if (done) {
            waitingBytes_ -= front.cost;
            waiting_.pop_front();
            if (waiting_.empty()) dropping_ = false;
        }
    }
    // The input goes on whatever one frame does: a failure is logged and the frame dropped.
    try {
        if (next)
            translator_->handle(*next);
        else
            translator_->releaseAll();
    } catch (const std::exception& error) {
        logger().error(std::string("could not perform an input frame: ") + error.what());
    }
    std::lock_guard lock(lock_);
    if (ended_ || waiting_.empty()) {
        scheduled_ = false;
        return;
    }
    // Behind whatever other work the strand's pool has: another session's input goes first.
    asio::post(strand_, [self = shared_from_this()] { self->performNext(); });
}

asio::awaitable<void> SessionInput::end() {
    {
        std::lock_guard lock(lock_);
        ended_ = true;
        waiting_.clear();
        waitingBytes_ = 0;
    }
    // Stops a text being typed now, from this thread; the release waits on the strand for the
    // frame being performed to return.
    translator_->stop();
    auto releasing = releaseHeld(shared_from_this());
    co_await asio::co_spawn(strand_, std::move(releasing), asio::use_awaitable);
    // After the release, on the strand, without holding up the rest of the session's end: the
    // keyboard waits until the window has read what used its spare keys.
    asio::post(strand_, [translator = translator_] { translator->giveBackKeys(); });
}

asio::awaitable<void> SessionInput::releaseHeld(std::shared_ptr<SessionInput> self) {
    self->translator_->releaseAll();
    co_return;
}

}  // namespace host
