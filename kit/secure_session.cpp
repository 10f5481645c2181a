#include "kit/secure_session.h"

#include <optional>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace kit {

namespace asio = boost::asio;

// Holds the send turn for one send; hands it to the next waiting send when it goes away, also
// when the send failed. Lives on the strand.
class SecureSession::SendTurn {
public:
    explicit SendTurn(SecureSession& session) : session_(session) {}
    SendTurn(const SendTurn&) = delete;
    SendTurn& operator=(const SendTurn&) = delete;
    ~SendTurn() { session_.passSendTurn(); }

private:
    SecureSession& session_;
};

std::shared_ptr<SecureSession> SecureSession::create(const asio::any_io_executor& executor,
                                                     std::shared_ptr<Transport> transport,
                                                     std::unique_ptr<SecureChannel> channel,
                                                     std::shared_ptr<const FrameCoding> codec) {
    return std::shared_ptr<SecureSession>(
        new SecureSession(executor, std::move(transport), std::move(channel), std::move(codec)));
}

std::shared_ptr<SecureSession> SecureSession::create(const asio::any_io_executor& executor,
                                                     std::shared_ptr<Transport> transport,
                                                     std::unique_ptr<SecureChannel> channel) {
    return create(executor, std::move(transport), std::move(channel), std::make_shared<FrameCodec>());
}

SecureSession::SecureSession(const asio::any_io_executor& executor, std::shared_ptr<Transport> transport,
                             std::unique_ptr<SecureChannel> channel, std::shared_ptr<const FrameCoding> codec)
    : strand_(asio::make_strand(executor)),
      transport_(std::move(transport)),
      channel_(std::move(channel)),
      codec_(std::move(codec)),
      peerID_(channel_->peerID()) {}

asio::awaitable<void> SecureSession::send(Frame frame) {
    // Encoding needs nothing of the session's state, so it happens before the turn; a frame that
    // cannot be encoded never takes a counter.
    Bytes plaintext = codec_->encode(frame);
    auto self = shared_from_this();
    auto sending = self->sendRecord(std::move(plaintext));
    co_await asio::co_spawn(strand_, std::move(sending), asio::use_awaitable);
}

asio::awaitable<void> SecureSession::sendRecord(Bytes plaintext) {
    // Once called, a send keeps its place in the queue whatever happens to its caller.
    co_await asio::this_coro::throw_if_cancelled(false);
    if (sending_) {
        auto wait = [this](std::shared_ptr<ContinuationResumer<void>> resumer) {
            waitingSends_.push_back(std::move(resumer));
        };
        co_await awaitResumer<void>(std::move(wait));  // resumed holding the turn
    } else {
        sending_ = true;
    }
    SendTurn turn(*this);
    if (closed_.load()) throw TransportError::closed();
    const Bytes record = channel_->seal(plaintext);
    co_await transport_->send(record);
}

void SecureSession::passSendTurn() {
    if (waitingSends_.empty()) {
        sending_ = false;
        return;
    }
    auto next = std::move(waitingSends_.front());
    waitingSends_.pop_front();
    next->resumeReturning();
}

asio::awaitable<Bytes> SecureSession::openRecord(Bytes record) {
    co_return channel_->open(record);
}

asio::awaitable<Frame> SecureSession::receiveFrame() {
    auto self = shared_from_this();
    Bytes record = co_await transport_->receive();
    auto opening = openRecord(std::move(record));
    const Bytes plaintext = co_await asio::co_spawn(strand_, std::move(opening), asio::use_awaitable);
    co_return codec_->decode(plaintext);
}

asio::awaitable<void> SecureSession::run(FrameHandler onFrame, ErrorHandler onError) {
    auto self = shared_from_this();
    // Cancellation is looked at between records only; restored for the caller on the way out.
    const bool threwIfCancelled = co_await asio::this_coro::throw_if_cancelled();
    co_await asio::this_coro::throw_if_cancelled(false);

    for (;;) {
        const auto cancellation = co_await asio::this_coro::cancellation_state;
        if (cancellation.cancelled() != asio::cancellation_type::none) break;

        std::exception_ptr failure;
        Bytes record;
        try {
            record = co_await transport_->receive();
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await onError(failure);
            break;  // the transport is gone: the loop ends
        }

        std::optional<Frame> frame;
        try {
            auto opening = openRecord(std::move(record));
            const Bytes plaintext = co_await asio::co_spawn(strand_, std::move(opening), asio::use_awaitable);
            frame.emplace(codec_->decode(plaintext));
        } catch (...) {
            failure = std::current_exception();
        }
        if (failure) {
            co_await onError(failure);  // the record is skipped
            continue;
        }
        co_await onFrame(std::move(*frame));
    }
    co_await asio::this_coro::throw_if_cancelled(threwIfCancelled);
}

void SecureSession::close() noexcept {
    closed_.store(true);
    transport_->close();
}

}  // namespace kit
