#pragma once
// One HTTP exchange for the model back ends: a request with its headers and body goes out, the
// whole reply comes back in memory, and every failure says at which stage it happened (before a
// reply arrived or while its body was read) in the client's own words. Blocking on the caller's
// thread; a cancellation ends the exchange at once. One client may serve several threads at
// the same time and keeps its connections for the next exchange.

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "platform/cancellation.h"

namespace platform {

// Header lines in the order they are sent or were received; names keep their spelling.
using HttpHeaders = std::vector<std::pair<std::string, std::string>>;

// The first value of header `name` (ASCII case ignored), if any.
std::optional<std::string> headerValue(const HttpHeaders& headers, std::string_view name);

struct HttpRequest {
    std::string method = "POST";
    std::string url;
    // Sent in this order after the ones the client adds itself (Host, Content-Length). An empty
    // value is sent as an empty header line. A name or value holding CR, LF or NUL, or a name
    // holding ':' or white space, is refused before anything is sent.
    HttpHeaders headers;
    std::string body;  // sent as is; empty for a request without a body
};

struct HttpError {
    enum class Kind {
        Connect,    // no connection could be made (refused, unreachable, unknown host, or the
                    // time ran out before the connection stood)
        Timeout,    // the time-out for the whole exchange ran out after the connection stood
        TooLarge,   // the reply body is longer than the client accepts
        Cancelled,  // the caller's cancellation fired
        Other,      // anything else: an unusable URL or header, TLS, sending, a body that broke off
    };
    Kind kind = Kind::Other;
    // The client's own description, without any header value; never empty.
    std::string message;
};

struct HttpReply {
    // The final status line's code; 0 when no reply arrived. A 1xx interim answer or a proxy's
    // answer to CONNECT does not count as the reply.
    int status = 0;
    HttpHeaders headers;  // of the final reply only
    std::string body;     // whole when `error` is empty, else what arrived
    // Set when the exchange failed; with `status` 0 before any reply arrived, else while the
    // body was being read.
    std::optional<HttpError> error;

    bool ok() const { return !error.has_value(); }
    bool replied() const { return status != 0; }
};

class HttpClient {
public:
    virtual ~HttpClient() = default;
    // Sends `request` and waits for the whole reply, the time-outs or `cancel`. Never throws.
    virtual HttpReply send(const HttpRequest& request, const Cancellation& cancel) = 0;
    HttpReply send(const HttpRequest& request) { return send(request, Cancellation::none()); }
};

struct HttpClientOptions {
    // Time for making the connection (TCP and TLS); none: only `totalTimeout` bounds it.
    std::optional<std::chrono::milliseconds> connectTimeout = std::chrono::seconds(10);
    // Time for the whole exchange: connecting, sending, waiting and reading the reply body.
    std::chrono::milliseconds totalTimeout = std::chrono::seconds(180);
    // Longest reply body accepted; a longer one fails with HttpError::Kind::TooLarge.
    std::size_t maxBodyBytes = std::size_t{16} << 20;
    // False: never through a proxy (servers on the loopback address); true: the proxy settings
    // of the environment (http_proxy, https_proxy, no_proxy).
    bool useProxy = true;
    // Certificate authorities to trust instead of the system's (tests).
    std::optional<std::string> caFile;
};

}  // namespace platform
