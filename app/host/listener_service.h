#pragma once
// The computer's entry point for phones on the local network: advertises the computer under
// every Bonjour service type and hands each accepted TCP connection to its caller as one local
// transport. It counts as advertising once an announcement has gone through. When every
// listener fails it says so (not advertising, with the failure's text; in the log once, not at
// every attempt) and tries again after a pause that doubles up to a ceiling. Callable from any
// thread; its own work runs on a strand of the given executor.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>

#include "kit/tcp_transport.h"
#include "platform/service_discovery.h"

namespace host {

// What the host model shows of local-network advertising.
struct ListenerStatus {
    bool isAdvertising = false;
    // The last failure to advertise; cleared once advertising works again.
    std::optional<std::string> lastError;

    friend bool operator==(const ListenerStatus&, const ListenerStatus&) = default;
};

// The pause before the first new attempt after advertising failed, and the longest pause.
struct ListenerRetryPolicy {
    std::chrono::milliseconds first{1000};
    std::chrono::milliseconds longest{60000};
};

class ListenerService {
public:
    using TransportCallback = std::function<void(std::unique_ptr<kit::TcpTransport>)>;
    using StatusObserver = std::function<void(const ListenerStatus&)>;

    using RetryPolicy = ListenerRetryPolicy;

    // Text of the status when advertising ended without a failure of its own.
    static constexpr const char* kEndedText = "Advertising on the local network stopped.";

    ListenerService(const boost::asio::any_io_executor& executor,
                    std::shared_ptr<platform::ServiceDiscovery> discovery, RetryPolicy retry = {});
    // Stops advertising; the observer is not called any more.
    ~ListenerService();
    ListenerService(const ListenerService&) = delete;
    ListenerService& operator=(const ListenerService&) = delete;

    // Advertises `instanceName` under "_velmora._tcp" and "_halcyrine._tcp" and calls
    // `onTransport` with every accepted connection, unstarted (the caller starts it). The
    // callback runs on an executor thread and should hand the transport on and return. Throws
    // the error when the listeners cannot be opened or their announcement cannot be asked for;
    // the status then shows it too. A failure of the announcement itself (no discovery daemon)
    // arrives later, in the status. A second start replaces the first.
    void start(const std::string& instanceName, TransportCallback onTransport);
    // Stops advertising and any pending new attempt; not advertising afterwards.
    void stop();

    ListenerStatus status() const;
    bool isAdvertising() const { return status().isAdvertising; }
    std::optional<std::string> lastError() const { return status().lastError; }
    // Called with the new status after every change (start() and stop() included), from any
    // thread, never with a lock of the service held.
    void setStatusObserver(StatusObserver observer);
    // The ports of the current listeners, in service-type order.
    std::vector<std::uint16_t> ports() const;

    struct Impl;

private:
    std::shared_ptr<Impl> impl_;
};

}  // namespace host
