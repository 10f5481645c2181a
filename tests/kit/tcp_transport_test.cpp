/*
 * Tests a transport that carries whole records over TCP, using real loopback sockets. A record
 * travels as a four-byte big-endian length and then its bytes, with a cap of 65536. A transport
 * wraps an accepted socket or dials an endpoint, and is started before records are exchanged. Many
 * tests put a raw socket at the other end, to check exact bytes or to write broken input, while
 * others join two transports. The last tests cover the error values and a helper that lets just
 * one of several competing resumes reach a waiting coroutine.
 */
#include "kit/tcp_transport.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>

#include <boost/asio/read.hpp>
#include <boost/asio/write.hpp>

#include "tests/kit/loopback.h"

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using kit::TcpTransport;
using kit::TransportError;
using Bytes = std::vector<std::uint8_t>;
using namespace kit_test;

// Steps by 31 modulo 256, which is odd and so repeats only after 256 bytes: the default seed gives
// 7, 38, 69. A lost or shifted byte shows up, and different seeds differ at every position.
Bytes pattern(std::size_t size, std::uint8_t seed = 7) {
    Bytes bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>(seed + i * 31);
    return bytes;
}

// Blocks the test thread until exactly count bytes have come, and throws if the stream ends
// sooner. A count of 0 returns at once.
Bytes readRaw(tcp::socket& socket, std::size_t count) {
    Bytes bytes(count);
    asio::read(socket, asio::buffer(bytes));
    return bytes;
}

class LocalTransport : public ::testing::Test {
protected:
    // Declared before io, which is a reference into it.
    IoThreads threads{2};
    asio::io_context& io = threads.io();

    // A started transport over the accepted end; the dialled end stays a raw socket.
    std::pair<std::shared_ptr<TcpTransport>, tcp::socket> transportAndRawPeer() {
        auto sockets = connectedSockets(io);
        auto transport = std::make_shared<TcpTransport>(std::move(sockets.accepted));
        // Waits for the start to finish, so callers can send and receive straight away.
        runSync(io.get_executor(), transport->start());
        return {transport, std::move(sockets.dialled)};
    }

    // Two started transports joined by one loopback connection, one made by connecting.
    std::pair<std::shared_ptr<TcpTransport>, std::shared_ptr<TcpTransport>> transportPair() {
        auto acceptor = loopbackAcceptor(io);
        auto dialling = std::make_shared<TcpTransport>(io.get_executor(), acceptor.local_endpoint());
        // Runs in the background because accept() below blocks this thread until a connection
        // arrives. Its result is collected at the end, where a failed dial would throw.
        auto started = spawn(io.get_executor(), dialling->start());
        auto accepted = std::make_shared<TcpTransport>(acceptor.accept());
        runSync(io.get_executor(), accepted->start());
        started.get();
        // The accepted end comes first; callers unpack the pair as server and client.
        return {accepted, dialling};
    }
};

TEST_F(LocalTransport, RecordsOfTheEdgeSizesGoOutWithTheirLengthPrefixAndArriveWhole) {
    struct Case {
        std::size_t size;
        std::array<std::uint8_t, 4> header;
    };
    // 300 is 1 * 256 + 44, which shows the byte order, and 65536 is the largest size allowed, the
    // first to need the second header byte.
    for (const Case& c : {Case{0, {0, 0, 0, 0}}, Case{1, {0, 0, 0, 1}}, Case{300, {0, 0, 1, 44}},
                          Case{65536, {0, 1, 0, 0}}}) {
        SCOPED_TRACE(c.size);
        auto [transport, raw] = transportAndRawPeer();
        const Bytes record = pattern(c.size);
        runSync(io.get_executor(), transport->send(record));
        const Bytes header = readRaw(raw, 4);
        EXPECT_EQ(header, Bytes(c.header.begin(), c.header.end()));
        // Reading header and body by their exact sizes leaves nothing behind, so the echo starts
        // on an empty stream.
        EXPECT_EQ(readRaw(raw, c.size), record);

        // And back: the raw bytes the transport just wrote are read as the same record.
        Bytes echo = header;
        echo.insert(echo.end(), record.begin(), record.end());
        asio::write(raw, asio::buffer(echo));
        EXPECT_EQ(runSync(io.get_executor(), transport->receive()), record);
    }
}

TEST_F(LocalTransport, AnEmptyRecordIsReceivedWithoutWaitingForABody) {
    auto [transport, raw] = transportAndRawPeer();
    const std::array<std::uint8_t, 4> empty{0, 0, 0, 0};
    // The peer stays connected and writes nothing more, so a receive that wanted body bytes would
    // not finish.
    asio::write(raw, asio::buffer(empty));
    EXPECT_TRUE(runSync(io.get_executor(), transport->receive()).empty());
}

TEST_F(LocalTransport, ARecordAboveTheCapIsRefusedAndNothingIsWritten) {
    auto [transport, raw] = transportAndRawPeer();
    // 65537 is one byte over the cap.
    EXPECT_EQ(failureOf<TransportError>(spawn(io.get_executor(), transport->send(pattern(65537)))),
              TransportError::recordTooLarge(65537, 65536));
    // The connection is unchanged: the next record is the first thing on the wire.
    runSync(io.get_executor(), transport->send(Bytes{0xAB}));
    // Had any part of the refused record been written, it would come before these five bytes.
    EXPECT_EQ(readRaw(raw, 5), (Bytes{0, 0, 0, 1, 0xAB}));
}

TEST_F(LocalTransport, AnAnnouncedLengthAboveTheCapFailsAndLeavesTheConnectionOpen) {
    auto [transport, raw] = transportAndRawPeer();
    // 0x00010001 is 65537, one over the cap. No body follows, so the refusal must rest on the
    // header alone.
    const std::array<std::uint8_t, 4> header{0x00, 0x01, 0x00, 0x01};
    asio::write(raw, asio::buffer(header));
    EXPECT_EQ(failureOf<TransportError>(spawn(io.get_executor(), transport->receive())),
              TransportError::recordTooLarge(65537, 65536));
    // Sending still works after the failed receive, which shows that the error did not close the
    // socket.
    runSync(io.get_executor(), transport->send(Bytes{1, 2}));
    EXPECT_EQ(readRaw(raw, 6), (Bytes{0, 0, 0, 2, 1, 2}));
}

TEST_F(LocalTransport, ThePeerEndingTheStreamGivesClosedWhereverItStops) {
    struct Case {
        const char* name;
        Bytes trailing;  // what the peer writes after one whole record, before it shuts down
    };
    // The peer stops after nothing, after two of four header bytes, and after three of the nine
    // body bytes announced. All three must give the same error.
    for (const Case& c : {Case{"between records", {}}, Case{"inside a header", {0, 0}},
                          Case{"inside a body", {0, 0, 0, 9, 1, 2, 3}}}) {
        SCOPED_TRACE(c.name);
        auto [transport, raw] = transportAndRawPeer();
        Bytes bytes{0, 0, 0, 2, 5, 6};
        bytes.insert(bytes.end(), c.trailing.begin(), c.trailing.end());
        asio::write(raw, asio::buffer(bytes));
        // Ends only the peer's sending direction. What it already wrote is still delivered, so the
        // whole record arrives before the end of the stream is noticed.
        raw.shutdown(tcp::socket::shutdown_send);
        EXPECT_EQ(runSync(io.get_executor(), transport->receive()), (Bytes{5, 6}));
        EXPECT_EQ(failureOf<TransportError>(spawn(io.get_executor(), transport->receive())),
                  TransportError::closed());
    }
}

TEST_F(LocalTransport, KeepaliveIsOnSoADeadPathEndsTheConnection) {
    auto sockets = connectedSockets(io);
    // Taken before the move, because the moved-from socket no longer has it. The transport then
    // owns the descriptor, which stays valid while the transport lives.
    const int fd = sockets.accepted.native_handle();
    // Never started in this test, so the options must already be set by construction.
    TcpTransport transport(std::move(sockets.accepted));
    const auto option = [fd](int level, int name) {
        int value = -1;
        socklen_t size = sizeof value;
        EXPECT_EQ(::getsockopt(fd, level, name, &value, &size), 0);
        return value;
    };
    EXPECT_EQ(option(SOL_SOCKET, SO_KEEPALIVE), 1);
    // After 60 idle seconds, three probes 10 seconds apart make 60 + 3 * 10 = 90 seconds. The user
    // timeout below is in milliseconds and comes to the same 90 seconds for unacknowledged data.
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPIDLE), 60);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPINTVL), 10);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_KEEPCNT), 3);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_USER_TIMEOUT), 90000);
    EXPECT_EQ(option(IPPROTO_TCP, TCP_NODELAY), 1);
}

TEST_F(LocalTransport, AHalfReceivedRecordFailsAfterTheLimitWhileAnIdleConnectionIsKept) {
    constexpr auto limit = std::chrono::seconds(3);
    const auto transportWithLimit = [&] {
        auto sockets = connectedSockets(io);
        auto transport = std::make_shared<TcpTransport>(std::move(sockets.accepted), limit);
        runSync(io.get_executor(), transport->start());
        return std::pair{transport, std::move(sockets.dialled)};
    };

    // A header and part of the body, then nothing: the receive fails and the connection closes.
    auto [stalled, stalledPeer] = transportWithLimit();
    // The header promises nine bytes and three arrive, so the record stays incomplete.
    const Bytes half{0, 0, 0, 9, 1, 2, 3};
    asio::write(stalledPeer, asio::buffer(half));
    auto failed = spawn(io.get_executor(), stalled->receive());
    EXPECT_EQ(failureOf<TransportError>(std::move(failed)),
              TransportError::connectionFailed("a record stayed incomplete for 3 s"));
    Bytes rest(1);
    boost::system::error_code error;
    // This overload reports the end of the stream through error instead of throwing, and so shows
    // that the transport closed its side.
    asio::read(stalledPeer, asio::buffer(rest), error);
    EXPECT_EQ(error, asio::error::eof);

    // Nothing at all for longer than the limit is an idle connection, not a stalled record; a
    // record that then comes in pieces, well within the limit, arrives whole.
    auto [idle, idlePeer] = transportWithLimit();
    auto waiting = spawn(io.get_executor(), idle->receive());
    // 4.5 seconds is well past the limit of 3, so the time cannot be counted from the call to
    // receive().
    EXPECT_TRUE(stillPending(waiting, std::chrono::milliseconds(4500)));
    const Bytes record{0, 0, 0, 4, 9, 8, 7, 6};
    // Splits the record inside its length prefix: two header bytes now, then the other two and the
    // body.
    asio::write(idlePeer, asio::buffer(record.data(), 2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    asio::write(idlePeer, asio::buffer(record.data() + 2, 6));
    ASSERT_TRUE(finishesWithin(waiting));
    EXPECT_EQ(waiting.get(), (Bytes{9, 8, 7, 6}));
}

TEST_F(LocalTransport, RecordsTravelBothWaysBetweenTwoTransportsInOrder) {
    auto [server, client] = transportPair();
    // All sizes are sent in both directions before anything is received, so several records wait
    // in the stream and their boundaries and order are tested together. Seeds 1 and 2 tell the
    // directions apart.
    for (std::size_t size : {0u, 1u, 1000u, 65536u}) {
        runSync(io.get_executor(), client->send(pattern(size, 1)));
        runSync(io.get_executor(), server->send(pattern(size, 2)));
    }
    for (std::size_t size : {0u, 1u, 1000u, 65536u}) {
        EXPECT_EQ(runSync(io.get_executor(), server->receive()), pattern(size, 1));
        EXPECT_EQ(runSync(io.get_executor(), client->receive()), pattern(size, 2));
    }
}

TEST_F(LocalTransport, ConcurrentSendersNeverInterleaveTheirRecords) {
    auto [server, client] = transportPair();
    constexpr int senders = 8;
    constexpr int perSender = 25;
    std::vector<std::future<void>> sending;
    for (int s = 0; s < senders; ++s) {
        // The lambda captures nothing and takes its values as parameters, which are kept in the
        // coroutine; the closure itself is gone after this statement.
        sending.push_back(
            spawn(io.get_executor(), [](std::shared_ptr<TcpTransport> t, int s) -> asio::awaitable<void> {
                for (int i = 0; i < perSender; ++i) {
                    // Each record is filled with one byte naming its sender and carries its index.
                    Bytes record(1000 + 997 * ((s + i) % 60), static_cast<std::uint8_t>(s));
                    // Replaces only the first byte, so the sender's number remains from the second
                    // byte on.
                    record[0] = static_cast<std::uint8_t>(i);
                    co_await t->send(record);
                }
            }(client, s)));
    }
    std::vector<int> nextIndex(senders, 0);
    for (int n = 0; n < senders * perSender; ++n) {
        // Receiving while the senders still run drains the connection, so they are not left
        // blocked on full buffers.
        const Bytes record = runSync(io.get_executor(), server->receive());
        ASSERT_GE(record.size(), 2u);
        const int s = record[1];
        ASSERT_LT(s, senders);
        // Works out the length again from the content: record 3 of sender 2 has 1000 + 997 * 5 =
        // 5985 bytes. The varying sizes make a misplaced boundary show.
        EXPECT_EQ(record.size(), 1000u + 997u * ((s + record[0]) % 60));
        // Bytes after the first must all be equal, so a single byte from another sender would add
        // a second value to the set.
        EXPECT_EQ(std::set<std::uint8_t>(record.begin() + 1, record.end()),
                  std::set<std::uint8_t>{record[1]});
        EXPECT_EQ(record[0], nextIndex[s]++) << "records of one sender arrive in its order";
    }
    // Rethrows a failure of any sender that the receiving loop did not reveal.
    for (auto& f : sending) f.get();
}

TEST_F(LocalTransport, CloseFailsAPendingReceiveAndEveryLaterOperation) {
    auto [transport, raw] = transportAndRawPeer();
    auto receiving = spawn(io.get_executor(), transport->receive());
    // Gives the receive time to be waiting, so that close() interrupts it rather than coming
    // first.
    ASSERT_TRUE(stillPending(receiving));
    // Calls close() from a thread that does not run the io_context.
    std::thread([&] { transport->close(); }).join();
    EXPECT_EQ(failureOf<TransportError>(std::move(receiving)), TransportError::closed());
    transport->close();  // twice does no harm
    EXPECT_EQ(failureOf<TransportError>(spawn(io.get_executor(), transport->send(Bytes{1}))),
              TransportError::closed());
    EXPECT_EQ(failureOf<TransportError>(spawn(io.get_executor(), transport->receive())),
              TransportError::closed());
    // The peer sees the connection end.
    Bytes byte(1);
    boost::system::error_code error;
    asio::read(raw, asio::buffer(byte), error);
    EXPECT_EQ(error, asio::error::eof);
}

TEST_F(LocalTransport, StartFailsWithClosedWhenClosedBeforeOrWhileConnecting) {
    // Before: nothing was started yet.
    {
        auto acceptor = loopbackAcceptor(io);
        TcpTransport transport(io.get_executor(), acceptor.local_endpoint());
        // Closing comes before start(), which then has to fail instead of connecting, although a
        // listener is there.
        transport.close();
        EXPECT_EQ(failureOf<TransportError>(spawn(io.get_executor(), transport.start())),
                  TransportError::closed());
    }
    // While: a listener whose backlog is full lets the connection attempt hang.
    {
        // Nothing is ever accepted here, so the connections made below stay in the queue and fill
        // it.
        auto acceptor = loopbackAcceptor(io, 0);
        std::vector<tcp::socket> filling;
        for (int i = 0; i < 4; ++i) {
            filling.emplace_back(io);
            filling.back().async_connect(acceptor.local_endpoint(), [](const boost::system::error_code&) {});
        }
        TcpTransport transport(io.get_executor(), acceptor.local_endpoint());
        auto starting = spawn(io.get_executor(), transport.start());
        // If the connection went through anyway, there is no hanging attempt to close, so the test
        // is skipped instead of failing on how the kernel treats a backlog.
        if (!stillPending(starting, std::chrono::milliseconds(300))) {
            GTEST_SKIP() << "the kernel completed the connection despite the full backlog";
        }
        transport.close();
        EXPECT_EQ(failureOf<TransportError>(std::move(starting)), TransportError::closed());
    }
}

TEST_F(LocalTransport, StartFailsWithTheConnectionsErrorWhenNobodyListens) {
    tcp::endpoint nobody;
    {
        // Binding finds a port that can be used, and leaving the scope closes the listener, so
        // connecting to that port is refused.
        auto acceptor = loopbackAcceptor(io);
        nobody = acceptor.local_endpoint();
    }
    TcpTransport transport(io.get_executor(), nobody);
    const TransportError error = failureOf<TransportError>(spawn(io.get_executor(), transport.start()));
    EXPECT_EQ(error.kind(), TransportError::Kind::connectionFailed);
    // The text is the system's own message for the error.
    EXPECT_EQ(error.text(), "Connection refused");
}

TEST(TransportErrorValue, ComparesByCaseAndValuesAndShowsItsDefaultForm) {
    // The cap defaults to 65536, so both forms build equal values.
    EXPECT_EQ(TransportError::recordTooLarge(70000), TransportError::recordTooLarge(70000, 65536));
    EXPECT_NE(TransportError::recordTooLarge(70000), TransportError::recordTooLarge(70001));
    EXPECT_NE(TransportError::connectionFailed("a"), TransportError::connectionFailed("b"));
    EXPECT_NE(TransportError::closed(), TransportError::notReady());
    EXPECT_STREQ(TransportError::recordTooLarge(65537).what(), "recordTooLarge(declared: 65537, cap: 65536)");
    EXPECT_STREQ(TransportError::connectionFailed("short read").what(), "connectionFailed(\"short read\")");
    EXPECT_STREQ(TransportError::closed().what(), "closed");
}

TEST(ContinuationResumer, OnlyTheFirstOfCompetingResumesReachesTheCaller) {
    IoThreads threads(4);
    // Which thread wins depends on scheduling, so the race is repeated to reach different orders.
    for (int round = 0; round < 50; ++round) {
        std::atomic<int> resumed{0};
        // The coroutine takes what it uses as parameters: a lambda's captures die with the closure.
        auto result = spawn(threads.executor(), [](std::atomic<int>& resumed) -> asio::awaitable<int> {
            int value = -1;  // the value of a resume that threw
            try {
                auto race = [](std::shared_ptr<kit::ContinuationResumer<int>> resumer) {
                    std::vector<std::thread> racers;
                    for (int i = 1; i <= 4; ++i) {
                        racers.emplace_back([resumer, i] {
                            // Threads 1 and 3 resume with their number, 2 and 4 with an error. The
                            // result is therefore 1 or 3, or -1 when an error won.
                            if (i % 2) {
                                resumer->resumeReturning(i);
                            } else {
                                resumer->resumeThrowing(TransportError::closed());
                            }
                        });
                    }
                    // All four attempts are over before this function returns; a thread object
                    // destroyed without being joined would end the program.
                    for (auto& racer : racers) racer.join();
                };
                value = co_await kit::awaitResumer<int>(std::move(race));
            } catch (const TransportError&) {
            }
            // Counts how often execution gets past the await. A second resume reaching the
            // coroutine would raise it above 1.
            ++resumed;
            co_return value;
        }(resumed));
        ASSERT_TRUE(finishesWithin(result));
        const int value = result.get();
        EXPECT_TRUE(value == 1 || value == 3 || value == -1) << value;
        // Leaves a moment for a late second resume to show before the counter is read.
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
        EXPECT_EQ(resumed.load(), 1);
    }
}

}  // namespace
