#pragma once
// The established, encrypted link to one phone: frames are encoded, sealed and sent as one
// record each; the read loop opens and decodes each record it receives and hands the frames
// over one at a time. An actor on its own strand: the channel (send counter and replay state)
// is only ever touched there, one operation at a time between awaits. send() and run() may be
// awaited from any executor; close() may be called from any thread.

#include <atomic>
#include <cstdint>
#include <deque>
#include <exception>
#include <functional>
#include <memory>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/strand.hpp>

#include "kit/frame.h"
#include "kit/peer_id.h"
#include "kit/secure_channel.h"
#include "kit/transport.h"

namespace kit {

class SecureSession : public std::enable_shared_from_this<SecureSession> {
public:
    using FrameHandler = std::function<boost::asio::awaitable<void>(Frame)>;
    using ErrorHandler = std::function<boost::asio::awaitable<void>(std::exception_ptr)>;

    // Keeps the three and reads the peer from the channel; starts nothing. The transport has been
    // started and has carried the handshake already. The session's strand is made on `executor`.
    static std::shared_ptr<SecureSession> create(const boost::asio::any_io_executor& executor,
                                                 std::shared_ptr<Transport> transport,
                                                 std::unique_ptr<SecureChannel> channel,
                                                 std::shared_ptr<const FrameCoding> codec);
    // With the wire's own frame codec.
    static std::shared_ptr<SecureSession> create(const boost::asio::any_io_executor& executor,
                                                 std::shared_ptr<Transport> transport,
                                                 std::unique_ptr<SecureChannel> channel);

    SecureSession(const SecureSession&) = delete;
    SecureSession& operator=(const SecureSession&) = delete;

    // The peer the handshake authenticated.
    const PeerID& peerID() const { return peerID_; }

    // Encodes, seals and transmits the frame as one record. Sends are served one at a time in
    // the order they were called; a record is sealed only when its send reaches the head of the
    // queue, and the next is sealed only after the transport has taken this one, so counter
    // order is wire order. Throws the codec's error (no counter used), the channel's error or
    // the transport's; after close() every waiting or later send fails with
    // TransportError::closed().
    boost::asio::awaitable<void> send(Frame frame);

    // Receives, opens and decodes exactly one record; the first failure is thrown unchanged.
    // Not to be called while run() is reading.
    boost::asio::awaitable<Frame> receiveFrame();

    // The read loop: hands each frame to `onFrame` and waits for it before reading the next. A
    // record that cannot be opened (forged, damaged, replayed) or decoded goes to `onError` and
    // is skipped. A transport failure goes to `onError` exactly once and ends the loop, which
    // never throws. Returns between records once the awaiting coroutine has been cancelled; a
    // loop waiting for a record waits until the transport delivers or fails (close() ends it).
    // The handlers are used only during the call and do not hold the session: they may send.
    // They are expected not to throw; whatever they throw passes out of run().
    boost::asio::awaitable<void> run(FrameHandler onFrame, ErrorHandler onError);

    // Closes the transport, failing every pending send and receive. Synchronous, idempotent,
    // callable from any thread.
    void close() noexcept;

private:
    SecureSession(const boost::asio::any_io_executor& executor, std::shared_ptr<Transport> transport,
                  std::unique_ptr<SecureChannel> channel, std::shared_ptr<const FrameCoding> codec);

    class SendTurn;

    // Strand only.
    boost::asio::awaitable<void> sendRecord(Bytes plaintext);
    boost::asio::awaitable<Bytes> openRecord(Bytes record);
    void passSendTurn();

    boost::asio::strand<boost::asio::any_io_executor> strand_;
    std::shared_ptr<Transport> transport_;
    std::unique_ptr<SecureChannel> channel_;  // strand only
    std::shared_ptr<const FrameCoding> codec_;
    PeerID peerID_;
    std::atomic<bool> closed_{false};

    // The send turn, strand only: whether a send holds it, and the sends waiting for it in
    // call order.
    bool sending_ = false;
    std::deque<std::shared_ptr<ContinuationResumer<void>>> waitingSends_;
};

}  // namespace kit
