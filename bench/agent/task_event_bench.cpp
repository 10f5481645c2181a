// Task events from the agent runtime to the phones: from the runtime's callback on the run's
// thread to the `taskEvent` frame decoded by test phones on loopback secure sessions, through
// the real bridge and coordinator. With 1, 4 and 16 phones, and with 4 reading phones beside one
// that stopped reading. Run by hand:
//   ./scripts/build.sh bench && build/bench/bench/agent/agent_task_event_bench
// Counters: p50_ms and p95_ms (callback to decoded frame, over every reading phone), and
// callbacks_per_s, the rate at which the run's thread gets through its callbacks when the
// runtime reports events back to back.

#include "app/agent/agent_bridge.h"
#include "app/agent/agent_coordinator.h"
#include "app/host/fake_agent_services.h"
#include "kit/secure_session.h"
#include "tests/kit/loopback.h"

#include <benchmark/benchmark.h>
#include <sodium.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;
using namespace kit_test;

constexpr int kPacedEvents = 2000;    // events of the latency run, 1 ms apart
constexpr int kBurstEvents = 20000;   // events of the throughput run, back to back
const std::string kFiller(200, 'x');  // a typical narration line

// The next frame of the session; an optional because a future's value must be default-constructible.
boost::asio::awaitable<std::optional<kit::Frame>> receiveOne(std::shared_ptr<kit::SecureSession> session) {
    co_return co_await session->receiveFrame();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, static_cast<size_t>(p * static_cast<double>(values.size())))];
}

// A runtime whose runs report `count` thinking events numbered from 0, stamping the moment each
// callback is made; paced runs wait 1 ms between events.
class StampingRuntime final : public agent_host::AgentRuntime {
public:
    explicit StampingRuntime(int count, bool paced)
        : stamps(static_cast<size_t>(count)), count_(count), paced_(paced) {}

    std::vector<Clock::time_point> stamps;
    std::atomic<double> callbacksPerSecond{0};
    std::atomic<bool> finished{false};

    std::int32_t runScoped(const char*, const char*, const char*, const char*, const char*, const char*,
                           std::uint32_t, agent_host::RunEventCallback callback, void* context) override {
        auto next = Clock::now();
        const auto started = Clock::now();
        for (int i = 0; i < count_; ++i) {
            if (paced_) {
                next += std::chrono::milliseconds(1);
                std::this_thread::sleep_until(next);
            }
            const std::string text = std::to_string(i) + " " + kFiller;
            stamps[static_cast<size_t>(i)] = Clock::now();
            callback("thinking", text.c_str(), context);
        }
        const double seconds = std::chrono::duration<double>(Clock::now() - started).count();
        callbacksPerSecond = count_ / seconds;
        finished = true;
        return 0;
    }
    void cancel() override {}
    const char* lastError() override { return nullptr; }
    char* briefingPrompt(const char*, const char*, const char*, const char*) override { return nullptr; }
    std::int64_t scheduleNextRun(const char*, std::int64_t, std::int64_t) override { return -1; }
    char* providerProblem(const char*) override { return nullptr; }
    void stringFree(char*) override {}

private:
    int count_;
    bool paced_;
};

struct Phone {
    std::shared_ptr<kit::SecureSession> computer;
    std::shared_ptr<kit::SecureSession> phone;
    std::vector<Clock::time_point> arrived;
    std::thread reader;
};

// One run of `events` events to `reading` phones (and `stalled` phones that never read); the
// latencies of every reading phone and the run thread's callback rate.
void measure(benchmark::State& state, int reading, int stalled, bool paced) {
    if (sodium_init() < 0) {
        state.SkipWithError("libsodium did not start");
        return;
    }
    const int events = paced ? kPacedEvents : kBurstEvents;
    std::vector<double> latencies;
    double rate = 0;
    for (auto _ : state) {
        IoThreads io(4);
        auto runtime = std::make_shared<StampingRuntime>(events, paced);
        auto bridge = std::make_shared<agent_host::AgentBridge>(runtime, "/nonexistent/agent");
        auto coordinator = agent_host::AgentCoordinator::create(
            io.executor(), {bridge, std::make_shared<host::FakeProviderStore>(),
                            [] { return std::optional<std::string>("key"); }, [] { return std::string(); }});
        std::deque<Phone> phones;
        for (int i = 0; i < reading + stalled; ++i) {
            auto transports = connectedTransports(io.io());
            auto keys = mirroredKeys();
            phones.push_back(
                Phone{kit::SecureSession::create(io.executor(), transports.accepted,
                                                 std::make_unique<kit::AEADChannel>(keys.computer)),
                      kit::SecureSession::create(io.executor(), transports.dialled,
                                                 std::make_unique<kit::AEADChannel>(keys.phone)),
                      std::vector<Clock::time_point>(static_cast<size_t>(events)),
                      {}});
            coordinator->addListener(phones.back().computer);
        }
        for (int i = 0; i < reading; ++i) {
            Phone& phone = phones[static_cast<size_t>(i)];
            phone.reader = std::thread([&io, &phone, events] {
                for (int got = 0; got < events;) {
                    auto frame = *runSync(io.executor(), receiveOne(phone.phone));
                    const auto* control = frame.as<kit::ControlFrame>();
                    const auto* event = control ? control->as<kit::ControlFrame::TaskEvent>() : nullptr;
                    if (!event) continue;
                    const auto index = static_cast<size_t>(std::stoi(event->text));
                    if (index < phone.arrived.size()) phone.arrived[index] = Clock::now();
                    ++got;
                }
            });
        }
        coordinator->submit("benchmark", "", kit::TaskReach::tools);
        for (int i = 0; i < reading; ++i) phones[static_cast<size_t>(i)].reader.join();
        while (coordinator->runThreadsAlive() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        for (int i = 0; i < reading; ++i)
            for (int e = 0; e < events; ++e)
                latencies.push_back(std::chrono::duration<double, std::milli>(
                                        phones[static_cast<size_t>(i)].arrived[static_cast<size_t>(e)] -
                                        runtime->stamps[static_cast<size_t>(e)])
                                        .count());
        rate = runtime->callbacksPerSecond;
        for (auto& phone : phones) {
            phone.computer->close();
            phone.phone->close();
        }
    }
    state.counters["p50_ms"] = percentile(latencies, 0.50);
    state.counters["p95_ms"] = percentile(latencies, 0.95);
    state.counters["callbacks_per_s"] = rate;
}

void BM_TaskEventLatency(benchmark::State& state) {
    measure(state, static_cast<int>(state.range(0)), static_cast<int>(state.range(1)), true);
}
BENCHMARK(BM_TaskEventLatency)
    ->ArgNames({"phones", "stalled"})
    ->Args({1, 0})
    ->Args({4, 0})
    ->Args({16, 0})
    ->Args({4, 1})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_CallbacksBackToBack(benchmark::State& state) {
    measure(state, static_cast<int>(state.range(0)), 0, false);
}
BENCHMARK(BM_CallbacksBackToBack)
    ->ArgNames({"phones"})
    ->Args({1})
    ->Args({16})
    ->Iterations(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
