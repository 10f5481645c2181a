#pragma once
// Whether a web server answers at all: one HTTP HEAD request, no cache, no stored cookies or
// credentials. Blocking; call it off the main thread. Any thread.

#include <string>

namespace platform {

class ReachabilityProbe {
public:
    virtual ~ReachabilityProbe() = default;
    // True when the request to `url` ends with any HTTP response, whatever its status; false
    // when it fails (no connection, time-out, TLS failure, a URL it cannot use).
    virtual bool answers(const std::string& url) = 0;
};

}  // namespace platform
