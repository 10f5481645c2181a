// Publishing and browsing on a real avahi-daemon, private to the test (its own bus, its own
// network namespace with only a loopback interface).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "platform/linux/avahi_service_discovery.h"
#include "tests/support/private_mdns.h"

namespace {

using platform::AvahiServiceDiscovery;
using platform::BrowseEvent;
using platform::PublicationEvent;
using platform::ResolvedService;

// Upper bound for one wait, not a delay: a wait returns as soon as its event is there, so only a
// failing test takes this long.
constexpr auto kCeiling = std::chrono::seconds(60);

// Records what callbacks report, for the test thread to wait on.
template <typename Event>
class Recorder {
public:
    // The callback keeps a plain pointer to this recorder, so the recorder must live as long as
    // events may still come. The tests declare each handle after its recorder, so that the handle
    // is destroyed first.
    std::function<void(const Event&)> callback() {
        return [this](const Event& event) {
            std::lock_guard guard(lock_);
            events_.push_back(event);
            changed_.notify_all();
        };
    }
    // The first event (from the start) that matches, or none within the ceiling.
    std::optional<Event> waitFor(const std::function<bool(const Event&)>& match) {
        std::unique_lock guard(lock_);
        std::optional<Event> found;
        // The predicate scans the whole list under the lock, before the first wait and after each
        // wake-up, so an event recorded before this call counts too. The match is copied out
        // because the list may grow or be cleared once the lock is released.
        changed_.wait_for(guard, kCeiling, [&] {
            for (const auto& event : events_) {
                if (match(event)) {
                    found = event;
                    return true;
                }
            }
            return false;
        });
        return found;
    }
    // Needed before waiting for something that an older event would also match, since waitFor
    // searches from the start.
    void clear() {
        std::lock_guard guard(lock_);
        events_.clear();
    }

private:
    std::mutex lock_;
    std::condition_variable changed_;
    std::vector<Event> events_;
};

bool isEstablished(const PublicationEvent& event) {
    return event.kind == PublicationEvent::Kind::established;
}
bool isFailed(const PublicationEvent& event) {
    return event.kind == PublicationEvent::Kind::failed;
}

std::function<bool(const BrowseEvent&)> resultsWith(const std::string& name, std::uint16_t port) {
    // Captures by value: the predicate is used after this function returns, when a name built from
    // a literal at the call is no longer guaranteed to exist.
    return [=](const BrowseEvent& event) {
        return event.kind == BrowseEvent::Kind::results &&
               std::any_of(event.services.begin(), event.services.end(),
                           [&](const ResolvedService& s) { return s.name == name && s.port == port; });
    };
}

class AvahiDiscoveryTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A skip here keeps the test body from running, so a body can use mdns_ without checking
        // it for null.
        if (auto why = test_support::PrivateMdns::whyUnavailable()) GTEST_SKIP() << *why;
        mdns_ = &test_support::PrivateMdns::forThisProcess();
    }

    test_support::PrivateMdns* mdns_ = nullptr;
};

TEST_F(AvahiDiscoveryTest, BothServiceTypesAreSeenByAvahiBrowseWithTheInstanceNameAndPort) {
    AvahiServiceDiscovery discovery;
    Recorder<PublicationEvent> velmora, halcyrine;
    auto first = discovery.publish("Office PC", "_velmora._tcp", 40001, velmora.callback());
    auto second = discovery.publish("Office PC", "_halcyrine._tcp", 40002, halcyrine.callback());
    ASSERT_TRUE(velmora.waitFor(isEstablished));
    ASSERT_TRUE(halcyrine.waitFor(isEstablished));

    for (auto [type, port] : {std::pair{"_velmora._tcp", 40001}, std::pair{"_halcyrine._tcp", 40002}}) {
        auto seen = test_support::avahiBrowse(*mdns_, type);
        // Other instances of the type may be listed, so only those with this name are counted; one
        // is expected for each type, though both share the instance name.
        std::erase_if(seen, [](const auto& s) { return s.name != "Office PC"; });
        ASSERT_EQ(seen.size(), 1u) << type;
        EXPECT_EQ(seen[0].name, "Office PC");
        EXPECT_EQ(seen[0].type, type);
        EXPECT_EQ(seen[0].port, port);
        EXPECT_EQ(seen[0].address, "127.0.0.1");
    }
}

TEST_F(AvahiDiscoveryTest, ATakenNameIsReplacedByAvahisAlternative) {
    AvahiServiceDiscovery ours, theirs;
    Recorder<PublicationEvent> first, second;
    auto taken = theirs.publish("Studio", "_velmora._tcp", 40010, first.callback());
    // The first publication must hold the name before the second asks for it; otherwise either of
    // them could end up as the renamed one.
    ASSERT_TRUE(first.waitFor(isEstablished));
    auto renamed = ours.publish("Studio", "_velmora._tcp", 40011, second.callback());
    auto established = second.waitFor(isEstablished);
    ASSERT_TRUE(established);
    EXPECT_EQ(established->name, "Studio #2");

    auto seen = test_support::avahiBrowse(*mdns_, "_velmora._tcp");
    // rfind with position 0 is a prefix test, so this keeps both "Studio" and "Studio #2".
    std::erase_if(seen, [](const auto& s) { return s.name.rfind("Studio", 0) != 0; });
    ASSERT_EQ(seen.size(), 2u);
    // Sorting by port gives a fixed order whatever order the browse lists them in: 40010, the
    // first holder, then 40011.
    std::sort(seen.begin(), seen.end(), [](const auto& a, const auto& b) { return a.port < b.port; });
    EXPECT_EQ(seen[0].name, "Studio");
    EXPECT_EQ(seen[1].name, "Studio #2");
    EXPECT_EQ(seen[1].port, 40011);
}

TEST_F(AvahiDiscoveryTest, TheBrowserResolvesAServiceAndSeesItWithdrawn) {
    AvahiServiceDiscovery discovery;
    Recorder<BrowseEvent> browsed;
    auto browse = discovery.browse("_halcyrine._tcp", browsed.callback());
    ASSERT_TRUE(browsed.waitFor([](const BrowseEvent& e) { return e.kind == BrowseEvent::Kind::ready; }));

    Recorder<PublicationEvent> published;
    auto publication = discovery.publish("Laptop", "_halcyrine._tcp", 40020, published.callback());
    auto found = browsed.waitFor(resultsWith("Laptop", 40020));
    ASSERT_TRUE(found);
    // The match only says that Laptop is somewhere in the list; the front entry is Laptop as long
    // as nothing else of this type is published.
    const auto& service = found->services.front();
    EXPECT_EQ(service.type, "_halcyrine._tcp");
    EXPECT_EQ(service.domain, "local");
    EXPECT_EQ(service.address, "127.0.0.1");
    EXPECT_EQ(service.hostName, "velmora-test.local");

    // Clearing comes before the withdrawal: an empty result from before Laptop appeared would
    // satisfy the wait below, and clearing afterwards could discard the very event it waits for.
    browsed.clear();
    publication.reset();
    EXPECT_TRUE(browsed.waitFor(
        [](const BrowseEvent& e) { return e.kind == BrowseEvent::Kind::results && e.services.empty(); }));
}

TEST_F(AvahiDiscoveryTest, TheDaemonGoingAwayFailsPublicationsAndBrowsesRecoverWhenItReturns) {
    AvahiServiceDiscovery discovery;
    Recorder<PublicationEvent> published;
    Recorder<BrowseEvent> browsed;
    auto browse = discovery.browse("_velmora._tcp", browsed.callback());
    auto publication = discovery.publish("Desk", "_velmora._tcp", 40030, published.callback());
    // Both sides must be working before the daemon stops, so that the failures below come from the
    // stop and not from a slow start.
    ASSERT_TRUE(browsed.waitFor(resultsWith("Desk", 40030)));

    mdns_->stopDaemon();
    auto failed = published.waitFor(isFailed);
    ASSERT_TRUE(failed);
    EXPECT_FALSE(failed->error.empty());
    ASSERT_TRUE(browsed.waitFor([](const BrowseEvent& e) { return e.kind == BrowseEvent::Kind::failed; }));

    // While the daemon is away a new publication fails at once instead of waiting silently.
    Recorder<PublicationEvent> meanwhile;
    auto early = discovery.publish("Desk", "_velmora._tcp", 40031, meanwhile.callback());
    ASSERT_TRUE(meanwhile.waitFor(isFailed));

    browsed.clear();
    mdns_->startDaemon();
    Recorder<PublicationEvent> again;
    // The client reconnects on its own; publish until it has.
    std::unique_ptr<platform::DiscoveryHandle> republished;
    auto deadline = std::chrono::steady_clock::now() + kCeiling;
    for (;;) {
        // Each round starts with an empty recorder, because waitFor gives the first event and
        // would otherwise return the failure of an earlier round.
        again.clear();
        republished = discovery.publish("Desk", "_velmora._tcp", 40032, again.callback());
        // Any event will do: established ends the loop, and a failure leads to another try until
        // the deadline.
        auto outcome = again.waitFor([](const PublicationEvent&) { return true; });
        ASSERT_TRUE(outcome);
        if (outcome->kind == PublicationEvent::Kind::established) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never published again";
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The browse is the one started before the stop and was not asked for again, so this shows
    // that it recovered by itself. Port 40032 belongs only to the new publications, which tells
    // them from the earlier 40030 and 40031, and the plain name shows that Desk was free again
    // rather than replaced by an alternative.
    EXPECT_TRUE(browsed.waitFor(resultsWith("Desk", 40032)));
}

TEST_F(AvahiDiscoveryTest, InvalidNamesAndTypesAreRefusedAtOnce) {
    AvahiServiceDiscovery discovery;
    // The callback can ignore everything because a refusal is thrown from the call itself and not
    // reported as a failed event.
    auto ignore = [](const PublicationEvent&) {};
    // The three refusals are an empty instance name, a type without the underscored service and
    // protocol parts, and a browse type with spaces.
    EXPECT_THROW(discovery.publish("", "_velmora._tcp", 1, ignore), platform::ServiceDiscoveryError);
    EXPECT_THROW(discovery.publish("PC", "velmora", 1, ignore), platform::ServiceDiscoveryError);
    EXPECT_THROW(discovery.browse("not a type", [](const BrowseEvent&) {}), platform::ServiceDiscoveryError);
}

}  // namespace
