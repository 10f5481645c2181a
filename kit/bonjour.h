#pragma once
// Discovery on the local network. BonjourAdvertising (the computer's side) opens one TCP
// listener per service type on a free port, announces it under the computer's name and hands
// every accepted connection over as an asynchronous stream; BonjourBrowsing (the phone's side)
// browses the service types and delivers the whole current picture after every change. Each
// object's listener and browser callbacks run on its own strand; start() and stop() are called
// from one context at a time.

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>

#include "kit/async_stream.h"
#include "kit/tcp_transport.h"
#include "platform/service_discovery.h"

namespace kit {

// Every listener of one advertising start has failed; the text is the last failure's own.
class BonjourAdvertisingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The longest instance name DNS-SD can announce: one DNS label.
inline constexpr std::size_t maxInstanceNameBytes = 63;

// `name` as an instance name: whole when it fits, else cut to at most maxInstanceNameBytes bytes
// after a whole character (grapheme cluster; code point when a single cluster is longer).
std::string bonjourInstanceName(std::string_view name);

class BonjourAdvertising {
public:
    // Called on the advertiser's strand once a listener is announced under `serviceType`, with
    // the instance name in use (another one than asked for after a name collision).
    using AnnouncedCallback = std::function<void(const std::string& serviceType, const std::string& name)>;

    BonjourAdvertising(const boost::asio::any_io_executor& executor,
                       std::shared_ptr<platform::ServiceDiscovery> discovery);

    // Opens a listener on a free TCP port for each type, in order, announces `instanceName`
    // (cut by bonjourInstanceName) under it, and returns the stream of accepted connections (connected sockets, not yet read
    // from). Throws when a listener cannot be made (the system's error) or announced
    // (platform::ServiceDiscoveryError); then no listener of this call stays open. The stream
    // ends when every listener has failed or been cancelled; when at least one failed and none
    // was cancelled it ends with BonjourAdvertisingError. Dropping the stream cancels the
    // listeners of this start. With no types the stream stays silent and open.
    AsyncStream<boost::asio::ip::tcp::socket> start(const std::string& instanceName,
                                                    const std::vector<std::string>& serviceTypes,
                                                    AnnouncedCallback onAnnounced = nullptr);

    // Cancels the listeners of the last start and forgets them; their stream ends at once (the
    // reader gets the connections already accepted first), so a reader never waits on it.
    void stop();

    // The ports of the last start's listeners, in service-type order.
    std::vector<std::uint16_t> ports() const;

    struct Listener;  // one acceptor and its announcement
    struct Group;     // the listeners of one start and their stream

private:
    boost::asio::any_io_executor executor_;
    boost::asio::strand<boost::asio::any_io_executor> queue_;
    std::shared_ptr<platform::ServiceDiscovery> discovery_;
    std::vector<std::shared_ptr<Listener>> listeners_;
    std::optional<AsyncStream<boost::asio::ip::tcp::socket>::Continuation> stream_;  // of the last start
};

// Where a discovered service can be reached, as the browser resolved it.
using ServiceEndpoint = platform::ResolvedService;

struct DiscoveredService {
    std::string name;  // the service instance name; also the identity of the value
    ServiceEndpoint endpoint;

    const std::string& id() const { return name; }
    // A new, unstarted local transport to the endpoint; start() connects.
    std::unique_ptr<TcpTransport> makeConnection(const boost::asio::any_io_executor& executor) const;

    friend bool operator==(const DiscoveredService&, const DiscoveredService&) = default;
};

class BrowseState {
public:
    enum class Kind { failed, setup, ready, permissionDenied };

    static BrowseState failed(std::string text) { return BrowseState(Kind::failed, std::move(text)); }
    static BrowseState setup() { return BrowseState(Kind::setup, {}); }
    static BrowseState ready() { return BrowseState(Kind::ready, {}); }
    static BrowseState permissionDenied() { return BrowseState(Kind::permissionDenied, {}); }

    Kind kind() const { return kind_; }
    const std::string& text() const { return text_; }  // failed only

    friend bool operator==(const BrowseState&, const BrowseState&) = default;

private:
    BrowseState(Kind kind, std::string text) : kind_(kind), text_(std::move(text)) {}
    Kind kind_;
    std::string text_;
};

// One element of the browse stream: everything seen right now.
struct BrowseUpdate {
    std::vector<DiscoveredService> services;
    BrowseState state = BrowseState::setup();

    friend bool operator==(const BrowseUpdate&, const BrowseUpdate&) = default;
};

class BonjourBrowsing {
public:
    BonjourBrowsing(const boost::asio::any_io_executor& executor,
                    std::shared_ptr<platform::ServiceDiscovery> discovery);

    // Browses for every type and returns the stream of pictures: one element for every change
    // of a browser's results or state. Ends only when every browser has been cancelled (stop(),
    // or the reader dropping the stream). Never throws for a valid type.
    AsyncStream<BrowseUpdate> start(const std::vector<std::string>& serviceTypes);

    // Cancels the browsers of the last start and forgets them; their stream ends at once.
    void stop();

    // The per-browser lists joined in browser order, keeping the first service of each name.
    static std::vector<DiscoveredService> merge(const std::vector<std::vector<DiscoveredService>>& lists);
    // The per-browser states combined: any refusal, else any ready, else (when every browser
    // failed) the first failure, else setting up.
    static BrowseState combine(const std::vector<BrowseState>& states);

    struct Browser;
    struct Group;

private:
    boost::asio::strand<boost::asio::any_io_executor> queue_;
    std::shared_ptr<platform::ServiceDiscovery> discovery_;
    std::vector<std::shared_ptr<Browser>> browsers_;
    std::optional<AsyncStream<BrowseUpdate>::Continuation> stream_;  // of the last start
};

}  // namespace kit
