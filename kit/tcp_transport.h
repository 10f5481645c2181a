#pragma once
// The local transport: records on one TCP connection, each a 4-byte big-endian length (at most
// 65536) followed by the record (see local_record_framing.h). Every socket operation runs on the
// transport's own strand (its serial queue); callers await from any executor and close() from
// any thread. A connection whose path dies silently is found out by TCP keepalive, and one that
// stops sending in the middle of a record is given up after a time limit; an idle connection
// between records is kept for as long as it lives.

#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kit/local_record_framing.h"
#include "kit/transport.h"

namespace kit {

// How long a record may stay half received before receive() fails and the connection is closed.
inline constexpr std::chrono::milliseconds localPartialRecordLimit = std::chrono::seconds(30);
// TCP keepalive on every local connection: the first probe after a minute without traffic, then
// one every 10 s; after 3 unanswered probes (or data unacknowledged as long) the connection fails.
inline constexpr int localKeepaliveIdleSeconds = 60;
inline constexpr int localKeepaliveIntervalSeconds = 10;
inline constexpr int localKeepaliveProbes = 3;
// What a connection's socket may hold that it has not sent yet (TCP_NOTSENT_LOWAT): a send
// finishes once its bytes are this close to the wire, so that what waits for a slow link waits
// with its sender, who can still choose what to drop, and not in the kernel (whose own send
// buffer grows to megabytes).
inline constexpr int unsentBytesLimit = 16 * 1024;

// What every transport's TCP socket is set to, the relay's under its TLS WebSocket too: no delay
// for small records, and at most unsentBytesLimit left unsent in the kernel.
void setRecordSocketOptions(boost::asio::ip::tcp::socket& socket);

class TcpTransport final : public Transport {
public:
    // An accepted, already connected socket: start() finds it ready at once.
    explicit TcpTransport(boost::asio::ip::tcp::socket socket,
                          std::chrono::milliseconds partialRecordLimit = localPartialRecordLimit);
    // A connection still to be made: start() connects to `peer`.
    TcpTransport(const boost::asio::any_io_executor& executor, boost::asio::ip::tcp::endpoint peer,
                 std::chrono::milliseconds partialRecordLimit = localPartialRecordLimit);
    ~TcpTransport() override;

    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> send(std::span<const std::uint8_t> record) override;
    boost::asio::awaitable<std::vector<std::uint8_t>> receive() override;
    void close() noexcept override;
    // "tcp:<address>", the /64 prefix for IPv6 (one host may hold a whole /64), an IPv4 address
    // mapped into IPv6 as IPv4. Empty when the socket has no peer.
    std::string origin() const override { return origin_; }

    struct Connection;  // the socket, its strand and the pending operations

private:
    std::shared_ptr<Connection> connection_;
    std::string origin_;
};

// The origin() key of a connection from `address`.
std::string tcpOrigin(const boost::asio::ip::address& address);

}  // namespace kit
