// The local-network listener: against a private avahi-daemon (what avahi-browse and our own
// browser see, connections reaching the callback, the daemon going away and coming back) and
// over the discovery fake (failures reported, new attempts with growing pauses).

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include "app/host/listener_service.h"
#include "kit/bonjour.h"
#include "kit/halcyrine.h"
#include "platform/fake/fake_log_sink.h"
#include "platform/fake/fake_service_discovery.h"
#include "platform/linux/avahi_service_discovery.h"
#include "tests/support/private_mdns.h"

namespace {

namespace asio = boost::asio;
using host::ListenerService;
using host::ListenerStatus;
using tcp = asio::ip::tcp;

// Upper bound for every wait below. Waits end as soon as their condition holds, so a passing test
// doesn't take this long; only a stuck one does.
constexpr auto kCeiling = std::chrono::seconds(60);

// Two threads run one io_context, so handlers may run in parallel with each other and with the
// test body. The test body runs on neither thread, which is why it may block in await() without
// stalling the coroutines it waits for.
class IoThreads {
public:
    // The work guard keeps run() from returning while nothing is queued yet; without it both
    // threads could end before the first coroutine is spawned.
    IoThreads() : work_(asio::make_work_guard(io_)) {
        for (int i = 0; i < 2; ++i) threads_.emplace_back([this] { io_.run(); });
    }
    // Lets the work still under way (listeners being cancelled, accept loops ending) finish, so
    // nothing is left suspended; stops the context only if that takes unreasonably long.
    ~IoThreads() {
        // Must come before the loop: only once the guard is gone can run() drain the remaining
        // work and mark the context stopped. With the guard held, the loop would last the full 60
        // seconds.
        work_.reset();
        auto deadline = std::chrono::steady_clock::now() + kCeiling;
        while (!io_.stopped() && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        io_.stop();
        // Destroying a joinable std::thread ends the process, so both are joined even after a
        // forced stop.
        for (auto& thread : threads_) thread.join();
    }
    asio::io_context& io() { return io_; }
    asio::any_io_executor executor() { return io_.get_executor(); }

private:
    asio::io_context io_;
    asio::executor_work_guard<asio::io_context::executor_type> work_;
    std::vector<std::thread> threads_;
};

// Runs a coroutine on the pool and blocks until it ends. An exception thrown inside the coroutine
// comes out of get() here. After a timeout the coroutine is not cancelled; it stays with the
// context.
template <typename T>
T await(IoThreads& threads, asio::awaitable<T> coroutine) {
    auto future = asio::co_spawn(threads.executor(), std::move(coroutine), asio::use_future);
    if (future.wait_for(kCeiling) != std::future_status::ready) throw std::runtime_error("coroutine stuck");
    return future.get();
}

// Polls on the calling thread. The condition is checked before the deadline, so it runs at least
// once, and one that already holds returns true without sleeping.
template <typename Condition>
bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + kCeiling;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Collects what the service hands over and what its observer is told.
struct Inbox {
    // Guards both vectors, since the callbacks may run on other threads than the test. Tests that
    // read the vectors directly take it as well.
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::unique_ptr<kit::TcpTransport>> transports;
    std::vector<ListenerStatus> statuses;

    // The function captures this inbox by pointer, so the inbox is declared before the service in
    // each test and destroyed after it. The same holds for observer().
    ListenerService::TransportCallback callback() {
        return [this](std::unique_ptr<kit::TcpTransport> transport) {
            std::lock_guard guard(lock);
            transports.push_back(std::move(transport));
            arrived.notify_all();
        };
    }
    ListenerService::StatusObserver observer() {
        return [this](const ListenerStatus& status) {
            std::lock_guard guard(lock);
            statuses.push_back(status);
            arrived.notify_all();
        };
    }
    // Hands over the oldest transport, with ownership, or null once the ceiling passes. The
    // predicate makes a transport that arrived before the call count too.
    std::unique_ptr<kit::TcpTransport> take() {
        std::unique_lock guard(lock);
        if (!arrived.wait_for(guard, kCeiling, [&] { return !transports.empty(); })) return nullptr;
        auto transport = std::move(transports.front());
        // The moved-from slot has to go, or the vector would never look empty and the next take()
        // would return null at once.
        transports.erase(transports.begin());
        return transport;
    }
};

// A record sent from `dialled` arrives on `accepted` and back: the two are one connection.
void expectJoined(IoThreads& threads, kit::TcpTransport& accepted, kit::Transport& dialled) {
    // The accepted side is started here; the caller must already have started `dialled`.
    await(threads, accepted.start());
    std::vector<std::uint8_t> hello{'h', 'i'};
    await(threads, dialled.send(hello));
    EXPECT_EQ(await(threads, accepted.receive()), hello);
    std::vector<std::uint8_t> reply{'o', 'k'};
    await(threads, accepted.send(reply));
    EXPECT_EQ(await(threads, dialled.receive()), reply);
}

// ---- against a private avahi-daemon ----

class ListenerOnAvahi : public ::testing::Test {
protected:
    void SetUp() override {
        // Skipping leaves SetUp early with `mdns` null and `discovery` empty; the test body is
        // then not run, so neither is used.
        if (auto why = test_support::PrivateMdns::whyUnavailable()) GTEST_SKIP() << *why;
        mdns = &test_support::PrivateMdns::forThisProcess();
        discovery = std::make_shared<platform::AvahiServiceDiscovery>();
    }

    // Waits until avahi-browse shows `name` under `type` on `port`.
    bool browsable(const std::string& type, const std::string& name, int port) {
        // Each poll browses afresh. The port is compared as well as the name, so an entry with the
        // right name but another port does not count.
        return eventually([&] {
            auto seen = test_support::avahiBrowse(*mdns, type);
            return std::any_of(seen.begin(), seen.end(),
                               [&](const auto& s) { return s.name == name && s.port == port; });
        });
    }

    // Declared first and so destroyed last: the pool still runs while the discovery object, and
    // before it the services local to a test body, are torn down.
    IoThreads threads;
    test_support::PrivateMdns* mdns = nullptr;
    std::shared_ptr<platform::AvahiServiceDiscovery> discovery;
};

TEST_F(ListenerOnAvahi, BothTypesAreBrowsableAndAConnectionToTheResolvedPortBecomesOneTransport) {
    Inbox inbox;
    ListenerService service(threads.executor(), discovery);
    service.start("Velmora Test PC", inbox.callback());
    // Compares the whole status: advertising, and no error left over.
    ASSERT_TRUE(eventually([&] { return service.status() == ListenerStatus{true, std::nullopt}; }));
    auto ports = service.ports();
    ASSERT_EQ(ports.size(), 2u);

    std::vector<test_support::BrowsedService> seen;  // one for each type
    for (std::size_t i = 0; i < 2; ++i) {
        std::string type(kit::Halcyrine::bonjourServiceTypes[i]);
        // Ports come in the order of bonjourServiceTypes, so ports[i] belongs to type i.
        ASSERT_TRUE(browsable(type, "Velmora Test PC", ports[i])) << type;
        for (const auto& each : test_support::avahiBrowse(*mdns, type)) {
            if (each.name == "Velmora Test PC") seen.push_back(each);
        }
    }

    // Exactly one entry for each type; the loop order puts the second type at seen[1].
    ASSERT_EQ(seen.size(), 2u);
    // Dial what avahi resolved for "_halcyrine._tcp".
    kit::TcpTransport dialled(threads.executor(), tcp::endpoint(asio::ip::make_address(seen[1].address),
                                                                static_cast<std::uint16_t>(seen[1].port)));
    await(threads, dialled.start());
    auto accepted = inbox.take();
    ASSERT_TRUE(accepted);
    expectJoined(threads, *accepted, dialled);
    {
        // One connection must give one transport, so nothing may be left after take().
        std::lock_guard guard(inbox.lock);
        EXPECT_TRUE(inbox.transports.empty());
    }
}

TEST_F(ListenerOnAvahi, OurOwnBrowserFindsTheComputerAndCanDialIt) {
    Inbox inbox;
    ListenerService service(threads.executor(), discovery);
    service.start("Reading Room", inbox.callback());

    kit::BonjourBrowsing browsing(threads.executor(), discovery);
    auto stream = browsing.start(
        {kit::Halcyrine::bonjourServiceTypes.begin(), kit::Halcyrine::bonjourServiceTypes.end()});
    // Listed once, with the endpoint of the first type once both have been resolved.
    std::optional<kit::DiscoveredService> found;
    // The second type may resolve first, in which case `found` holds its endpoint until a later
    // update replaces it. Each wait for an update is limited by await().
    while (!found || found->endpoint.type != "_velmora._tcp") {
        auto update = await(threads, stream.next());
        ASSERT_TRUE(update);
        // Zero is allowed, because an update may come before the computer is found; two would mean
        // the two types were listed as separate computers.
        EXPECT_LE(std::count_if(update->services.begin(), update->services.end(),
                                [](const auto& s) { return s.name == "Reading Room"; }),
                  1);
        for (const auto& each : update->services) {
            if (each.name == "Reading Room") found = each;
        }
    }
    EXPECT_EQ(found->endpoint.port, service.ports()[0]);

    auto dialled = found->makeConnection(threads.executor());
    await(threads, dialled->start());
    auto accepted = inbox.take();
    ASSERT_TRUE(accepted);
    expectJoined(threads, *accepted, *dialled);
}

TEST_F(ListenerOnAvahi, AComputerNameLongerThanADnsLabelIsAdvertisedCutAtACharacter) {
    // A pretty name of 100 bytes whose 63rd byte is the first half of a "ü": the name is cut
    // before that character, at 62 bytes.
    std::string name = "X";
    // "Büro " is 6 bytes in UTF-8, so this builds 1 + 20 * 6 = 121 bytes. Cutting to 100 keeps 16
    // whole groups (97 bytes) plus "Bü", so the input itself ends on a whole character.
    for (int i = 0; i < 20; ++i) name += "Büro ";
    name.resize(100);
    std::string cut = "X";
    // 1 + 10 * 6 + 1 = 62 bytes. The next "ü" would take bytes 63 and 64, one more than a label
    // holds.
    for (int i = 0; i < 10; ++i) cut += "Büro ";
    cut += "B";
    ASSERT_EQ(cut.size(), 62u);
    EXPECT_EQ(kit::bonjourInstanceName(name), cut);

    Inbox inbox;
    ListenerService service(threads.executor(), discovery);
    service.start(name, inbox.callback());
    ASSERT_TRUE(eventually([&] { return service.isAdvertising(); }));
    EXPECT_TRUE(browsable("_velmora._tcp", cut, service.ports()[0]));
}

TEST_F(ListenerOnAvahi, TheDaemonGoingAwayIsReportedAndAdvertisingComesBackWithIt) {
    Inbox inbox;
    ListenerService service(threads.executor(), discovery,
                            {std::chrono::milliseconds(20), std::chrono::milliseconds(200)});
    service.setStatusObserver(inbox.observer());
    service.start("Garden Office", inbox.callback());
    // Being visible first matters: otherwise the wait for !isAdvertising() below could be met by a
    // service that had not come up yet.
    ASSERT_TRUE(browsable("_velmora._tcp", "Garden Office", service.ports()[0]));

    mdns->stopDaemon();
    ASSERT_TRUE(eventually([&] { return !service.isAdvertising(); }));
    auto error = service.lastError();
    ASSERT_TRUE(error);
    // Only the presence of a text is checked, not its wording.
    EXPECT_FALSE(error->empty());

    mdns->startDaemon();
    ASSERT_TRUE(eventually([&] {
        // Ports are read again on each poll rather than kept from before the outage; the size
        // check makes index 1 valid below.
        auto ports = service.ports();
        return service.isAdvertising() && ports.size() == 2;
    }));
    EXPECT_TRUE(browsable("_halcyrine._tcp", "Garden Office", service.ports()[1]));
    EXPECT_EQ(service.lastError(), std::nullopt);
}

// ---- over the fake ----

class ListenerOnFake : public ::testing::Test {
protected:
    IoThreads threads;
    std::shared_ptr<platform::FakeServiceDiscovery> network =
        std::make_shared<platform::FakeServiceDiscovery>();
    Inbox inbox;
    // Declared last, so it is destroyed while the inbox, the fake and the threads still exist. The
    // pauses of a few milliseconds let many attempts happen quickly.
    ListenerService service{
        threads.executor(), network, {std::chrono::milliseconds(1), std::chrono::milliseconds(8)}};

    // Connects synchronously and throws if refused. Callers keep the returned socket in a variable
    // so that the connection stays open while they look at the accepted side.
    tcp::socket dial(std::uint16_t port) {
        tcp::socket socket(threads.io());
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        return socket;
    }
};

TEST_F(ListenerOnFake, WhenEveryListenerFailsTheFailureIsShownAndAdvertisingIsTriedAgain) {
    auto sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped(sink);
    // Set before start() so that the first change to advertising is recorded too.
    service.setStatusObserver(inbox.observer());
    service.start("Loft", inbox.callback());
    // Both types are already published when start() returns, one publication each.
    ASSERT_EQ(network->publishCount(), 2u);
    ASSERT_TRUE(eventually([&] { return service.isAdvertising(); }));

    // New publications are made to fail before the existing ones are broken. The other way round,
    // a quick new attempt could succeed in between and add an extra advertising status to the list
    // checked below.
    network->failNewPublications("Daemon not running");
    network->failPublications("Daemon connection failed");
    ASSERT_TRUE(eventually([&] { return !service.isAdvertising(); }));
    // New attempts keep failing while the daemon is away, and say so.
    ASSERT_TRUE(eventually([&] { return network->publishCount() >= 8; }));
    EXPECT_TRUE(eventually([&] {
        return service.status() == ListenerStatus{false, std::string("Daemon not running")};
    }));

    network->failNewPublications(std::nullopt);
    ASSERT_TRUE(eventually([&] { return service.isAdvertising() && network->published().size() == 2; }));
    EXPECT_EQ(service.lastError(), std::nullopt);
    auto socket = dial(service.ports()[0]);
    EXPECT_TRUE(inbox.take());

    {
        // An attempt counts as advertising only once announced: nothing in between says so.
        std::lock_guard guard(inbox.lock);
        // The exact list also shows that repeated attempts with the same failure notify the
        // observer once.
        EXPECT_EQ(inbox.statuses, (std::vector<ListenerStatus>{
                                      {true, std::nullopt},
                                      {false, std::string("Daemon connection failed")},
                                      {false, std::string("Daemon not running")},
                                      {true, std::nullopt},
                                  }));
    }
    // The log says each failure once, however many attempts it took, and when it is over.
    EXPECT_EQ(sink->messages("listener"),
              (std::vector<std::string>{
                  "Phones on the local network cannot find this computer: Daemon connection failed",
                  "Phones on the local network cannot find this computer: Daemon not running",
                  "Phones on the local network can find this computer again.",
              }));
}

TEST_F(ListenerOnFake, TwoPhonesAtOnceGetTwoTransports) {
    service.start("Study", inbox.callback());
    auto first = dial(service.ports()[0]);
    auto second = dial(service.ports()[1]);
    // The transports may arrive in either order, so only their being different is checked. Both
    // are still held, so their addresses can't coincide through reuse.
    auto a = inbox.take();
    auto b = inbox.take();
    ASSERT_TRUE(a);
    ASSERT_TRUE(b);
    EXPECT_NE(a.get(), b.get());
}

TEST_F(ListenerOnFake, AFailingStartThrowsShowsTheErrorAndALaterStartWorks) {
    // An empty name makes start() itself throw; the error also stays readable in the status
    // afterwards.
    EXPECT_THROW(service.start("", inbox.callback()), platform::ServiceDiscoveryError);
    EXPECT_FALSE(service.isAdvertising());
    EXPECT_TRUE(service.lastError());
    // Polled, since withdrawing may finish after the exception has been thrown.
    EXPECT_TRUE(eventually([&] { return network->published().empty(); }));

    service.start("Cellar", inbox.callback());
    // Equality with an empty error shows that a successful start clears the earlier one.
    EXPECT_TRUE(eventually([&] { return service.status() == ListenerStatus{true, std::nullopt}; }));
    auto socket = dial(service.ports()[1]);
    EXPECT_TRUE(inbox.take());
}

TEST_F(ListenerOnFake, StopWithdrawsTheServiceWithoutTryingAgain) {
    service.start("Shed", inbox.callback());
    // Read while the service is running, to be dialled after stop().
    auto port = service.ports()[0];
    service.stop();
    EXPECT_FALSE(service.isAdvertising());
    EXPECT_EQ(service.lastError(), std::nullopt);
    ASSERT_TRUE(eventually([&] { return network->published().empty(); }));
    // Still the two from start(): stopping led to no new attempt.
    EXPECT_EQ(network->publishCount(), 2u);
    tcp::socket socket(threads.io());
    boost::system::error_code refused;
    // The listener may close a little after stop() returns, so early connects can still succeed.
    // The socket is closed before each try to start from a fresh one, and the error_code overload
    // turns a refusal into a value instead of an exception.
    EXPECT_TRUE(eventually([&] {
        socket.close();
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port), refused);
        return refused.failed();
    }));
}

}  // namespace
