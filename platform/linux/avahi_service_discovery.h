#pragma once
// Service discovery on the Avahi daemon through avahi-client (D-Bus, system bus). One client and
// one Avahi poll thread per object; every Avahi call and every callback happens under that
// thread's lock. When the daemon goes away, publications fail (their owner decides whether to
// publish again) while browses report `failed` and start over once the daemon is back.

#include <memory>

#include "platform/service_discovery.h"

namespace platform {

class AvahiServiceDiscovery final : public ServiceDiscovery {
public:
    // Starts the poll thread and connects to the daemon (or waits for it to appear). Throws
    // ServiceDiscoveryError when the poll thread cannot be started.
    AvahiServiceDiscovery();
    ~AvahiServiceDiscovery() override;
    AvahiServiceDiscovery(const AvahiServiceDiscovery&) = delete;
    AvahiServiceDiscovery& operator=(const AvahiServiceDiscovery&) = delete;

    std::unique_ptr<DiscoveryHandle> publish(const std::string& instanceName, const std::string& serviceType,
                                             std::uint16_t port,
                                             std::function<void(const PublicationEvent&)> onEvent) override;
    std::unique_ptr<DiscoveryHandle> browse(const std::string& serviceType,
                                            std::function<void(const BrowseEvent&)> onEvent) override;

    struct Core;

private:
    std::shared_ptr<Core> core_;
};

// The discovery service the application uses: the Avahi daemon.
std::shared_ptr<ServiceDiscovery> makeSystemServiceDiscovery();

}  // namespace platform
