#pragma once
// The service-discovery capability (DNS-SD over multicast DNS): publishing one service instance
// under one type on a TCP port, and browsing one type for the instances other computers
// publish, each resolved to an address and a port. Callbacks arrive on a thread of the
// implementation, never from inside publish() or browse(); they must return quickly and must
// not publish, browse or drop a handle themselves (hand the event to your own executor
// instead). Dropping a handle withdraws the publication or ends the browse; no callback of that
// handle runs after its destructor returns.

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// A publication or browse could not even be asked for (an invalid name or type).
class ServiceDiscoveryError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What happened to one publication. `established`: the service is announced under `name`
// (another name than the one asked for after a name collision). `failed`: the publication has
// ended for good; `error` is the discovery service's own text.
struct PublicationEvent {
    enum class Kind { established, failed };
    Kind kind = Kind::established;
    std::string name;
    std::string error;
};

// One service instance a browser found, resolved.
struct ResolvedService {
    std::string name;        // the instance name, e.g. "Office PC"
    std::string type;        // "_velmora._tcp"
    std::string domain;      // "local"
    std::string hostName;    // "office-pc.local"
    std::string address;     // numeric IPv4 or IPv6 address
    std::uint16_t port = 0;
    int interfaceIndex = 0;  // where it was seen; the scope of a link-local IPv6 address

    friend bool operator==(const ResolvedService&, const ResolvedService&) = default;
};

// What happened to one browse. `waiting`: not running yet (no discovery service reachable
// yet, or it is starting). `ready`: the first answers are in. `results`: the whole current set
// of resolved instances changed; `services` holds all of them. `denied`: the discovery service
// refused this program. `failed`: browsing stopped; `error` is the service's own text. A browse
// may go from `failed` back to `waiting` when the discovery service comes back.
struct BrowseEvent {
    enum class Kind { waiting, ready, results, denied, failed };
    Kind kind = Kind::waiting;
    std::vector<ResolvedService> services;
    std::string error;
};

// Owns one publication or browse; dropping it ends it.
class DiscoveryHandle {
public:
    virtual ~DiscoveryHandle() = default;
};

class ServiceDiscovery {
public:
    virtual ~ServiceDiscovery() = default;

    // Announces `instanceName` under `serviceType` (e.g. "_velmora._tcp") on `port` of this
    // computer, in the default domain, with no TXT record. Name collisions are resolved by
    // renaming; the name in use arrives with `established`. Throws ServiceDiscoveryError for an
    // invalid name or type; every later failure arrives as `failed`.
    virtual std::unique_ptr<DiscoveryHandle> publish(const std::string& instanceName,
                                                     const std::string& serviceType, std::uint16_t port,
                                                     std::function<void(const PublicationEvent&)> onEvent) = 0;

    // Browses the default domain for `serviceType` and resolves each instance found. Throws
    // ServiceDiscoveryError for an invalid type.
    virtual std::unique_ptr<DiscoveryHandle> browse(const std::string& serviceType,
                                                    std::function<void(const BrowseEvent&)> onEvent) = 0;
};

}  // namespace platform
