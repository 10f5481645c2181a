#pragma once
// A real WebSocket relay on 127.0.0.1 for tests (tests/kit/relay_server.py, python3-websockets),
// started by the constructor and stopped by the destructor, with its control channel: what the
// relay saw, and commands to ping, send to or close one of its connections. The relay's TLS mode
// uses the throw-away certificates of tests/support/test_certificates.h.

#include <chrono>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket/stream.hpp>
#include <boost/system/system_error.hpp>
#include <nlohmann/json.hpp>

#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace kit_test {

using test_support::makeTestCertificates;
using test_support::TestCertificates;

class TestRelay {
public:
    struct Tls {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };

    explicit TestRelay(const std::filesystem::path& folder, std::optional<Tls> tls = std::nullopt)
        : portFile_(folder / "relay.ports"), process_(arguments(portFile_, tls)), control_(io_) {
        // The relay writes its ports once both servers listen.
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (!std::filesystem::exists(portFile_)) {
            if (!process_.running()) throw std::runtime_error("the test relay exited at start");
            if (std::chrono::steady_clock::now() > until)
                throw std::runtime_error("the test relay did not start");
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        std::istringstream ports(test_support::readFile(portFile_));
        unsigned short controlPort = 0;
        ports >> relayPort_ >> controlPort;
        boost::asio::ip::tcp::resolver resolver(io_);
        boost::asio::connect(control_.next_layer(),
                             resolver.resolve("127.0.0.1", std::to_string(controlPort)));
        control_.handshake("127.0.0.1", "/");
    }

    unsigned short port() const { return relayPort_; }
    std::string url(const std::string& scheme = "ws", const std::string& host = "127.0.0.1") const {
        return scheme + "://" + host + ":" + std::to_string(relayPort_) + "/ws";
    }

    // One command and its answer; throws when the relay reports a failure, or gives no answer
    // within 90 s (its own waits end after 60 s).
    nlohmann::json command(const nlohmann::json& order) {
        control_.text(true);
        control_.write(boost::asio::buffer(order.dump()));
        boost::beast::flat_buffer buffer;
        boost::system::error_code error;
        bool answered = false;
        control_.async_read(buffer, [&](const boost::system::error_code& e, std::size_t) {
            error = e;
            answered = true;
        });
        io_.restart();
        io_.run_for(std::chrono::seconds(90));
        if (!answered) {
            boost::system::error_code ignored;
            control_.next_layer().close(ignored);
            io_.restart();
            io_.run();
            throw std::runtime_error("relay: no answer to " + order.dump() + " within 90 s");
        }
        if (error) throw boost::system::system_error(error, "relay: " + order.dump());
        auto answer = nlohmann::json::parse(boost::beast::buffers_to_string(buffer.data()));
        if (!answer.value("ok", false))
            throw std::runtime_error("relay: " + order.dump() + " -> " + answer.dump());
        return answer;
    }

    // The events named `event` of the connection(s) that presented `token`, once there are
    // `count` of them (the relay gives up after 60 s: an application starting on a busy machine,
    // beside copies of itself and a build, may take that long to arrive).
    nlohmann::json waitFor(const std::string& token, const std::string& event, int count = 1) {
        return command(
                   {{"op", "wait"}, {"token", token}, {"event", event}, {"count", count}, {"timeout", 60}})
            .at("events");
    }

    // Waits until the connection with `token` has announced itself, then gives the order.
    nlohmann::json to(const std::string& token, nlohmann::json order) {
        waitFor(token, "first");
        order["token"] = token;
        return command(order);
    }

private:
    static std::vector<std::string> arguments(const std::filesystem::path& portFile,
                                              const std::optional<Tls>& tls) {
        std::vector<std::string> argv{"/usr/bin/python3", VELMORA_SOURCE_DIR "/tests/kit/relay_server.py",
                                      "--port-file", portFile.string()};
        if (tls) argv.insert(argv.end(), {"--cert", tls->certificate.string(), "--key", tls->key.string()});
        return argv;
    }

    std::filesystem::path portFile_;
    test_support::BackgroundProcess process_;
    boost::asio::io_context io_;
    boost::beast::websocket::stream<boost::asio::ip::tcp::socket> control_;
    unsigned short relayPort_ = 0;
};

}  // namespace kit_test
