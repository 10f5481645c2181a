#pragma once
// Test helpers for the peer link: an io_context running on its own threads, a way to run a
// coroutine to its end from a test, connected TCP sockets on 127.0.0.1 and the mirrored keys of
// one session.

#include <chrono>
#include <future>
#include <memory>
#include <optional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>

#include "kit/peer_id.h"
#include "kit/session_keys.h"
#include "kit/tcp_transport.h"

#include <sodium.h>

namespace kit_test {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// An io_context served by `threads` threads until the object goes away.
class IoThreads {
public:
    explicit IoThreads(int threads = 2) : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < threads; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    ~IoThreads() {
        work_.reset();
        io_.stop();
        for (auto& thread : threads_) thread.join();
    }
    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Starts a coroutine on the executor; the future gives its value or rethrows its error.
template <typename Executor, typename T>
std::future<T> spawn(const Executor& executor, asio::awaitable<T> coroutine) {
    return asio::co_spawn(executor, std::move(coroutine), asio::use_future);
}

// Waits for the coroutine's end, failing the test (by throwing) if it takes longer than 20 s.
template <typename Executor, typename T>
T runSync(const Executor& executor, asio::awaitable<T> coroutine) {
    auto future = spawn(executor, std::move(coroutine));
    if (future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        throw std::runtime_error("coroutine did not finish within 20 s");
    }
    return future.get();
}

template <typename T>
bool finishesWithin(std::future<T>& future, std::chrono::milliseconds limit = std::chrono::seconds(20)) {
    return future.wait_for(limit) == std::future_status::ready;
}

// Waits for an operation that must fail and returns its error of type `Error`.
template <typename Error, typename T>
Error failureOf(std::future<T> future) {
    if (!finishesWithin(future)) throw std::runtime_error("operation still pending");
    try {
        future.get();
    } catch (const Error& error) {
        return error;
    }
    throw std::runtime_error("operation did not fail as expected");
}

template <typename T>
bool stillPending(std::future<T>& future, std::chrono::milliseconds look = std::chrono::milliseconds(100)) {
    return future.wait_for(look) == std::future_status::timeout;
}

// A listening socket on 127.0.0.1 with a kernel-chosen port.
inline tcp::acceptor loopbackAcceptor(asio::io_context& io,
                                      int backlog = asio::socket_base::max_listen_connections) {
    tcp::acceptor acceptor(io);
    tcp::endpoint where(asio::ip::address_v4::loopback(), 0);
    acceptor.open(where.protocol());
    acceptor.set_option(tcp::acceptor::reuse_address(true));
    acceptor.bind(where);
    acceptor.listen(backlog);
    return acceptor;
}

// Two ends of one loopback TCP connection: `accepted` (server side) and `dialled`.
struct SocketPair {
    tcp::socket accepted;
    tcp::socket dialled;
};

// `from`: the local address the dialling side binds first (any address of 127.0.0.0/8 works
// on Linux), so that the connection comes from another source.
inline SocketPair connectedSockets(asio::io_context& io,
                                   std::optional<asio::ip::address_v4> from = std::nullopt) {
    auto acceptor = loopbackAcceptor(io);
    tcp::socket dialled(io);
    if (from) {
        dialled.open(tcp::v4());
        dialled.bind(tcp::endpoint(*from, 0));
    }
    dialled.connect(acceptor.local_endpoint());
    tcp::socket accepted = acceptor.accept();
    return SocketPair{std::move(accepted), std::move(dialled)};
}

// Two started local transports joined by one loopback connection: `accepted` on the listening
// side, `dialled` the one that connected.
struct TransportPair {
    std::shared_ptr<kit::TcpTransport> accepted;
    std::shared_ptr<kit::TcpTransport> dialled;
};

inline TransportPair connectedTransports(asio::io_context& io) {
    auto sockets = connectedSockets(io);
    TransportPair pair{std::make_shared<kit::TcpTransport>(std::move(sockets.accepted)),
                       std::make_shared<kit::TcpTransport>(std::move(sockets.dialled))};
    runSync(io.get_executor(), pair.accepted->start());
    runSync(io.get_executor(), pair.dialled->start());
    return pair;
}

// Mirrored keys of one session, as a handshake would have made them: random keys and salts, the
// computer's side naming the phone (0xA1 bytes) and the phone's side the computer (0xC0 bytes).
// libsodium must be initialised first.
struct KeyPair {
    kit::SessionKeys computer;
    kit::SessionKeys phone;
};

inline KeyPair mirroredKeys() {
    kit::SessionKey a{};
    kit::SessionKey b{};
    kit::NonceSalt saltA{};
    kit::NonceSalt saltB{};
    randombytes_buf(a.data(), a.size());
    randombytes_buf(b.data(), b.size());
    randombytes_buf(saltA.data(), saltA.size());
    randombytes_buf(saltB.data(), saltB.size());
    const auto phoneID = kit::PeerID::fromRawValue(kit::Bytes(32, 0xA1));
    const auto computerID = kit::PeerID::fromRawValue(kit::Bytes(32, 0xC0));
    return {kit::SessionKeys(a, b, saltA, saltB, phoneID), kit::SessionKeys(b, a, saltB, saltA, computerID)};
}

}  // namespace kit_test
