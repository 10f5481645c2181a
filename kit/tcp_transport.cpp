#include "kit/tcp_transport.h"

#include <algorithm>
#include <array>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace kit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

// A record socket's options, and keepalive so that a path that dies without a word ends the
// connection instead of keeping it (and its session) forever. Data left unacknowledged as long
// ends it too: keepalive alone waits while anything is still to be sent.
void configureSocket(tcp::socket& socket) {
    setRecordSocketOptions(socket);
    error_code ignored;
    socket.set_option(asio::socket_base::keep_alive(true), ignored);
    const int fd = socket.native_handle();
    if (fd < 0) return;
    const int idle = localKeepaliveIdleSeconds;
    const int interval = localKeepaliveIntervalSeconds;
    const int probes = localKeepaliveProbes;
    const unsigned int unacknowledgedMs = 1000u * (idle + interval * probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
    ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &unacknowledgedMs, sizeof unacknowledgedMs);
}

}  // namespace

void setRecordSocketOptions(tcp::socket& socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    const int fd = socket.native_handle();
    if (fd >= 0) ::setsockopt(fd, IPPROTO_TCP, TCP_NOTSENT_LOWAT, &unsentBytesLimit, sizeof unsentBytesLimit);
}

struct TcpTransport::Connection : std::enable_shared_from_this<Connection> {
    struct Write {
        std::vector<std::uint8_t> buffer;
        std::shared_ptr<ContinuationResumer<void>> resumer;
        std::uint64_t pendingId;
    };

    Connection(tcp::socket s, std::optional<tcp::endpoint> p, std::chrono::milliseconds limit)
        : strand(asio::make_strand(s.get_executor())),
          socket(std::move(s)),
          peer(std::move(p)),
          partialRecordLimit(limit),
          partialRecordTimer(strand) {}

    // Enrols an operation so that close() can fail it; when the transport is closed already,
    // fails it at once and returns nothing.
    template <typename T>
    std::optional<std::uint64_t> enrol(const std::shared_ptr<ContinuationResumer<T>>& resumer) {
        std::lock_guard guard(lock);
        if (closed) {
            resumer->resumeThrowing(TransportError::closed());
            return std::nullopt;
        }
        auto id = nextPendingId++;
        pending.emplace(id, [weak = std::weak_ptr<ContinuationResumer<T>>(resumer)] {
            if (auto resumer = weak.lock()) resumer->resumeThrowing(TransportError::closed());
        });
        return id;
    }

    void retire(std::uint64_t id) {
        std::lock_guard guard(lock);
        pending.erase(id);
    }

    bool isClosed() {
        std::lock_guard guard(lock);
        return closed;
    }

    void close() noexcept {
        std::map<std::uint64_t, std::function<void()>> failing;
        {
            std::lock_guard guard(lock);
            if (closed) return;
            closed = true;
            failing.swap(pending);
        }
        for (auto& [id, fail] : failing) fail();
        // The socket itself is only ever touched on the strand.
        asio::post(strand, [self = shared_from_this()] {
            error_code ignored;
            self->socket.shutdown(tcp::socket::shutdown_both, ignored);
            self->socket.close(ignored);
        });
    }

    // How a failed socket operation reaches the caller: a cancelled or ended stream is
    // `closed`, anything else the connection's own error text.
    std::exception_ptr failure(const error_code& error) {
        if (isClosed() || error == asio::error::operation_aborted || error == asio::error::eof ||
            error == asio::error::bad_descriptor) {
            return std::make_exception_ptr(TransportError::closed());
        }
        return std::make_exception_ptr(TransportError::connectionFailed(error.message()));
    }

    // Strand only: connects when the transport was made for an endpoint.
    void begin(std::shared_ptr<ContinuationResumer<void>> resumer, std::uint64_t id) {
        if (isClosed()) return;  // close() has failed the operation already
        if (!peer) {
            retire(id);
            resumer->resumeReturning();
            return;
        }
        socket.async_connect(*peer, asio::bind_executor(strand, [self = shared_from_this(), resumer,
                                                                 id](const error_code& error) {
            self->retire(id);
            if (error) {
                resumer->resumeThrowing(self->failure(error));
                return;
            }
            configureSocket(self->socket);
            resumer->resumeReturning();
        }));
    }

    // Strand only: one write on the socket at a time, in the order the sends arrived, so the
    // bytes of two records never interleave.
    void enqueue(Write write) {
        writes.push_back(std::move(write));
        if (!writing) writeNext();
    }

    void writeNext() {
        if (writes.empty()) {
            writing = false;
            return;
        }
        writing = true;
        if (isClosed()) {
            // close() has failed every queued operation already.
            writes.clear();
            writing = false;
            return;
        }
        asio::async_write(
            socket, asio::buffer(writes.front().buffer),
            asio::bind_executor(strand, [self = shared_from_this()](const error_code& error, std::size_t) {
                if (self->writes.empty()) return;  // cleared after close()
                Write done = std::move(self->writes.front());
                self->writes.pop_front();
                self->retire(done.pendingId);
                if (error) {
                    done.resumer->resumeThrowing(self->failure(error));
                } else {
                    done.resumer->resumeReturning();
                }
                self->writeNext();
            }));
    }

    using RecordResumer = std::shared_ptr<ContinuationResumer<std::vector<std::uint8_t>>>;

    // Strand only: reads what the record under way lacks, piece by piece as it arrives, never
    // past its end. Once its first bytes are in, the rest must follow within the time limit.
    void readRecord(RecordResumer resumer, std::uint64_t id) {
        if (isClosed()) return;
        incoming.resize(reader.missing());
        socket.async_read_some(asio::buffer(incoming),
                               asio::bind_executor(strand, [self = shared_from_this(), resumer, id](
                                                               const error_code& error, std::size_t got) {
                                   if (error) {
                                       self->finishRecord(id);
                                       resumer->resumeThrowing(self->failure(error));
                                       return;
                                   }
                                   std::optional<std::vector<std::uint8_t>> record;
                                   try {
                                       record = self->reader.feed(std::span(self->incoming.data(), got));
                                   } catch (const TransportError& tooLarge) {
                                       // The body stays unread and the connection open; its owner decides.
                                       self->finishRecord(id);
                                       resumer->resumeThrowing(tooLarge);
                                       return;
                                   }
                                   if (record) {
                                       self->finishRecord(id);
                                       resumer->resumeReturning(std::move(*record));
                                       return;
                                   }
                                   if (self->reader.midRecord() && !self->partialRecordTimed)
                                       self->timePartialRecord(resumer, id);
                                   self->readRecord(resumer, id);
                               }));
    }

    // Strand only: the time limit of a record whose first bytes have arrived.
    void timePartialRecord(RecordResumer resumer, std::uint64_t id) {
        partialRecordTimed = true;
        const auto generation = ++partialRecordGeneration;
        partialRecordTimer.expires_after(partialRecordLimit);
        partialRecordTimer.async_wait([self = shared_from_this(), resumer, id,
                                       generation](const error_code& error) {
            if (error || generation != self->partialRecordGeneration) return;  // the record ended in time
            self->retire(id);
            const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(self->partialRecordLimit);
            resumer->resumeThrowing(TransportError::connectionFailed("a record stayed incomplete for " +
                                                                     std::to_string(seconds.count()) + " s"));
            self->close();
        });
    }

    // Strand only: the receive under way has its result; its time limit, if any, is over.
    void finishRecord(std::uint64_t id) {
        retire(id);
        if (partialRecordTimed) {
            partialRecordTimed = false;
            ++partialRecordGeneration;
            partialRecordTimer.cancel();
        }
    }

    asio::strand<asio::any_io_executor> strand;
    tcp::socket socket;                 // strand only
    std::optional<tcp::endpoint> peer;  // where start() connects; empty for an accepted socket
    std::deque<Write> writes;           // strand only
    bool writing = false;               // strand only
    LocalRecordReader reader;           // strand only
    std::vector<std::uint8_t> incoming;  // strand only: the bytes of one read
    std::chrono::milliseconds partialRecordLimit;
    asio::steady_timer partialRecordTimer;      // strand only
    bool partialRecordTimed = false;            // strand only
    std::uint64_t partialRecordGeneration = 0;  // strand only

    std::mutex lock;  // guards the three fields below; never held while a coroutine resumes
    bool closed = false;
    std::uint64_t nextPendingId = 0;
    std::map<std::uint64_t, std::function<void()>> pending;
};

std::string tcpOrigin(const asio::ip::address& address) {
    if (address.is_v4()) return "tcp:" + address.to_v4().to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped()) return "tcp:" + asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    auto bytes = v6.to_bytes();
    std::fill(bytes.begin() + 8, bytes.end(), 0);
    return "tcp:" + asio::ip::address_v6(bytes).to_string() + "/64";
}

TcpTransport::TcpTransport(tcp::socket socket, std::chrono::milliseconds partialRecordLimit) {
    configureSocket(socket);
    error_code noPeer;
    const auto peer = socket.remote_endpoint(noPeer);
    if (!noPeer) origin_ = tcpOrigin(peer.address());
    connection_ = std::make_shared<Connection>(std::move(socket), std::nullopt, partialRecordLimit);
}

TcpTransport::TcpTransport(const asio::any_io_executor& executor, tcp::endpoint peer,
                           std::chrono::milliseconds partialRecordLimit)
    : connection_(std::make_shared<Connection>(tcp::socket(executor), peer, partialRecordLimit)),
      origin_(tcpOrigin(peer.address())) {}

// Dropping the transport does not close the connection; only close() does. The socket goes
// away with the last operation that still holds it.
TcpTransport::~TcpTransport() = default;

asio::awaitable<void> TcpTransport::start() {
    auto connection = connection_;
    auto begin = [connection](std::shared_ptr<ContinuationResumer<void>> resumer) {
        auto id = connection->enrol(resumer);
        if (!id) return;
        asio::post(connection->strand, [connection, resumer, id = *id] { connection->begin(resumer, id); });
    };
    co_await awaitResumer<void>(std::move(begin));
}

asio::awaitable<void> TcpTransport::send(std::span<const std::uint8_t> record) {
    std::vector<std::uint8_t> buffer = frameLocalRecord(record);

    auto connection = connection_;
    auto begin = [connection,
                  buffer = std::move(buffer)](std::shared_ptr<ContinuationResumer<void>> resumer) mutable {
        auto id = connection->enrol(resumer);
        if (!id) return;
        asio::post(connection->strand,
                   [connection, write = Connection::Write{std::move(buffer), resumer, *id}]() mutable {
                       connection->enqueue(std::move(write));
                   });
    };
    co_await awaitResumer<void>(std::move(begin));
}

asio::awaitable<std::vector<std::uint8_t>> TcpTransport::receive() {
    auto connection = connection_;
    auto begin = [connection](std::shared_ptr<ContinuationResumer<std::vector<std::uint8_t>>> resumer) {
        auto id = connection->enrol(resumer);
        if (!id) return;
        asio::post(connection->strand,
                   [connection, resumer, id = *id] { connection->readRecord(resumer, id); });
    };
    co_return co_await awaitResumer<std::vector<std::uint8_t>>(std::move(begin));
}

void TcpTransport::close() noexcept {
    connection_->close();
}

}  // namespace kit
