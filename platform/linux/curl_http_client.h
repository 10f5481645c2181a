#pragma once
// The HTTP client on libcurl: HTTP/1.1, TLS 1.2 or newer with the system's certificate
// authorities, no redirects, nothing printed. Each exchange runs on the calling thread through a
// curl multi handle that the cancellation can wake; finished exchanges leave their multi handle
// (and with it the open connections) to the next exchange, so sequential calls reuse their
// connection and concurrent calls each get their own. Any thread, several at once.

#include <mutex>
#include <vector>

#include "platform/http_client.h"

namespace platform {

class CurlHttpClient final : public HttpClient {
public:
    // Throws std::runtime_error("the HTTP client's TLS backend failed to initialise") when
    // libcurl cannot be set up.
    explicit CurlHttpClient(HttpClientOptions options = {});
    // No exchange may still be running.
    ~CurlHttpClient() override;
    CurlHttpClient(const CurlHttpClient&) = delete;
    CurlHttpClient& operator=(const CurlHttpClient&) = delete;

    using HttpClient::send;
    HttpReply send(const HttpRequest& request, const Cancellation& cancel) override;

    const HttpClientOptions& options() const { return options_; }

private:
    void* takeMulti();
    void giveBackMulti(void* multi);

    HttpClientOptions options_;
    std::mutex lock_;
    std::vector<void*> idleMultis_;  // CURLM*, each holding the connections it made
};

}  // namespace platform
