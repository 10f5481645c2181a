#pragma once
// The reachability probe on libcurl: a HEAD request on a fresh easy handle (nothing shared, no
// cookies, no cache), bounded by a time-out for the whole exchange. Any thread.

#include "platform/reachability_probe.h"

#include <chrono>
#include <optional>
#include <string>

namespace platform {

class CurlReachabilityProbe final : public ReachabilityProbe {
public:
    struct Options {
        std::chrono::milliseconds timeout{3000};
        // Certificate authorities to trust instead of the system's (tests).
        std::optional<std::string> caFile;
        // A curl "connect to" rule, "HOST:PORT:CONNECT-TO-HOST:CONNECT-TO-PORT" (tests).
        std::optional<std::string> connectTo;
    };

    CurlReachabilityProbe();
    explicit CurlReachabilityProbe(Options options);
    bool answers(const std::string& url) override;

private:
    Options options_;
};

}  // namespace platform
