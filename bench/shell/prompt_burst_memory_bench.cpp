// The tray application's memory under bursts of prompts and stops from a phone: the real
// "velmora" executable on a private Xvfb, its data and settings in a temporary folder, a phone
// paired earlier reaching it through a test relay on 127.0.0.1, and the chat-completions stand-in
// (tests/agent-ffi/chat_server.py) on 127.0.0.1:11434 as the local model server, holding every
// answer back so that each run is still going when the stops come. Run by hand:
//   ./scripts/build.sh bench shell_prompt_burst_memory_bench &&
//   build/bench/bench/shell/shell_prompt_burst_memory_bench
//
// BM_PromptAndStopBursts: eight bursts, each of 30 quiet prompts with 100 stops after each (3,000
// stops), each burst followed by the wait until no task runs and the run threads have ended.
// Counters in MB: rest_mb (paired, the phone's hello answered, no run yet), after_mb (after the
// eighth burst), peak_mb (the process's high-water mark). malloc_arenas:0 is the application as
// it starts itself; malloc_arenas:N starts it with MALLOC_ARENA_MAX=N (N = 8 × the cores is
// glibc's own default, the figure before the application bounded its arenas).

#include "app/host/file_peer_store.h"
#include "bench/host/private_xvfb.h"
#include "bench/shell/velmora_process.h"
#include "kit/control_frame.h"
#include "kit/device_identity.h"
#include "kit/relay_transport.h"
#include "platform/atomic_file.h"
#include "platform/linux/libsecret_store.h"
#include "tests/kit/loopback.h"
#include "tests/kit/test_phone.h"

#include <benchmark/benchmark.h>

#include <boost/asio/detached.hpp>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>

namespace {

using namespace bench_shell;
using kit::ControlFrame;
using kit::Frame;
using namespace std::chrono_literals;

constexpr int kBursts = 8;
constexpr int kPromptsPerBurst = 30;
constexpr int kStopsPerPrompt = 100;
constexpr int kModelPort = 11434;  // the local model server's preset port

// The stand-in model server on 127.0.0.1:11434, once it listens.
class ModelServer {
public:
    explicit ModelServer(const std::filesystem::path& folder)
        : child_({"/usr/bin/python3", std::string(VELMORA_SOURCE_DIR) + "/tests/agent-ffi/chat_server.py",
                  std::to_string(kModelPort), (folder / "model-ready").string()},
                 {}) {
        const auto deadline = Clock::now() + 30s;
        while (!std::filesystem::exists(folder / "model-ready")) {
            if (Clock::now() > deadline)
                throw std::runtime_error(
                    "the model server did not listen on 127.0.0.1:11434 (is the port taken?)");
            std::this_thread::sleep_for(10ms);
        }
    }

private:
    Child child_;
};

// What the phone has been told: the newest active-task reply ("{}" while nothing runs).
struct PhoneSide {
    std::mutex mutex;
    std::string activeTask;
    std::atomic<bool> ended = false;
};

boost::asio::awaitable<void> readFrames(std::shared_ptr<kit::SecureSession> session,
                                        std::shared_ptr<PhoneSide> phone) {
    try {
        for (;;) {
            const Frame frame = co_await session->receiveFrame();
            const auto* control = frame.as<ControlFrame>();
            if (!control) continue;
            if (const auto* active = control->as<ControlFrame::ActiveTask>()) {
                std::lock_guard lock(phone->mutex);
                phone->activeTask = active->taskJson;
            }
        }
    } catch (const std::exception&) {
        phone->ended = true;
    }
}

void BM_PromptAndStopBurstsRun(benchmark::State& state) {
    const auto arenas = state.range(0);
    for (auto _ : state) {
        TempFolder temp;
        const auto& folder = temp.path();
        prepare(folder, true);
        bench_support::Xvfb display(1280, 800);
        Relay relay(folder);
        ModelServer model(folder);

        // This computer's identity as the application will find it (no Secret Service: the file
        // store in its data folder), a phone paired earlier, and the local model server chosen.
        ::setenv("XDG_DATA_HOME", (folder / "data").c_str(), 1);
        ::setenv("DBUS_SESSION_BUS_ADDRESS", ("unix:path=" + (folder / "no-bus").string()).c_str(), 1);
        kit::KeyringIdentityStore identity(platform::makeSystemSecretStore(), kit::deviceIdentityService,
                                           kit::deviceIdentityAccount);
        const auto computerKey = identity.privateKey().publicKey();
        const auto dataFolder = folder / "data" / "Halcyrine";
        const auto phoneKey = kit::X25519PrivateKey::generate();
        const kit::Bytes token(16, 0x42);
        const auto& raw = phoneKey.publicKey().raw();
        host::FilePeerStore(dataFolder)
            .upsert(kit::PeerRecord{kit::PeerID::fromPublicKey(raw), kit::Bytes(raw.begin(), raw.end()),
                                    "iPhone", 800'000'000, false, token});
        platform::writeFileAtomically(dataFolder / "provider.json", R"({"provider":"ollama"})");

        std::map<std::string, std::string> env;
        if (arenas > 0) env["MALLOC_ARENA_MAX"] = std::to_string(arenas);
        Application app(folder, display.name(), relay.url(), env);
        if (!app.waitForLine("Relay: " + relay.url(), 60s) || !app.waitForLine("Paired phones: 1", 60s))
            throw std::runtime_error("the application did not reach its relay");

        kit_test::IoThreads io(2);
        auto transport = std::make_shared<kit::RelayTransport>(io.executor(), relay.url(), token);
        auto session = kit_test::runSync(
            io.executor(), kit_test::connectPhone(io.executor(), transport, phoneKey, computerKey));
        auto phone = std::make_shared<PhoneSide>();
        boost::asio::co_spawn(io.executor(), readFrames(session, phone), boost::asio::detached);
        const auto send = [&](ControlFrame frame) {
            kit_test::runSync(io.executor(), session->send(Frame(std::move(frame))));
        };
        send(ControlFrame(ControlFrame::Hello{{"Phone", "2.0", 0, 1, 1, kit::HostOS::iOS}}));
        // At rest: answered, nothing run yet.
        const auto idle = [&] {
            std::lock_guard lock(phone->mutex);
            return phone->activeTask == "{}";
        };
        const auto waitUntilIdle = [&](long long threads) {
            const auto deadline = Clock::now() + 120s;
            for (;;) {
                {
                    std::lock_guard lock(phone->mutex);
                    phone->activeTask.clear();
                }
                send(ControlFrame(ControlFrame::GetActiveTask{}));
                const auto asked = Clock::now();
                while (!idle() && Clock::now() - asked < 2s) std::this_thread::sleep_for(10ms);
                if ((idle() && statusField(app.pid(), "Threads") <= threads) || Clock::now() > deadline ||
                    phone->ended)
                    return;
                std::this_thread::sleep_for(100ms);
            }
        };
        waitUntilIdle(1 << 20);
        const long long restThreads = statusField(app.pid(), "Threads");
        const double restMB = static_cast<double>(statusField(app.pid(), "VmRSS")) / 1024;

        for (int burst = 0; burst < kBursts; ++burst) {
            for (int prompt = 0; prompt < kPromptsPerBurst; ++prompt) {
                send(ControlFrame(ControlFrame::RunTask{
                    "[slow] burst " + std::to_string(burst) + " prompt " + std::to_string(prompt), false, "",
                    kit::TaskReach::quiet}));
                for (int stop = 0; stop < kStopsPerPrompt; ++stop)
                    send(ControlFrame(ControlFrame::StopTask{}));
            }
            waitUntilIdle(restThreads);
        }
        if (phone->ended) throw std::runtime_error("the application ended the phone's session");

        state.counters["rest_mb"] = restMB;
        state.counters["after_mb"] = static_cast<double>(statusField(app.pid(), "VmRSS")) / 1024;
        state.counters["peak_mb"] = static_cast<double>(statusField(app.pid(), "VmHWM")) / 1024;
        state.counters["rest_threads"] = static_cast<double>(restThreads);
        transport->close();
        if (app.stop() != 0) state.SkipWithError("the application did not end with status 0");
    }
}

void BM_PromptAndStopBursts(benchmark::State& state) {
    guarded<BM_PromptAndStopBurstsRun>(state);
}

}  // namespace

BENCHMARK(BM_PromptAndStopBursts)
    ->ArgName("malloc_arenas")
    ->Arg(0)
    ->Arg(8 * static_cast<int>(std::thread::hardware_concurrency()))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
