/*
 * Carries transport records over one WebSocket connection to the relay, with or without TLS. The
 * RelayTransport coroutines wrap their calls in resumers and hand them to a shared connection
 * object, which does the network work on its strand and resumes the callers afterwards. start()
 * comes first: it connects, shakes hands and sends the rendezvous token as a text message; records
 * then travel as binary messages. Incoming records are read ahead into a bounded queue. close(),
 * release() and network failures lead to cancel(), which closes the socket and tells the watchers.
 */
#include "kit/relay_transport.h"

#include <cerrno>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <type_traits>
#include <utility>

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <boost/asio/error.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl/context.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/host_name_verification.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/stream_traits.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/websocket/error.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/beast/websocket/stream.hpp>

#include "kit/tcp_transport.h"

namespace kit {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Bytes = std::vector<std::uint8_t>;
using DoneResumer = ContinuationResumer<void>;
using ReceiveResumer = ContinuationResumer<Bytes>;

// What both kinds of connection (plain and TLS) offer the transport. start(), send(),
// receive(), close() and release() may be called from any thread.
struct RelayTransport::Connection {
    virtual ~Connection() = default;
    virtual void start(std::shared_ptr<DoneResumer> resumer) = 0;
    virtual void send(Bytes message, bool text, std::shared_ptr<DoneResumer> resumer) = 0;
    virtual void receive(std::shared_ptr<ReceiveResumer> resumer) = 0;
    virtual void close() noexcept = 0;
    // The owner let go without closing: drop the connection without a close message.
    virtual void release() noexcept = 0;
    virtual void whenGone(std::function<void()> gone) = 0;

    // Set by the RelayTransport constructor before the connection is started and just read
    // afterwards, so it needs no lock.
    Bytes rendezvousToken;
};

namespace {

using PlainWebSocket = websocket::stream<beast::tcp_stream>;
using SecureWebSocket = websocket::stream<ssl::stream<beast::tcp_stream>>;

// Gives an exception_ptr rather than throwing, so that the failure can be stored in incomingEnd_
// and handed to several receive() calls.
std::exception_ptr closedError() {
    return std::make_exception_ptr(TransportError::closed());
}

// One WebSocket connection to the relay over `Stream` (plain or TLS). The stream, the resolver,
// the close timer and the write queue belong to the strand; the lock guards the fields that
// callers on other threads touch as well.
template <typename Stream>
class RelayLink final : public RelayTransport::Connection,
                        public std::enable_shared_from_this<RelayLink<Stream>> {
    // Chooses the TLS branches at compile time; the plain stream has no TLS layer for that code to
    // compile against.
    static constexpr bool secure = std::is_same_v<Stream, SecureWebSocket>;

public:
    RelayLink(const asio::any_io_executor& executor, std::optional<RelayEndpoint> endpoint,
              std::string invalidURL)
        : strand_(asio::make_strand(executor)),
          endpoint_(std::move(endpoint)),
          invalidURL_(std::move(invalidURL)),
          tlsContext_(makeTlsContext()),
          ws_(makeStream(strand_, tlsContext_.get())),
          resolver_(strand_),
          closeTimer_(strand_) {
        // A longer incoming message makes the read fail, and onMessage() then ends the connection.
        ws_.read_message_max(maxTransportRecordSize);
        // Sends a message as a single frame instead of splitting it to fit the write buffer.
        ws_.auto_fragment(false);
    }

    void start(std::shared_ptr<DoneResumer> resumer) override {
        {
            std::lock_guard guard(lock_);
            // A start is accepted once. A second call, or one after close(), keeps its resumer and
            // is failed below with `closed`.
            if (!isClosed_ && !isReady_ && !startRequested_) {
                startRequested_ = true;
                pendingStart_ = resumer;
                resumer = nullptr;
            }
        }
        if (resumer) {
            resumer->resumeThrowing(TransportError::closed());
            return;
        }
        // The posted handler holds a shared pointer, as do the handlers of the operations that
        // follow, so the link outlives its owner until they have run.
        asio::post(strand_, [self = this->shared_from_this()] { self->connect(); });
    }

    void send(Bytes message, bool text, std::shared_ptr<DoneResumer> resumer) override {
        // 0 stands for a refused send; real ids begin at 1.
        std::uint64_t id = 0;
        {
            std::lock_guard guard(lock_);
            if (!isClosed_) {
                id = nextSendId_++;
                // Registered before the work is posted, so that end() can fail this caller at
                // once, even if the strand has not yet reached the write or is busy with an
                // earlier one.
                pendingSends_.emplace(id, resumer);
            }
        }
        if (id == 0) {
            resumer->resumeThrowing(TransportError::closed());
            return;
        }
        asio::post(strand_, [self = this->shared_from_this(),
                             write = Write{std::move(message), text, std::move(resumer), id}]() mutable {
            self->enqueue(std::move(write));
        });
    }

    void receive(std::shared_ptr<ReceiveResumer> resumer) override {
        std::optional<Bytes> record;
        std::exception_ptr failure;
        bool resumeReading = false;
        {
            std::lock_guard guard(lock_);
            // The cases are tried in this order on purpose. A closed link refuses at once;
            // otherwise queued records are handed out before the stored end is reported, so
            // records that arrived ahead of a failure are not lost.
            if (isClosed_) {
                failure = closedError();
            } else if (!incoming_.empty()) {
                record = std::move(incoming_.front());
                incoming_.pop_front();
                incomingBytes_ -= weight(*record);
                // Reading starts again as soon as the queue is below the limit. Clearing the flag
                // under the lock lets a single receive() post the restart.
                if (readPaused_ && incomingBytes_ < relayReadAheadLimit) {
                    readPaused_ = false;
                    resumeReading = true;
                }
            } else if (incomingEnd_) {
                failure = incomingEnd_;
            } else if (pendingReceive_) {
                // One reader at a time: a second receive would steal the first one's record.
                failure = std::make_exception_ptr(
                    TransportError::connectionFailed("another receive is already waiting"));
            } else {
                // This branch alone moves the resumer away, and it leaves record and failure
                // empty, so the code below does not touch the resumer again.
                pendingReceive_ = std::move(resumer);
            }
        }
        // The stream belongs to the strand, so the read is posted there rather than started on the
        // caller's thread.
        if (resumeReading) asio::post(strand_, [self = this->shared_from_this()] { self->readNext(); });
        if (record) {
            resumer->resumeReturning(std::move(*record));
        } else if (failure) {
            resumer->resumeThrowing(failure);
        }
    }

    void close() noexcept override { end(true); }
    void release() noexcept override { end(false); }

    void whenGone(std::function<void()> gone) override {
        {
            std::lock_guard guard(lock_);
            // The check and the push share one lock, so tellGone() cannot slip between them and
            // leave a watcher that is not called. When the link is already gone, the callback runs
            // at once on the caller's thread.
            if (!isGone_) {
                goneWatchers_.push_back(std::move(gone));
                return;
            }
        }
        gone();
    }

    // A connection that goes without cancel() (only if the post in end() failed) is gone now.
    ~RelayLink() override { tellGone(); }

private:
    struct Write {
        Bytes message;
        bool text;
        std::shared_ptr<DoneResumer> resumer;
        std::uint64_t id;
    };

    // Gives null for a plain link. The context sits behind a pointer so that one constructor can
    // serve both kinds of stream.
    static std::unique_ptr<ssl::context> makeTlsContext() {
        if constexpr (!secure) {
            return nullptr;
        } else {
            auto context = std::make_unique<ssl::context>(ssl::context::tls_client);
            // The system's trust store (SSL_CERT_FILE and SSL_CERT_DIR override it).
            context->set_default_verify_paths();
            // Without this the handshake would accept a certificate that no trusted authority has
            // signed.
            context->set_verify_mode(ssl::verify_peer);
            // Refuses protocol versions older than TLS 1.2.
            SSL_CTX_set_min_proto_version(context->native_handle(), TLS1_2_VERSION);
            return context;
        }
    }

    // The stream is built on the strand, so its completion handlers run there and may use the
    // strand's fields without the lock.
    static Stream makeStream(asio::strand<asio::any_io_executor>& strand, ssl::context* context) {
        if constexpr (secure) {
            return Stream(strand, *context);
        } else {
            (void)context;
            return Stream(strand);
        }
    }

    // Adds 64 to the size so that empty and tiny records count towards the read-ahead limit too:
    // 1000 empty records weigh 64000. Adding and removing must both use this function, or
    // incomingBytes_ would drift.
    static std::size_t weight(const Bytes& record) { return record.size() + 64; }

    tcp::socket& socket() { return beast::get_lowest_layer(ws_).socket(); }

    // Strand only. Resolve, connect, TLS, WebSocket opening handshake.
    void connect() {
        // close() or release() can get ahead of the posted connect; the waiting start has then
        // been failed already.
        if (cancelled_) return;
        if (!endpoint_) {
            // A URL that could not be read is reported here, through the caller of start(), and
            // not by the constructor.
            failStart(TransportError::connectionFailed(invalidURL_));
            return;
        }
        resolver_.async_resolve(endpoint_->host, endpoint_->port,
                                [self = this->shared_from_this()](
                                    const error_code& error, const tcp::resolver::results_type& results) {
                                    // cancelled_ may be set although the operation itself
                                    // succeeded. failStart() then resumes nobody, because cancel()
                                    // has already taken the pending start.
                                    if (error || self->cancelled_) return self->failStart(error);
                                    // The results can hold several addresses; they are tried in
                                    // turn until one connects.
                                    beast::get_lowest_layer(self->ws_).async_connect(
                                        results, [self](const error_code& error, const tcp::endpoint&) {
                                            self->connected(error);
                                        });
                                });
    }

    void connected(const error_code& error) {
        if (error || cancelled_) return failStart(error);
        // TLS and WebSocket write whole records, each write finishing once the socket took all of
        // it: with little room for unsent bytes, the next record waits with the sender until
        // the link has carried the one before.
        setRecordSocketOptions(socket());
        if constexpr (secure) {
            auto& tls = ws_.next_layer();
            // make_address() serves as a test here: it sets the error when the host is a name and
            // not an address literal.
            error_code notAnAddress;
            asio::ip::make_address(endpoint_->host, notAnAddress);
            // Server name indication carries names only, never address literals.
            if (notAnAddress && !SSL_set_tlsext_host_name(tls.native_handle(), endpoint_->host.c_str())) {
                return failStart(
                    error_code(static_cast<int>(::ERR_get_error()), asio::error::get_ssl_category()));
            }
            tls.set_verify_mode(ssl::verify_peer);
            // Checking the chain alone would accept a valid certificate issued for another host.
            // This callback ties it to the host in the URL, and it has to be in place before the
            // handshake starts.
            tls.set_verify_callback(ssl::host_name_verification(endpoint_->host));
            tls.async_handshake(ssl::stream_base::client,
                                [self = this->shared_from_this()](const error_code& error) {
                                    if (error || self->cancelled_) return self->failStart(error);
                                    self->upgrade();
                                });
        } else {
            upgrade();
        }
    }

    void upgrade() {
        // The opening request carries the Host header and the path and query that
        // RelayEndpoint::parse() prepared.
        ws_.async_handshake(endpoint_->hostHeader, endpoint_->target,
                            [self = this->shared_from_this()](const error_code& error) {
                                if (error || self->cancelled_) return self->failStart(error);
                                self->becameReady();
                            });
    }

    void becameReady() {
        std::shared_ptr<DoneResumer> starting;
        {
            std::lock_guard guard(lock_);
            if (isClosed_) return;  // close() has ended the start and drops the connection next
            // Set under the lock that end() also takes. A close() thus either finds the link ready
            // and sends a close message, or comes first and makes this function return above.
            isReady_ = true;
            starting = std::move(pendingStart_);
        }
        // The first read is started before the caller of start() goes on, so messages and pings
        // are handled from the beginning.
        readNext();
        if (starting) starting->resumeReturning();
    }

    void failStart(const error_code& error) {
        // An aborted operation means that the link was taken down on this side, so it is reported
        // as `closed` and not as a network error.
        failStart(error == asio::error::operation_aborted
                      ? TransportError::closed()
                      : TransportError::connectionFailed(error.message()));
    }

    void failStart(TransportError failure) {
        std::shared_ptr<DoneResumer> starting;
        bool closedMeanwhile = false;
        {
            std::lock_guard guard(lock_);
            // Taken before cancel() runs. Otherwise cancel() would find the pending start itself
            // and fail it with `closed`, and the real reason would be lost.
            starting = std::move(pendingStart_);
            closedMeanwhile = isClosed_;
        }
        cancel();
        if (!starting) return;
        if (closedMeanwhile) {
            starting->resumeThrowing(TransportError::closed());
        } else {
            starting->resumeThrowing(std::move(failure));
        }
    }

    // Strand only. One read stays pending while the connection is up, so that the WebSocket layer
    // answers pings even while the owner is busy; records wait in `incoming_` for receive().
    void readNext() {
        // A restart posted by receive() can arrive while a read is running, and the stream allows
        // one read at a time; reading_ makes the extra call do nothing.
        if (cancelled_ || reading_) return;
        {
            std::lock_guard guard(lock_);
            if (isClosed_ || incomingEnd_) return;
            // With no read running, unread data fills the socket's buffers and TCP slows the relay
            // down. The limit is checked before a read, so the queue can pass it by one record.
            if (incomingBytes_ >= relayReadAheadLimit) {
                readPaused_ = true;
                return;
            }
        }
        reading_ = true;
        ws_.async_read(readBuffer_, [self = this->shared_from_this()](const error_code& error, std::size_t) {
            self->reading_ = false;
            self->onMessage(error);
        });
    }

    void onMessage(const error_code& error) {
        if (error) {
            // Worked out before cancel() sets cancelled_; after that, sendFailure() would report
            // any error as `closed`.
            const std::exception_ptr failure = receiveFailure(error);
            std::shared_ptr<ReceiveResumer> waiting;
            {
                std::lock_guard guard(lock_);
                // The first cause is kept, so later receive() calls report what really ended the
                // link.
                if (!incomingEnd_) incomingEnd_ = failure;
                if (incoming_.empty()) waiting = std::move(pendingReceive_);
            }
            cancel();
            if (waiting) waiting->resumeThrowing(failure);
            return;
        }
        // A flat_buffer keeps the message in one contiguous block, so a single pointer and size
        // cover all of it.
        const auto data = readBuffer_.cdata();
        const auto* begin = static_cast<const std::uint8_t*>(data.data());
        Bytes record(begin, begin + data.size());
        // async_read() appends to the buffer, so it has to be emptied or the next record would
        // begin with this one.
        readBuffer_.consume(readBuffer_.size());

        std::shared_ptr<ReceiveResumer> waiting;
        {
            std::lock_guard guard(lock_);
            // end() has emptied the queue and failed the waiting receiver, so a late message is
            // dropped and no new read is started.
            if (isClosed_) return;
            // A record goes straight to a waiting receiver and is queued when there is none. Since
            // receive() waits only on an empty queue, a waiting receiver and queued records do not
            // exist together, and order is kept.
            if (pendingReceive_) {
                waiting = std::move(pendingReceive_);
            } else {
                incomingBytes_ += weight(record);
                incoming_.push_back(std::move(record));
            }
        }
        if (waiting) waiting->resumeReturning(std::move(record));
        readNext();
    }

    // A close message from the relay, or the stream simply ending, is `closed`; any other
    // failure (among them an incoming message above the size limit) is the error's own text.
    std::exception_ptr receiveFailure(const error_code& error) {
        // Some peers end the TCP connection without the TLS closing alert, which shows up as
        // stream_truncated; it counts as an ordinary end here.
        if (error == websocket::error::closed || error == asio::error::eof ||
            error == ssl::error::stream_truncated) {
            return closedError();
        }
        return sendFailure(error);
    }

    std::exception_ptr sendFailure(const error_code& error) {
        // A write that fails because this side closed the socket can carry various error codes.
        // The flags are checked first so that its caller still sees `closed`.
        bool closed = cancelled_;
        {
            std::lock_guard guard(lock_);
            closed = closed || isClosed_;
        }
        if (closed || error == asio::error::operation_aborted || error == asio::error::bad_descriptor ||
            error == websocket::error::closed) {
            return closedError();
        }
        return std::make_exception_ptr(TransportError::connectionFailed(error.message()));
    }

    // Strand only: one message on the wire at a time, in the order the sends arrived.
    void enqueue(Write write) {
        // A send can reach the strand before the opening handshake has finished. It is refused
        // with the system's "not connected" text and is not held back until the link is ready.
        if (cancelled_ || !isReadyNow()) {
            retire(write.id);
            if (cancelled_) {
                write.resumer->resumeThrowing(TransportError::closed());
            } else {
                write.resumer->resumeThrowing(TransportError::connectionFailed(
                    std::error_code(ENOTCONN, std::system_category()).message()));
            }
            return;
        }
        writes_.push_back(std::move(write));
        // When a write is already running, its completion handler calls writeNext() and picks this
        // entry up.
        if (!writing_) writeNext();
    }

    void writeNext() {
        // Clearing writing_ here lets the next enqueue() start the chain again.
        if (writes_.empty()) {
            writing_ = false;
            return;
        }
        bool closed = cancelled_;
        {
            std::lock_guard guard(lock_);
            closed = closed || isClosed_;
        }
        // Checked before each message, because close() may have come from another thread while the
        // previous one was being written.
        if (closed) {
            // Nothing may follow the close message; close() has failed these callers already.
            for (auto& write : writes_) write.resumer->resumeThrowing(TransportError::closed());
            writes_.clear();
            writing_ = false;
            return;
        }
        writing_ = true;
        // The type is set for each message, since the token goes out as text and records as
        // binary.
        ws_.text(writes_.front().text);
        // The buffer just points at the message, so the entry stays at the front of writes_ until
        // the write has finished. Sends that arrive meanwhile use push_back, which leaves existing
        // deque elements where they are.
        ws_.async_write(asio::buffer(writes_.front().message),
                        [self = this->shared_from_this()](const error_code& error, std::size_t) {
                            Write done = std::move(self->writes_.front());
                            self->writes_.pop_front();
                            // Removed from pendingSends_ before the caller resumes, so a later
                            // close() does not fail a send that is already done.
                            self->retire(done.id);
                            if (error) {
                                done.resumer->resumeThrowing(self->sendFailure(error));
                            } else {
                                done.resumer->resumeReturning();
                            }
                            self->writeNext();
                        });
    }

    bool isReadyNow() {
        std::lock_guard guard(lock_);
        // Stays true once the handshake is done, even after the link has ended; cancelled_ and
        // isClosed_ tell that.
        return isReady_;
    }

    void retire(std::uint64_t id) {
        std::lock_guard guard(lock_);
        pendingSends_.erase(id);
    }

    // close() and release(): every pending caller fails with `closed`; the connection goes with a
    // close message (polite, only once it had become ready) or at once.
    void end(bool polite) noexcept {
        std::shared_ptr<DoneResumer> starting;
        std::shared_ptr<ReceiveResumer> waiting;
        std::map<std::uint64_t, std::shared_ptr<DoneResumer>> sending;
        bool wasReady = false;
        {
            std::lock_guard guard(lock_);
            // The first call decides how the link goes. When close() is followed by the
            // destructor's release(), the second call returns here and the close message still
            // goes out.
            if (isClosed_) return;
            isClosed_ = true;
            wasReady = isReady_;
            // The waiting callers are moved out under the lock and resumed after it is released. A
            // resumed caller may come straight back into this object, and std::mutex cannot be
            // locked twice by one thread.
            starting = std::move(pendingStart_);
            waiting = std::move(pendingReceive_);
            sending.swap(pendingSends_);
            incoming_.clear();
            incomingBytes_ = 0;
        }
        try {
            // The captured shared pointer keeps the link alive after the transport has let go, for
            // as long as the closing takes. Before the link is ready there is no WebSocket session
            // to close, so it is dropped directly.
            asio::post(strand_, [self = this->shared_from_this(), goAway = polite && wasReady] {
                if (goAway && !self->cancelled_) {
                    self->goAway();
                } else {
                    self->cancel();
                }
            });
        } catch (...) {
            // Only an allocation failure can land here; the connection then goes with its owner.
        }
        if (starting) starting->resumeThrowing(TransportError::closed());
        if (waiting) waiting->resumeThrowing(TransportError::closed());
        for (auto& [id, resumer] : sending) resumer->resumeThrowing(TransportError::closed());
    }

    // Strand only: close code 1001, then the connection is dropped when the relay has answered
    // or after the grace period, whichever comes first.
    void goAway() {
        // Set before the close begins, so a relay that does not answer cannot keep the socket open
        // beyond the grace period.
        closeTimer_.expires_after(std::chrono::milliseconds(relayCloseGraceMilliseconds));
        closeTimer_.async_wait([self = this->shared_from_this()](const error_code& error) {
            // A cancelled timer reports an error, and in that case cancel() has already run.
            if (!error) self->cancel();
        });
        ws_.async_close(websocket::close_code::going_away,
                        [self = this->shared_from_this()](const error_code&) { self->cancel(); });
    }

    // Strand only: drops the connection; every operation still running on it fails.
    void cancel() {
        // Several paths can arrive here for one link: the grace timer, the finished close, a
        // failed read. The first does the work and the others return.
        if (cancelled_) return;
        cancelled_ = true;
        resolver_.cancel();
        closeTimer_.cancel();
        // Errors are ignored because the socket may not be open yet or may already be
        // disconnected.
        error_code ignored;
        socket().shutdown(tcp::socket::shutdown_both, ignored);
        socket().close(ignored);
        // Called after the socket is closed, so a watcher that connects again does so when this
        // connection has been given up.
        tellGone();

        std::shared_ptr<ReceiveResumer> waiting;
        std::shared_ptr<DoneResumer> starting;
        std::exception_ptr failure;
        {
            std::lock_guard guard(lock_);
            // Keeps a failure that onMessage() stored earlier; `closed` is used when there is
            // none.
            if (!incomingEnd_) incomingEnd_ = closedError();
            failure = incomingEnd_;
            // Records already queued stay available to receive() after a network failure; end() is
            // what clears them.
            if (incoming_.empty()) waiting = std::move(pendingReceive_);
            if (!isReady_) starting = std::move(pendingStart_);
        }
        if (waiting) waiting->resumeThrowing(failure);
        if (starting) starting->resumeThrowing(TransportError::closed());
    }

    void tellGone() noexcept {
        std::vector<std::function<void()>> watchers;
        {
            std::lock_guard guard(lock_);
            isGone_ = true;
            // The swap empties the list, so the second call, from the destructor, does not run a
            // watcher twice.
            watchers.swap(goneWatchers_);
        }
        // Runs without the lock, so a watcher may call whenGone() again. It must not throw: this
        // function is noexcept, and an escaping exception would end the program.
        for (auto& gone : watchers) gone();
    }

    // Members are built in the order of their declaration: the strand and the TLS context have to
    // stand before the stream, resolver and timer that are made from them.
    asio::strand<asio::any_io_executor> strand_;
    std::optional<RelayEndpoint> endpoint_;     // empty when the URL could not be read
    std::string invalidURL_;                    // why not, a sentence
    std::unique_ptr<ssl::context> tlsContext_;  // TLS only; outlives the stream

    // Strand only.
    Stream ws_;
    tcp::resolver resolver_;
    asio::steady_timer closeTimer_;
    beast::flat_buffer readBuffer_;
    // The front entry is the message being written while writing_ is true.
    std::deque<Write> writes_;
    bool writing_ = false;
    bool reading_ = false;
    bool cancelled_ = false;

    std::mutex lock_;  // guards the fields below; never held while a caller resumes
    bool startRequested_ = false;
    bool isReady_ = false;
    bool isClosed_ = false;
    std::shared_ptr<DoneResumer> pendingStart_;
    std::shared_ptr<ReceiveResumer> pendingReceive_;
    std::deque<Bytes> incoming_;      // read ahead, not yet received
    std::size_t incomingBytes_ = 0;   // their weight
    bool readPaused_ = false;         // reading waits for receive() to take some
    std::exception_ptr incomingEnd_;  // how receiving ends once `incoming_` is empty
    std::uint64_t nextSendId_ = 1;
    // Sends that have not finished, by id, whether still on their way to the strand, queued or
    // being written; end() fails them from here.
    std::map<std::uint64_t, std::shared_ptr<DoneResumer>> pendingSends_;
    bool isGone_ = false;  // the socket is closed: the relay can no longer count it
    std::vector<std::function<void()>> goneWatchers_;
};

std::shared_ptr<RelayTransport::Connection> makeConnection(const asio::any_io_executor& executor,
                                                           const std::string& relayURL) {
    std::optional<RelayEndpoint> endpoint;
    std::string invalid;
    try {
        endpoint = RelayEndpoint::parse(relayURL);
    } catch (const std::invalid_argument& error) {
        // The reason is kept as text, so that building a transport from a bad URL does not throw;
        // start() reports it.
        invalid = error.what();
    }
    // The TLS choice is fixed here, by the type of the link. An unreadable URL gets a plain link,
    // which fails in connect() before it opens a socket.
    if (endpoint && endpoint->tls) {
        return std::make_shared<RelayLink<SecureWebSocket>>(executor, std::move(endpoint),
                                                            std::move(invalid));
    }
    return std::make_shared<RelayLink<PlainWebSocket>>(executor, std::move(endpoint), std::move(invalid));
}

}  // namespace

RelayTransport::RelayTransport(const asio::any_io_executor& executor, std::string relayURL,
                               std::vector<std::uint8_t> rendezvousToken)
    : connection_(makeConnection(executor, relayURL)), origin_("relay:" + hexEncodedString(rendezvousToken)) {
    // Moved last, because origin_ above is still made from the token.
    connection_->rendezvousToken = std::move(rendezvousToken);
}

RelayTransport::~RelayTransport() {
    // Handlers on the strand hold the link too, so dropping this pointer alone would leave a
    // running connection open.
    connection_->release();
}

asio::awaitable<void> RelayTransport::start() {
    // The coroutine keeps its own pointer, so the connection stays valid even if the transport is
    // destroyed while this waits.
    auto connection = connection_;
    auto connect = [connection](std::shared_ptr<DoneResumer> resumer) {
        connection->start(std::move(resumer));
    };
    co_await awaitResumer<void>(std::move(connect));

    const std::string token = hexEncodedString(connection->rendezvousToken);
    // The token goes out as its hexadecimal text: the two bytes 0x0A and 0xFF become the four
    // characters "0aff".
    auto announce = [connection, message = Bytes(token.begin(), token.end())](
                        std::shared_ptr<DoneResumer> resumer) mutable {
        connection->send(std::move(message), true, std::move(resumer));
    };
    // start() finishes after the token has been written, so records sent afterwards follow it on
    // the wire. A failure here fails start() as a whole.
    co_await awaitResumer<void>(std::move(announce));
}

asio::awaitable<void> RelayTransport::send(std::span<const std::uint8_t> record) {
    // Refused before the copy is made; a record of exactly the maximum size is allowed.
    if (record.size() > maxTransportRecordSize) {
        throw TransportError::recordTooLarge(static_cast<std::int64_t>(record.size()));
    }
    auto connection = connection_;
    // The record is copied, so the write does not depend on the caller's buffer. The lambda is
    // mutable because it moves that copy out, and so it can be used for one send.
    auto transmit = [connection, message = Bytes(record.begin(), record.end())](
                        std::shared_ptr<DoneResumer> resumer) mutable {
        connection->send(std::move(message), false, std::move(resumer));
    };
    // Resumes when the stream has taken the whole message, which does not mean that the peer has
    // received it.
    co_await awaitResumer<void>(std::move(transmit));
}

asio::awaitable<std::vector<std::uint8_t>> RelayTransport::receive() {
    auto connection = connection_;
    auto next = [connection](std::shared_ptr<ReceiveResumer> resumer) {
        connection->receive(std::move(resumer));
    };
    // Waits until a record is there or the link has ended. A second receive() made meanwhile
    // fails, and the first goes on waiting.
    co_return co_await awaitResumer<Bytes>(std::move(next));
}

void RelayTransport::close() noexcept {
    // Returns without waiting for the relay's answer; whenGone() tells when the socket is closed.
    connection_->close();
}

void RelayTransport::whenGone(std::function<void()> gone) {
    connection_->whenGone(std::move(gone));
}

}  // namespace kit
