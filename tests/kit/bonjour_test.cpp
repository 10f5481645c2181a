// Bonjour advertising and browsing over the in-process discovery fake, and the asynchronous
// stream they deliver through. The real daemon is exercised by the listener service's tests.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>

#include <boost/asio/steady_timer.hpp>

#include "kit/async_stream.h"
#include "kit/bonjour.h"
#include "kit/halcyrine.h"
#include "platform/fake/fake_service_discovery.h"
#include "tests/kit/loopback.h"

namespace {

using namespace kit_test;
using kit::AsyncStream;
using kit::BonjourAdvertising;
using kit::BonjourBrowsing;
using kit::BrowseState;
using kit::BrowseUpdate;
using kit::DiscoveredService;
using platform::ResolvedService;

// The tests count on exactly two types with _velmora._tcp first: that order decides which entry
// wins when a name is found under both, and how listed names are sorted in the expectations.
const std::vector<std::string> kTypes{kit::Halcyrine::bonjourServiceTypes.begin(),
                                      kit::Halcyrine::bonjourServiceTypes.end()};

// All entries share the domain, the host and the last field, so two of them differ only in name,
// type, address and port.
ResolvedService remote(const std::string& name, const std::string& type, const std::string& address,
                       std::uint16_t port) {
    return ResolvedService{name, type, "local", "remote.local", address, port, 2};
}

// The address is fixed, so in the merge table it is the port, different for each entry, that tells
// which of two equally named services survived.
DiscoveredService found(const std::string& name, const std::string& type, std::uint16_t port) {
    return DiscoveredService{name, remote(name, type, "192.0.2.1", port)};
}

// Runs a single next() on the pool and hands back its outcome: an element, nullopt once the stream
// has ended, or the producer's error as an exception.
template <typename T>
std::optional<T> nextOf(IoThreads& threads, AsyncStream<T>& stream) {
    return runSync(threads.executor(), stream.next());
}

// Reads browse pictures until one satisfies `done`; returns how many were read.
template <typename Done>
std::pair<BrowseUpdate, int> readUntil(IoThreads& threads, AsyncStream<BrowseUpdate>& stream, Done done) {
    // The count starts at 1 and includes the picture that satisfies done, so a predicate met by
    // the very next picture returns 1. Nothing limits the number of pictures read.
    for (int read = 1;; ++read) {
        auto update = nextOf(threads, stream);
        // Without this throw an ended stream would leave the loop with no picture to test or
        // return.
        if (!update) throw std::runtime_error("the browse stream ended");
        if (done(*update)) return {*update, read};
    }
}

// Compares count and order as well as the names: a picture with Marker before Den does not match
// {"Den", "Marker"}.
bool lists(const BrowseUpdate& update, const std::vector<std::string>& names) {
    std::vector<std::string> have;
    for (const auto& service : update.services) have.push_back(service.name);
    return have == names;
}

// Polls every 10 ms for up to 20 seconds, for effects that may come after the call that caused
// them. The condition runs on the calling thread, so state shared with callbacks must be locked
// inside it.
template <typename Condition>
bool eventually(Condition condition) {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

// ---- the stream ----

TEST(AsyncStream, TheReaderGetsBufferedElementsThenTheEndOrTheProducersError) {
    IoThreads threads;
    // Both endings run through the same steps, which shows that an error, like a plain end, is
    // held back until 1 and 2 have been read.
    for (bool withError : {false, true}) {
        auto [stream, out] = AsyncStream<int>::make();
        int terminations = 0;
        out.onTermination([&] { ++terminations; });
        out.yield(1);
        out.yield(2);
        if (withError) {
            out.finish(std::make_exception_ptr(std::runtime_error("gone")));
        } else {
            out.finish();
        }
        out.yield(3);  // after the end: dropped
        EXPECT_EQ(nextOf(threads, stream), 1);
        EXPECT_EQ(nextOf(threads, stream), 2);
        if (withError) {
            EXPECT_THROW(nextOf(threads, stream), std::runtime_error);
        } else {
            EXPECT_EQ(nextOf(threads, stream), std::nullopt);
        }
        // The finish, the late yield and the reading to the end add up to one call of the handler.
        EXPECT_EQ(terminations, 1);
    }
}

TEST(AsyncStream, AWaitingReaderIsWokenAndDroppingTheStreamRunsTheTerminationOnce) {
    IoThreads threads;
    std::atomic<int> terminations = 0;
    {
        // The inner block sets the lifetime of both ends, so the check after it sees the effect of
        // dropping them without any finish.
        auto [stream, out] = AsyncStream<std::string>::make();
        out.onTermination([&] { ++terminations; });
        // Nothing has been yielded yet, so this reader has to wait; the later yield must wake it
        // instead of only filling the buffer.
        auto pending = spawn(threads.executor(), stream.next());
        EXPECT_TRUE(stillPending(pending));
        out.yield("late");
        ASSERT_TRUE(finishesWithin(pending));
        EXPECT_EQ(pending.get(), "late");
        // Delivering an element is not an ending, so the handler must not have run while the
        // stream is still held.
        EXPECT_EQ(terminations, 0);
    }
    EXPECT_EQ(terminations, 1);
}

TEST(BonjourInstanceName, ALongNameIsCutToOneDnsLabelAfterAWholeCharacter) {
    const std::string thumb = "\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD";  // 👍🏽: one character of 8 bytes
    std::string zalgo = "e";
    for (int i = 0; i < 40; ++i) zalgo += "\xCC\x81";  // e with 40 acute accents: 81 bytes
    // The limit is 63 bytes. With 60 letters and the 8-byte thumb the name has 68, and since the
    // thumb does not fit whole, all of it goes and 60 remain. The accented e alone exceeds the
    // limit, so it has to be cut inside: 63 bytes are the e and 31 accents of 2 bytes each, which
    // still splits no code point.
    const struct {
        const char* what;
        std::string name;
        std::string instance;
    } cases[] = {
        {"short", "Studio", "Studio"},
        {"exactly 63 bytes", std::string(63, 'a'), std::string(63, 'a')},
        {"100 bytes", std::string(100, 'a'), std::string(63, 'a')},
        {"a character across the limit", std::string(60, 'a') + thumb, std::string(60, 'a')},
        {"one character longer than the limit", zalgo, zalgo.substr(0, 63)},
    };
    for (const auto& c : cases) EXPECT_EQ(kit::bonjourInstanceName(c.name), c.instance) << c.what;
}

// ---- browsing ----

TEST(BonjourBrowsingMerge, KeepsTheFirstServiceOfEachNameInBrowserOrder) {
    // The outer vector holds one list per browser, and the merge walks the lists in that order.
    struct Case {
        const char* what;
        std::vector<std::vector<DiscoveredService>> lists;
        std::vector<DiscoveredService> merged;
    };
    // a1 and a3 share name and type but not the port, standing for two computers of one name. a2
    // is the same name under the other type.
    auto a1 = found("A", "_velmora._tcp", 1), a2 = found("A", "_halcyrine._tcp", 2);
    auto b2 = found("B", "_halcyrine._tcp", 3), a3 = found("A", "_velmora._tcp", 4);
    std::vector<Case> cases{
        {"nothing", {{}, {}}, {}},
        {"one computer under both types", {{a1}, {a2}}, {a1}},
        {"the second type only", {{}, {a2, b2}}, {a2, b2}},
        {"two computers of one name", {{a1, a3}, {}}, {a1}},
        {"order of the lists", {{b2}, {a1}}, {b2, a1}},
    };
    // A repeated name is dropped within one list as well as across lists: {a1, a3} gives a1, and
    // so does {a1}, {a2}.
    for (const auto& c : cases) EXPECT_EQ(BonjourBrowsing::merge(c.lists), c.merged) << c.what;
}

TEST(BonjourBrowsingCombine, RefusalThenReadyThenAllFailedThenSetup) {
    auto failedA = BrowseState::failed("a"), failedB = BrowseState::failed("b");
    struct Case {
        std::vector<BrowseState> states;
        BrowseState combined;
    };
    // A refusal outranks a ready browser, and a ready browser outranks a failed one. A failure
    // shows only when every browser has failed, and then the first one in order is reported;
    // failed beside setup is still setup, as is an empty list.
    std::vector<Case> cases{
        {{}, BrowseState::setup()},
        {{BrowseState::permissionDenied(), BrowseState::ready()}, BrowseState::permissionDenied()},
        {{failedA, BrowseState::ready()}, BrowseState::ready()},
        {{failedA, BrowseState::setup()}, BrowseState::setup()},
        {{failedA, failedB}, failedA},
        {{BrowseState::setup(), BrowseState::setup()}, BrowseState::setup()},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(BonjourBrowsing::combine(cases[i].states), cases[i].combined) << "case " << i;
    }
    // Failures must compare by their message, or the row expecting failedA would pass with failedB
    // as well.
    EXPECT_NE(failedA, failedB);
}

// Members are destroyed in reverse order, so browsing goes first, while the threads whose executor
// it was given still exist.
class BonjourBrowse : public ::testing::Test {
protected:
    IoThreads threads;
    std::shared_ptr<platform::FakeServiceDiscovery> network = std::make_shared<platform::FakeServiceDiscovery>();
    BonjourBrowsing browsing{threads.executor(), network};
};

TEST_F(BonjourBrowse, AComputerUnderBothTypesIsListedOnceWithItsVelmoraEndpoint) {
    network->addRemote(remote("Office", "_halcyrine._tcp", "192.0.2.7", 5002));
    network->addRemote(remote("Office", "_velmora._tcp", "192.0.2.7", 5001));
    // Another computer that happens to carry the same name is hidden behind the first.
    network->addRemote(remote("Office", "_velmora._tcp", "192.0.2.8", 6001));
    // The two browsers report separately. If the one for _halcyrine._tcp comes first, an early
    // picture lists Office with port 5002, which is why the predicate also waits for port 5001.
    auto stream = browsing.start(kTypes);
    auto [update, read] = readUntil(threads, stream, [](const BrowseUpdate& u) {
        // The name check comes before services[0] is read, so an empty picture ends the condition
        // early instead of being indexed.
        return u.state == BrowseState::ready() && lists(u, {"Office"}) && u.services[0].endpoint.port == 5001;
    });
    EXPECT_EQ(update.services[0].endpoint.type, "_velmora._tcp");
    EXPECT_EQ(update.services[0].endpoint.address, "192.0.2.7");
}

TEST_F(BonjourBrowse, EveryChangeGivesExactlyOnePicture) {
    auto stream = browsing.start(kTypes);
    // Each browser of the fake reports waiting, its results and ready: six pictures.
    auto [settled, read] = readUntil(threads, stream, [n = 0](const BrowseUpdate&) mutable { return ++n == 6; });
    // The six opening pictures must be consumed before anything is added, otherwise they would be
    // counted among the pictures of the changes below.
    EXPECT_EQ(settled.state, BrowseState::ready());
    network->addRemote(remote("Den", "_velmora._tcp", "192.0.2.9", 7001));
    network->addRemote(remote("Den", "_velmora._tcp", "192.0.2.9", 7001));  // seen twice, shown the same
    network->addRemote(remote("Marker", "_halcyrine._tcp", "192.0.2.10", 7002));
    auto [last, more] = readUntil(threads, stream, [](const BrowseUpdate& u) { return lists(u, {"Den", "Marker"}); });
    // Den, Den again and Marker make three pictures, the second of them with an unchanged list. A
    // count of 2 would mean that the repeat was swallowed.
    EXPECT_EQ(more, 3);
}

TEST_F(BonjourBrowse, AFailedBrowserLosesItsServicesAndTheStatesCombine) {
    network->addRemote(remote("A", "_velmora._tcp", "192.0.2.1", 1));
    network->addRemote(remote("B", "_halcyrine._tcp", "192.0.2.2", 2));
    auto stream = browsing.start(kTypes);
    readUntil(threads, stream, [](const BrowseUpdate& u) { return lists(u, {"A", "B"}); });

    // Only B came from this browser, so A stays listed, and one ready browser is enough to keep
    // the combined state ready.
    network->failBrowses("_halcyrine._tcp", "Daemon connection failed");
    auto [oneLeft, r1] = readUntil(threads, stream, [](const BrowseUpdate& u) { return lists(u, {"A"}); });
    EXPECT_EQ(oneLeft.state, BrowseState::ready());

    network->failBrowses("_velmora._tcp", "Bad state");
    auto [none, r2] = readUntil(threads, stream, [](const BrowseUpdate& u) { return u.services.empty(); });
    // Now both browsers have failed. The message is that of the first type in the list, although
    // the other browser failed earlier.
    EXPECT_EQ(none.state, BrowseState::failed("Bad state"));

    network->failBrowses("_halcyrine._tcp", "Access denied", true);
    // The list is already empty, so it cannot mark the change; the very next picture is taken and
    // judged by its state.
    auto [refused, r3] = readUntil(threads, stream, [](const BrowseUpdate&) { return true; });
    EXPECT_EQ(refused.state, BrowseState::permissionDenied());
}

TEST_F(BonjourBrowse, StopEndsTheStreamAndADiscoveredServiceCanBeDialled) {
    // The advertised port belongs to a real loopback acceptor, so the connection below runs over
    // TCP although the discovery is faked.
    auto acceptor = loopbackAcceptor(threads.io());
    network->addRemote(remote("Lab", "_velmora._tcp", "127.0.0.1", acceptor.local_endpoint().port()));
    auto stream = browsing.start(kTypes);
    auto [update, read] = readUntil(threads, stream, [](const BrowseUpdate& u) { return lists(u, {"Lab"}); });

    auto transport = update.services[0].makeConnection(threads.executor());
    auto started = spawn(threads.executor(), transport->start());
    // This accept blocks the test thread, so the dialling side has to be running on the pool
    // before it.
    auto accepted = acceptor.accept();
    ASSERT_TRUE(finishesWithin(started));
    started.get();
    transport->close();

    browsing.stop();
    // Pictures buffered before the stop may still arrive, so they are read away; the loop finishes
    // only if the stream really ends.
    for (;;) {
        auto more = nextOf(threads, stream);
        if (!more) break;
    }
}

// ---- advertising ----

class BonjourAdvertise : public ::testing::Test {
protected:
    IoThreads threads;
    std::shared_ptr<platform::FakeServiceDiscovery> network = std::make_shared<platform::FakeServiceDiscovery>();
    BonjourAdvertising advertising{threads.executor(), network};

    // A blocking connect that throws on failure. Callers hold on to the returned socket so that
    // the connection stays open while its accepted end is examined.
    tcp::socket dial(std::uint16_t port) {
        tcp::socket socket(threads.io());
        socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), port));
        return socket;
    }
};

TEST_F(BonjourAdvertise, EachTypeGetsAListenerOfItsOwnAnnouncedUnderTheName) {
    // The announcement callback may run on another thread than the test, so both sides take this
    // lock to touch the vector.
    std::mutex lock;
    std::vector<std::pair<std::string, std::string>> announced;
    auto stream = advertising.start("Kitchen PC", kTypes, [&](const std::string& type, const std::string& name) {
        std::lock_guard guard(lock);
        announced.emplace_back(type, name);
    });
    auto ports = advertising.ports();
    // An assertion rather than an expectation, because the lines below index both ports.
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_NE(ports[0], ports[1]);
    auto published = network->published();
    ASSERT_EQ(published.size(), 2u);
    for (std::size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(published[i].name, "Kitchen PC");
        EXPECT_EQ(published[i].type, kTypes[i]);
        EXPECT_EQ(published[i].port, ports[i]);
    }
    EXPECT_TRUE(eventually([&] {
        std::lock_guard guard(lock);
        return announced.size() == 2;
    }));

    // A connection on either port arrives as a connected, unread socket.
    auto first = dial(ports[1]);
    auto second = dial(ports[0]);
    // The two listeners accept independently, so the order of arrival is not fixed and the
    // endpoints are compared as sorted lists.
    std::vector<tcp::endpoint> peers;
    for (int i = 0; i < 2; ++i) {
        auto socket = nextOf(threads, stream);
        ASSERT_TRUE(socket);
        peers.push_back(socket->remote_endpoint());
    }
    std::sort(peers.begin(), peers.end());
    std::vector<tcp::endpoint> dialled{first.local_endpoint(), second.local_endpoint()};
    for (auto& endpoint : peers) {
        if (endpoint.address().is_v6() && endpoint.address().to_v6().is_v4_mapped()) {
            endpoint = tcp::endpoint(asio::ip::make_address_v4(asio::ip::v4_mapped, endpoint.address().to_v6()),
                                     endpoint.port());
        }
    }
    // The order depends on the address family, so it has to be settled after the rewriting.
    std::sort(peers.begin(), peers.end());
    std::sort(dialled.begin(), dialled.end());
    EXPECT_EQ(peers, dialled);
}

TEST_F(BonjourAdvertise, WhenEveryListenerFailsTheStreamEndsWithTheFailure) {
    auto stream = advertising.start("Attic", kTypes);
    // Copied before the failure, because the ports are needed afterwards to show that nobody
    // listens there.
    auto ports = advertising.ports();
    network->failPublications("Daemon connection failed");
    try {
        // The loop is left normally only by a quiet end, which is the wrong outcome here; the
        // expected way out is the exception.
        while (nextOf(threads, stream)) {
        }
        FAIL() << "the stream ended without the failure";
    } catch (const kit::BonjourAdvertisingError& error) {
        EXPECT_STREQ(error.what(), "Daemon connection failed");
    }
    // The listeners are closed by then.
    tcp::socket socket(threads.io());
    boost::system::error_code refused;
    // This overload reports a refused connection through the error code instead of throwing.
    socket.connect(tcp::endpoint(asio::ip::address_v4::loopback(), ports[0]), refused);
    EXPECT_TRUE(refused);
}

TEST_F(BonjourAdvertise, StopOrDroppingTheStreamWithdrawsEverythingAndEndsQuietly) {
    auto stream = advertising.start("Hall", kTypes);
    auto socket = dial(advertising.ports()[0]);
    ASSERT_TRUE(nextOf(threads, stream));
    advertising.stop();
    // A requested stop ends the stream with nullopt, unlike a failure, which arrives as
    // BonjourAdvertisingError.
    EXPECT_EQ(nextOf(threads, stream), std::nullopt);
    EXPECT_TRUE(eventually([&] { return network->published().empty(); }));
    EXPECT_TRUE(advertising.ports().empty());

    {
        // The same object starts again after a stop. Here nothing calls stop: leaving the block
        // destroys the stream, and that alone must withdraw both publications.
        auto dropped = advertising.start("Hall", kTypes);
        EXPECT_EQ(network->published().size(), 2u);
    }
    EXPECT_TRUE(eventually([&] { return network->published().empty(); }));
}

TEST_F(BonjourAdvertise, AStartThatCannotAnnounceThrowsLeavesNothingAndALaterStartWorks) {
    // The empty name is refused while starting, so the error comes out of start itself and not
    // through a stream.
    EXPECT_THROW(advertising.start("", kTypes), platform::ServiceDiscoveryError);
    EXPECT_TRUE(advertising.ports().empty());
    EXPECT_TRUE(eventually([&] { return network->published().empty(); }));

    auto stream = advertising.start("Porch", kTypes);
    // Dialling the second port shows that the later start set up its listeners in full.
    auto socket = dial(advertising.ports()[1]);
    EXPECT_TRUE(nextOf(threads, stream));
}

TEST_F(BonjourAdvertise, NoTypesGiveASilentStreamThatStaysOpen) {
    auto stream = advertising.start("Nowhere", {});
    // With no listener there is nothing whose closing could end the stream, so even after stop the
    // reader keeps waiting instead of getting nullopt.
    advertising.stop();
    auto pending = spawn(threads.executor(), stream.next());
    EXPECT_TRUE(stillPending(pending));
    EXPECT_TRUE(network->published().empty());
}

}  // namespace
