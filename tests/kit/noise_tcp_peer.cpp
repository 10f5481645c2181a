// The computer's side of the peer link on real loopback TCP, for an independent implementation
// to talk to: our local transport, our handshake runner as responder and a secure session.
// Listens on 127.0.0.1 with a port of the kernel's choice and prints "port N"; then serves one
// connection after another until its standard input ends. For each it prints one line,
// "admitted <fingerprint>" or "refused <error>", and for an admitted peer answers every ping
// with a pong of the same nonce and sends any other frame back unchanged, printing
// "skipped <error>" for each record it cannot use and "ended <error>" when the connection goes.
//
// Usage: kit_noise_tcp_peer <responder private key, hex> <pairing prologue, hex>
//                           <known initiator public key, hex>
// Candidates, in order: the pairing prologue admitting anyone, then the empty prologue
// admitting only the known initiator.

#include "kit/handshake_runner.h"
#include "kit/secure_channel.h"
#include "kit/secure_session.h"
#include "kit/tcp_transport.h"

#include <algorithm>
#include <cstdio>
#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <sodium.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

kit::Bytes hex(const std::string& text) {
    kit::Bytes out(text.size() / 2 + 1);
    std::size_t written = 0;
    if (sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, nullptr) != 0) {
        throw std::runtime_error("bad hex argument");
    }
    out.resize(written);
    return out;
}

std::mutex outputLock;

void say(const std::string& line) {
    std::lock_guard guard(outputLock);
    std::fprintf(stdout, "%s\n", line.c_str());
    std::fflush(stdout);
}

std::string describe(const std::exception_ptr& error) {
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return e.what();
    }
}

struct Setup {
    kit::X25519PrivateKey key;
    kit::Bytes pairingPrologue;
    kit::X25519Bytes knownInitiator;
};

// Runs one admitted peer's session until its connection goes.
asio::awaitable<void> serveSession(std::shared_ptr<kit::SecureSession> session) {
    kit::SecureSession* const link = session.get();
    kit::SecureSession::FrameHandler onFrame = [link](kit::Frame frame) -> asio::awaitable<void> {
        const auto* control = frame.as<kit::ControlFrame>();
        const auto* ping = control ? std::get_if<kit::ControlFrame::Ping>(&control->message) : nullptr;
        if (ping) {
            co_await link->send(kit::ControlFrame::Pong{ping->nonce});
        } else {
            co_await link->send(std::move(frame));
        }
    };
    kit::SecureSession::ErrorHandler onError = [](std::exception_ptr error) -> asio::awaitable<void> {
        bool transport = false;
        try {
            std::rethrow_exception(error);
        } catch (const kit::TransportError&) {
            transport = true;
        } catch (...) {
        }
        say((transport ? "ended " : "skipped ") + describe(error));
        co_return;
    };
    co_await session->run(onFrame, onError);
    session->close();
}

asio::awaitable<void> serve(tcp::acceptor& acceptor, const Setup& setup) {
    const auto executor = co_await asio::this_coro::executor;
    kit::NoisePatternHandshake runner;
    for (;;) {
        boost::system::error_code failure;
        tcp::socket socket =
            co_await acceptor.async_accept(asio::redirect_error(asio::use_awaitable, failure));
        if (failure) co_return;  // the listener was closed: standard input ended
        auto transport = std::make_shared<kit::TcpTransport>(std::move(socket));

        const kit::X25519Bytes known = setup.knownInitiator;
        std::vector<kit::ResponderCandidate> candidates = {
            {setup.pairingPrologue, [](const kit::PeerID&, const kit::X25519Bytes&) { return true; }},
            {{}, [known](const kit::PeerID&, const kit::X25519Bytes& key) { return key == known; }},
        };
        std::optional<kit::SessionKeys> keys;
        std::exception_ptr refusal;
        try {
            co_await transport->start();
            keys = co_await runner.performResponder(*transport, setup.key, std::move(candidates));
        } catch (...) {
            refusal = std::current_exception();
        }
        if (refusal) {
            say("refused " + describe(refusal));
            transport->close();
            continue;
        }
        say("admitted " + keys->peerID.fingerprint());
        co_await serveSession(
            kit::SecureSession::create(executor, transport, std::make_unique<kit::AEADChannel>(*keys)));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr,
                     "usage: kit_noise_tcp_peer <private key hex> <pairing prologue hex> "
                     "<known initiator public key hex>\n");
        return 2;
    }
    try {
        const kit::Bytes known = hex(argv[3]);
        if (known.size() != 32) throw std::runtime_error("the known initiator key is not 32 bytes");
        Setup setup{kit::X25519PrivateKey::fromRaw(hex(argv[1])), hex(argv[2]), {}};
        std::copy(known.begin(), known.end(), setup.knownInitiator.begin());

        asio::io_context io;
        tcp::acceptor acceptor(io, tcp::endpoint(asio::ip::address_v4::loopback(), 0));
        say("port " + std::to_string(acceptor.local_endpoint().port()));

        std::exception_ptr failed;
        asio::co_spawn(io, serve(acceptor, setup), [&failed](std::exception_ptr error) { failed = error; });
        // The end of standard input closes the listener; the connection being served, if any,
        // runs to its end first.
        std::thread watcher([&] {
            while (std::fgetc(stdin) != EOF) {
            }
            asio::post(io, [&] { acceptor.close(); });
        });
        std::thread helper([&] { io.run(); });
        io.run();
        helper.join();
        watcher.join();
        if (failed) std::rethrow_exception(failed);
        return 0;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "kit_noise_tcp_peer: %s\n", error.what());
        return 1;
    }
}
