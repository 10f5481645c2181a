// Round trips and throughput of a secure session over a loopback TCP connection, beside a plain
// TCP echo of the same payload sizes on the same kind of connection: the gap between the two is
// what framing, sealing, opening and the session's strand cost.
//
// Sizes are payload bytes: the data of a video chunk for the session (its record adds the frame
// header, the chunk header and the seal), the bare record for plain TCP (4-byte length first).

#include "kit/secure_channel.h"
#include "kit/secure_session.h"
#include "kit/tcp_transport.h"
#include "kit/x25519.h"

#include "tests/kit/loopback.h"

#include <array>
#include <cstdint>
#include <future>
#include <memory>
#include <stdexcept>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>
#include <sodium.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The largest chunk data: its sealed record fills a whole 65536-byte transport record.
constexpr std::int64_t largestChunk = 65494;
// Records sent back to back per iteration of the throughput benchmarks.
constexpr int batch = 64;

using kit_test::IoThreads;

template <typename T>
T runSync(asio::io_context& io, asio::awaitable<T> coroutine) {
    return asio::co_spawn(io, std::move(coroutine), asio::use_future).get();
}

std::pair<tcp::socket, tcp::socket> loopbackSockets(asio::io_context& io) {
    auto sockets = kit_test::connectedSockets(io);
    sockets.accepted.set_option(tcp::no_delay(true));
    sockets.dialled.set_option(tcp::no_delay(true));
    return {std::move(sockets.accepted), std::move(sockets.dialled)};
}

// Two sessions joined by one loopback connection, with mirrored random keys.
struct SessionLink {
    std::shared_ptr<kit::SecureSession> computer;
    std::shared_ptr<kit::SecureSession> phone;

    explicit SessionLink(asio::io_context& io) {
        kit::ensureSodium();
        auto [accepted, dialled] = loopbackSockets(io);
        auto computerEnd = std::make_shared<kit::TcpTransport>(std::move(accepted));
        auto phoneEnd = std::make_shared<kit::TcpTransport>(std::move(dialled));
        runSync(io, computerEnd->start());
        runSync(io, phoneEnd->start());
        auto keys = kit_test::mirroredKeys();
        computer = kit::SecureSession::create(io.get_executor(), computerEnd,
                                              std::make_unique<kit::AEADChannel>(keys.computer));
        phone = kit::SecureSession::create(io.get_executor(), phoneEnd,
                                           std::make_unique<kit::AEADChannel>(keys.phone));
    }
    ~SessionLink() {
        computer->close();
        phone->close();
    }
};

kit::Frame chunkOf(std::int64_t size) {
    return kit::VideoChunk(1, 0, 1, true, 1920, 1080, kit::Bytes(static_cast<std::size_t>(size), 0x5a));
}

asio::awaitable<void> roundTrip(std::shared_ptr<kit::SecureSession> session, const kit::Frame& frame) {
    co_await session->send(frame);
    benchmark::DoNotOptimize(co_await session->receiveFrame());
}

asio::awaitable<void> sendMany(std::shared_ptr<kit::SecureSession> session, const kit::Frame& frame,
                               int count) {
    for (int i = 0; i < count; ++i) co_await session->send(frame);
}

asio::awaitable<void> receiveMany(std::shared_ptr<kit::SecureSession> session, int count) {
    for (int i = 0; i < count; ++i) benchmark::DoNotOptimize(co_await session->receiveFrame());
}

// The phone sends a chunk, the computer's read loop sends it back, the phone reads it.
void BM_SessionRoundTrip(benchmark::State& state) {
    IoThreads threads;
    SessionLink link(threads.io());
    kit::SecureSession* const computer = link.computer.get();
    kit::SecureSession::FrameHandler echo = [computer](kit::Frame frame) -> asio::awaitable<void> {
        co_await computer->send(std::move(frame));
    };
    kit::SecureSession::ErrorHandler ignore = [](std::exception_ptr) -> asio::awaitable<void> { co_return; };
    auto echoing = asio::co_spawn(threads.io(), link.computer->run(echo, ignore), asio::use_future);

    const kit::Frame frame = chunkOf(state.range(0));
    for (auto _ : state) runSync(threads.io(), roundTrip(link.phone, frame));
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);

    link.computer->close();
    echoing.get();
}
BENCHMARK(BM_SessionRoundTrip)->Arg(64)->Arg(1024)->Arg(16384)->Arg(largestChunk)->UseRealTime();

// The phone sends a batch of chunks back to back; the computer reads them all.
void BM_SessionThroughput(benchmark::State& state) {
    IoThreads threads;
    SessionLink link(threads.io());
    const kit::Frame frame = chunkOf(state.range(0));
    for (auto _ : state) {
        auto receiving = asio::co_spawn(threads.io(), receiveMany(link.computer, batch), asio::use_future);
        runSync(threads.io(), sendMany(link.phone, frame, batch));
        receiving.get();
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * state.range(0));
}
BENCHMARK(BM_SessionThroughput)->Arg(64)->Arg(1024)->Arg(16384)->Arg(largestChunk)->UseRealTime();

// Plain TCP on blocking sockets: records as a 4-byte big-endian length and the bytes.
void writeRecord(tcp::socket& socket, const std::vector<std::uint8_t>& record) {
    const std::uint32_t n = static_cast<std::uint32_t>(record.size());
    const std::array<std::uint8_t, 4> header{static_cast<std::uint8_t>(n >> 24),
                                             static_cast<std::uint8_t>(n >> 16),
                                             static_cast<std::uint8_t>(n >> 8), static_cast<std::uint8_t>(n)};
    const std::array<asio::const_buffer, 2> buffers{asio::buffer(header), asio::buffer(record)};
    asio::write(socket, buffers);
}

// False at the end of the stream.
bool readRecord(tcp::socket& socket, std::vector<std::uint8_t>& record) {
    std::array<std::uint8_t, 4> header{};
    boost::system::error_code error;
    asio::read(socket, asio::buffer(header), error);
    if (error) return false;
    record.resize((std::size_t{header[0]} << 24) | (header[1] << 16) | (header[2] << 8) | header[3]);
    asio::read(socket, asio::buffer(record), error);
    return !error;
}

void BM_TcpEchoRoundTrip(benchmark::State& state) {
    asio::io_context io;
    auto [server, client] = loopbackSockets(io);
    std::thread echo([&server = server] {
        std::vector<std::uint8_t> record;
        while (readRecord(server, record)) writeRecord(server, record);
    });
    const std::vector<std::uint8_t> record(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::vector<std::uint8_t> back;
    for (auto _ : state) {
        writeRecord(client, record);
        if (!readRecord(client, back)) throw std::runtime_error("the echo ended");
    }
    state.SetItemsProcessed(state.iterations());
    state.SetBytesProcessed(state.iterations() * state.range(0) * 2);
    client.shutdown(tcp::socket::shutdown_send);
    echo.join();
}
BENCHMARK(BM_TcpEchoRoundTrip)->Arg(64)->Arg(1024)->Arg(16384)->Arg(largestChunk)->UseRealTime();

void BM_TcpThroughput(benchmark::State& state) {
    asio::io_context io;
    auto [server, client] = loopbackSockets(io);
    // Reads each batch whole, then acknowledges it with one byte.
    std::thread reader([&server = server] {
        std::vector<std::uint8_t> record;
        const std::array<std::uint8_t, 1> ack{1};
        for (;;) {
            for (int i = 0; i < batch; ++i) {
                if (!readRecord(server, record)) return;
            }
            asio::write(server, asio::buffer(ack));
        }
    });
    const std::vector<std::uint8_t> record(static_cast<std::size_t>(state.range(0)), 0x5a);
    std::array<std::uint8_t, 1> ack{};
    for (auto _ : state) {
        for (int i = 0; i < batch; ++i) writeRecord(client, record);
        asio::read(client, asio::buffer(ack));
    }
    state.SetItemsProcessed(state.iterations() * batch);
    state.SetBytesProcessed(state.iterations() * batch * state.range(0));
    client.shutdown(tcp::socket::shutdown_send);
    reader.join();
}
BENCHMARK(BM_TcpThroughput)->Arg(64)->Arg(1024)->Arg(16384)->Arg(largestChunk)->UseRealTime();

}  // namespace
