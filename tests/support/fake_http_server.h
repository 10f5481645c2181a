#pragma once
// A scriptable HTTP server on 127.0.0.1 for tests (tests/support/fake_http_server.py, Python's
// standard library), started by the constructor and stopped by the destructor. Each request plays
// the next step of the script (status, headers, body, delays, a body cut short, no answer at
// all); every request is recorded. The step members are documented at the top of the script.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "tests/support/process.h"

namespace test_support {

struct RecordedRequest {
    int index = 0;
    int connection = 0;  // the same number for requests that came over one TCP connection
    std::string method;
    std::string path;
    std::vector<std::pair<std::string, std::string>> headers;  // in arrival order
    std::string body;

    // The first value of header `name` (ASCII case ignored).
    std::optional<std::string> header(const std::string& name) const;
};

// A port on 127.0.0.1 that nothing listens on (bound and released again), for refused connections.
int closedLoopbackPort();

class FakeHttpServer {
public:
    struct Tls {
        std::filesystem::path certificate;
        std::filesystem::path key;
    };

    // Keeps its script and records in `folder`.
    explicit FakeHttpServer(const std::filesystem::path& folder, std::optional<Tls> tls = std::nullopt);
    ~FakeHttpServer();
    FakeHttpServer(const FakeHttpServer&) = delete;
    FakeHttpServer& operator=(const FakeHttpServer&) = delete;

    int port() const { return port_; }
    // "http://127.0.0.1:PORT" + path ("https://localhost:PORT" + path with TLS).
    std::string url(const std::string& path = "/") const;

    // Replaces the script by these steps (JSON objects); the next request plays the first one.
    void script(const std::vector<nlohmann::json>& steps);
    // Every request so far, in arrival order.
    std::vector<RecordedRequest> requests() const;
    // Waits (with a generous ceiling) until at least `count` requests arrived; false if not.
    bool waitForRequests(std::size_t count,
                         std::chrono::milliseconds ceiling = std::chrono::seconds(20)) const;

private:
    std::filesystem::path folder_;
    bool tls_ = false;
    int port_ = 0;
    int scriptGeneration_ = 0;
    BackgroundProcess process_;
};

}  // namespace test_support
