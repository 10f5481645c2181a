#pragma once
// The relay transport: records through a WebSocket relay that joins two connections presenting
// the same rendezvous token. The token goes out once, as the first (text) message, in lower-case
// hexadecimal; then each record is one binary message, and each text or binary message that
// arrives is one record. TLS (system trust store, SNI, host-name verification) only for "wss".
// Every operation on the connection runs on the transport's own strand; callers await from any
// executor and close() from any thread.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kit/relay_endpoint.h"
#include "kit/transport.h"

namespace kit {

// How long a polite close waits for the relay to answer its close message before the
// connection is dropped.
inline constexpr int relayCloseGraceMilliseconds = 1000;

// Incoming records read ahead while the owner is busy with an earlier one, counted in bytes
// (each record also counts 64 bytes of its own). A read stays pending so that the WebSocket
// layer keeps answering the relay's pings while a frame is being handled; past this amount the
// transport stops reading until the owner catches up.
inline constexpr std::size_t relayReadAheadLimit = 4 * 1024 * 1024;

class RelayTransport final : public Transport {
public:
    // Nothing is connected yet: start() connects to `relayURL` and announces `rendezvousToken`.
    RelayTransport(const boost::asio::any_io_executor& executor, std::string relayURL,
                   std::vector<std::uint8_t> rendezvousToken);
    // Dropping a transport that was never closed drops its connection at once.
    ~RelayTransport() override;

    RelayTransport(const RelayTransport&) = delete;
    RelayTransport& operator=(const RelayTransport&) = delete;

    // Connects (TCP no-delay, TLS for "wss", WebSocket opening handshake), then sends the token
    // message. Fails with `closed` when called again, or once the transport is closed.
    boost::asio::awaitable<void> start() override;
    // One binary message; records above 65536 bytes fail with recordTooLarge and send nothing.
    boost::asio::awaitable<void> send(std::span<const std::uint8_t> record) override;
    // The next text or binary message; the relay's close gives `closed`.
    boost::asio::awaitable<std::vector<std::uint8_t>> receive() override;
    // When the connection had become ready: a close message with code 1001, and the connection
    // dropped once the relay answers or after relayCloseGraceMilliseconds. Otherwise dropped at
    // once. Pending start, send and receive fail with `closed`.
    void close() noexcept override;
    // Once the connection is dropped: the relay answered the close, the grace ran out, or it
    // failed or was never made.
    void whenGone(std::function<void()> gone) override;
    // "relay:" and the token in hexadecimal: every connection for one token is one source.
    std::string origin() const override { return origin_; }

    struct Connection;  // the WebSocket stream, its strand and the pending operations

private:
    std::shared_ptr<Connection> connection_;
    std::string origin_;
};

}  // namespace kit
