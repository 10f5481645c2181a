#pragma once
// The phone's half of the peer link for tests that play the phone against the computer: start the
// transport, handshake as initiator, then a secure session; and one exchange on that session.

#include <memory>
#include <optional>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "kit/frame.h"
#include "kit/handshake_runner.h"
#include "kit/secure_channel.h"
#include "kit/secure_session.h"
#include "kit/transport.h"
#include "kit/x25519.h"

namespace kit_test {

// `prologue` is empty for a paired phone, the pairing prologue for one proving its code.
inline boost::asio::awaitable<std::shared_ptr<kit::SecureSession>> connectPhone(
    boost::asio::any_io_executor executor, std::shared_ptr<kit::Transport> transport,
    kit::X25519PrivateKey phoneKey, kit::X25519PublicKey computerKey, kit::Bytes prologue = {}) {
    co_await transport->start();
    kit::NoisePatternHandshake handshake;
    // Named, not a temporary inside the co_await: g++ 12 destroys those twice.
    auto initiating = handshake.performInitiator(*transport, phoneKey, computerKey, prologue);
    const auto keys = co_await std::move(initiating);
    co_return kit::SecureSession::create(executor, transport, std::make_unique<kit::AEADChannel>(keys));
}

// Sends `out` when there is one, then gives the next frame that arrives. An optional only because
// a coroutine's result must be default-constructible to reach a future.
inline boost::asio::awaitable<std::optional<kit::Frame>> sendAndReceive(std::shared_ptr<kit::SecureSession> session,
                                                                        std::optional<kit::Frame> out) {
    if (out) co_await session->send(*out);
    co_return co_await session->receiveFrame();
}

}  // namespace kit_test
