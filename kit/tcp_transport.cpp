#include "kit/tcp_transport.h"

#include <array>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace kit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

struct TcpTransport::Connection : std::enable_shared_from_this<Connection> {
    struct Write {
        std::vector<std::uint8_t> buffer;
        std::shared_ptr<ContinuationResumer<void>> resumer;
        std::uint64_t pendingId;
    };

    Connection(tcp::socket s, std::optional<tcp::endpoint> p)
        : strand(asio::make_strand(s.get_executor())), socket(std::move(s)), peer(std::move(p)) {}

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

    std::exception_ptr readFailure(const error_code& error, std::size_t got, std::size_t wanted) {
        if (error) return failure(error);
        (void)got;
        (void)wanted;
        return std::make_exception_ptr(TransportError::connectionFailed("short read"));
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
            error_code ignored;
            self->socket.set_option(tcp::no_delay(true), ignored);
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

    // Strand only: header, then body, two exact-length reads.
    void readRecord(std::shared_ptr<ContinuationResumer<std::vector<std::uint8_t>>> resumer,
                    std::uint64_t id) {
        if (isClosed()) return;
        auto header = std::make_shared<std::array<std::uint8_t, localRecordHeaderSize>>();
        asio::async_read(socket, asio::buffer(*header),
                         asio::bind_executor(strand, [self = shared_from_this(), resumer, id, header](
                                                         const error_code& error, std::size_t got) {
                             if (error || got != header->size()) {
                                 self->retire(id);
                                 resumer->resumeThrowing(self->readFailure(error, got, header->size()));
                                 return;
                             }
                             const std::uint32_t length =
                                 (std::uint32_t{(*header)[0]} << 24) | (std::uint32_t{(*header)[1]} << 16) |
                                 (std::uint32_t{(*header)[2]} << 8) | std::uint32_t{(*header)[3]};
                             if (length == 0) {
                                 self->retire(id);
                                 resumer->resumeReturning(std::vector<std::uint8_t>{});
                                 return;
                             }
                             if (length > maxTransportRecordSize) {
                                 // The body stays unread and the connection open; its owner decides.
                                 self->retire(id);
                                 resumer->resumeThrowing(TransportError::recordTooLarge(length));
                                 return;
                             }
                             self->readBody(resumer, id, length);
                         }));
    }

    void readBody(std::shared_ptr<ContinuationResumer<std::vector<std::uint8_t>>> resumer, std::uint64_t id,
                  std::uint32_t length) {
        auto body = std::make_shared<std::vector<std::uint8_t>>(length);
        asio::async_read(socket, asio::buffer(*body),
                         asio::bind_executor(strand, [self = shared_from_this(), resumer, id, body](
                                                         const error_code& error, std::size_t got) {
                             self->retire(id);
                             if (error || got != body->size()) {
                                 resumer->resumeThrowing(self->readFailure(error, got, body->size()));
                                 return;
                             }
                             resumer->resumeReturning(std::move(*body));
                         }));
    }

    asio::strand<asio::any_io_executor> strand;
    tcp::socket socket;                 // strand only
    std::optional<tcp::endpoint> peer;  // where start() connects; empty for an accepted socket
    std::deque<Write> writes;           // strand only
    bool writing = false;               // strand only

    std::mutex lock;  // guards the three fields below; never held while a coroutine resumes
    bool closed = false;
    std::uint64_t nextPendingId = 0;
    std::map<std::uint64_t, std::function<void()>> pending;
};

TcpTransport::TcpTransport(tcp::socket socket) {
    error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    connection_ = std::make_shared<Connection>(std::move(socket), std::nullopt);
}

TcpTransport::TcpTransport(const asio::any_io_executor& executor, tcp::endpoint peer)
    : connection_(std::make_shared<Connection>(tcp::socket(executor), peer)) {}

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
    if (record.size() > maxTransportRecordSize) {
        throw TransportError::recordTooLarge(static_cast<std::int64_t>(record.size()));
    }
    const auto length = static_cast<std::uint32_t>(record.size());
    std::vector<std::uint8_t> buffer;
    buffer.reserve(localRecordHeaderSize + record.size());
    buffer.push_back(static_cast<std::uint8_t>(length >> 24));
    buffer.push_back(static_cast<std::uint8_t>(length >> 16));
    buffer.push_back(static_cast<std::uint8_t>(length >> 8));
    buffer.push_back(static_cast<std::uint8_t>(length));
    buffer.insert(buffer.end(), record.begin(), record.end());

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
