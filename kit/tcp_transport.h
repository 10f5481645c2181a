#pragma once
// The local transport: records on one TCP connection, each a 4-byte big-endian length (at most
// 65536) followed by the record. Every socket operation runs on the transport's own strand (its
// serial queue); callers await from any executor and close() from any thread.

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>

#include "kit/transport.h"

namespace kit {

// Local wire layout of one record.
inline constexpr std::size_t localRecordHeaderSize = 4;  // record length N, u32 big-endian

class TcpTransport final : public Transport {
public:
    // An accepted, already connected socket: start() finds it ready at once.
    explicit TcpTransport(boost::asio::ip::tcp::socket socket);
    // A connection still to be made: start() connects to `peer`.
    TcpTransport(const boost::asio::any_io_executor& executor, boost::asio::ip::tcp::endpoint peer);
    ~TcpTransport() override;

    TcpTransport(const TcpTransport&) = delete;
    TcpTransport& operator=(const TcpTransport&) = delete;

    boost::asio::awaitable<void> start() override;
    boost::asio::awaitable<void> send(std::span<const std::uint8_t> record) override;
    boost::asio::awaitable<std::vector<std::uint8_t>> receive() override;
    void close() noexcept override;

    struct Connection;  // the socket, its strand and the pending operations

private:
    std::shared_ptr<Connection> connection_;
};

}  // namespace kit
