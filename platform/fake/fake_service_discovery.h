#pragma once
// An in-process stand-in for the multicast DNS network, for tests: publications are seen by the
// browses of the same object (at 127.0.0.1), other computers' services can be added and
// removed, and publications and browses can be made to fail. Events are delivered on the fake's
// own thread, in order, as a discovery daemon would; wait for them, never assume them.

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/service_discovery.h"

namespace platform {

class FakeServiceDiscovery final : public ServiceDiscovery {
public:
    FakeServiceDiscovery();
    ~FakeServiceDiscovery() override;
    FakeServiceDiscovery(const FakeServiceDiscovery&) = delete;
    FakeServiceDiscovery& operator=(const FakeServiceDiscovery&) = delete;

    std::unique_ptr<DiscoveryHandle> publish(const std::string& instanceName, const std::string& serviceType,
                                             std::uint16_t port,
                                             std::function<void(const PublicationEvent&)> onEvent) override;
    std::unique_ptr<DiscoveryHandle> browse(const std::string& serviceType,
                                            std::function<void(const BrowseEvent&)> onEvent) override;

    // The live publications (not failed, not dropped), as a browser would resolve them.
    std::vector<ResolvedService> published() const;
    // How many publications were ever asked for.
    std::size_t publishCount() const;

    // Every live publication fails with `error`.
    void failPublications(const std::string& error);
    // While set, every new publication fails with this text instead of being established.
    void failNewPublications(std::optional<std::string> error);
    // Every browse of `serviceType` fails (`denied` reports a refusal instead).
    void failBrowses(const std::string& serviceType, const std::string& error, bool denied = false);

    // Another computer's service appears or goes away.
    void addRemote(ResolvedService service);
    void removeRemote(const std::string& name, const std::string& serviceType);

    // Waits until every event queued so far has been delivered.
    void drain();

    struct Shared;  // the fake network, shared with the handles

private:
    std::shared_ptr<Shared> shared_;
    std::thread worker_;
};

}  // namespace platform
