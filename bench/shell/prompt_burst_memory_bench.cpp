// The tray application's memory under bursts of prompts and stops and under large replies: the real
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
//
// BM_WideReplies: three prompts one after the other, each answered with a tool call whose
// arguments are just under 16 MiB of arrays side by side, each two deep (a tree of gigabytes were
// it read whole); the same counters after the third run has ended. Goal: peak_mb under 400,
// after_mb under 100. Measured: rest 47 MB, peak 182 to 214 MB, after 51 to 55 MB (peak 805 MB
// and 723 MB kept when the reader had no budget and freed memory stayed with the process).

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
#include <map>
#include <memory>
#include <optional>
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
constexpr int kWideReplies = 3;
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

// The application started in a temporary folder with a phone paired earlier, the local model
// server chosen, and that phone connected through the test relay and answered its hello.
class PairedApplication {
public:
    // `env`: extra environment of the application.
    explicit PairedApplication(const std::map<std::string, std::string>& env)
        : display_(1280, 800), relay_(prepared()), model_(temp_.path()) {
        const auto& folder = temp_.path();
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

        app_.emplace(folder, display_.name(), relay_.url(), env);
        if (!app_->waitForLine("Relay: " + relay_.url(), 60s) || !app_->waitForLine("Paired phones: 1", 60s))
            throw std::runtime_error("the application did not reach its relay");

        transport_ = std::make_shared<kit::RelayTransport>(io_.executor(), relay_.url(), token);
        session_ = kit_test::runSync(
            io_.executor(), kit_test::connectPhone(io_.executor(), transport_, phoneKey, computerKey));
        boost::asio::co_spawn(io_.executor(), readFrames(session_, phone_), boost::asio::detached);
        send(ControlFrame(ControlFrame::Hello{{"Phone", "2.0", 0, 1, 1, kit::HostOS::iOS}}));
        // At rest: answered, nothing run yet.
        waitUntilIdle(1 << 20);
    }

    void send(ControlFrame frame) {
        kit_test::runSync(io_.executor(), session_->send(Frame(std::move(frame))));
    }

    // Until the phone is told no task runs and the application has at most `threads` threads.
    void waitUntilIdle(long long threads) {
        const auto idle = [&] {
            std::lock_guard lock(phone_->mutex);
            return phone_->activeTask == "{}";
        };
        const auto deadline = Clock::now() + 120s;
        for (;;) {
            {
                std::lock_guard lock(phone_->mutex);
                phone_->activeTask.clear();
            }
            send(ControlFrame(ControlFrame::GetActiveTask{}));
            const auto asked = Clock::now();
            while (!idle() && Clock::now() - asked < 2s) std::this_thread::sleep_for(10ms);
            if ((idle() && statusField(app_->pid(), "Threads") <= threads) || Clock::now() > deadline ||
                phone_->ended)
                return;
            std::this_thread::sleep_for(100ms);
        }
    }

    double residentMB() const { return static_cast<double>(statusField(app_->pid(), "VmRSS")) / 1024; }
    double peakMB() const { return static_cast<double>(statusField(app_->pid(), "VmHWM")) / 1024; }
    long long threads() const { return statusField(app_->pid(), "Threads"); }
    bool phoneEnded() const { return phone_->ended; }

    // Closes the phone's connection and ends the application: its exit status.
    int stop() {
        transport_->close();
        return app_->stop();
    }

private:
    const std::filesystem::path& prepared() {
        prepare(temp_.path(), true);
        return temp_.path();
    }

    TempFolder temp_;
    bench_support::Xvfb display_;
    Relay relay_;
    ModelServer model_;
    std::optional<Application> app_;
    kit_test::IoThreads io_{2};
    std::shared_ptr<kit::RelayTransport> transport_;
    std::shared_ptr<kit::SecureSession> session_;
    std::shared_ptr<PhoneSide> phone_ = std::make_shared<PhoneSide>();
};

void BM_PromptAndStopBurstsRun(benchmark::State& state) {
    const auto arenas = state.range(0);
    for (auto _ : state) {
        std::map<std::string, std::string> env;
        if (arenas > 0) env["MALLOC_ARENA_MAX"] = std::to_string(arenas);
        PairedApplication app(env);
        const long long restThreads = app.threads();
        const double restMB = app.residentMB();

        for (int burst = 0; burst < kBursts; ++burst) {
            for (int prompt = 0; prompt < kPromptsPerBurst; ++prompt) {
                app.send(ControlFrame(ControlFrame::RunTask{
                    "[slow] burst " + std::to_string(burst) + " prompt " + std::to_string(prompt), false, "",
                    kit::TaskReach::quiet}));
                for (int stop = 0; stop < kStopsPerPrompt; ++stop)
                    app.send(ControlFrame(ControlFrame::StopTask{}));
            }
            app.waitUntilIdle(restThreads);
        }
        if (app.phoneEnded()) throw std::runtime_error("the application ended the phone's session");

        state.counters["rest_mb"] = restMB;
        state.counters["after_mb"] = app.residentMB();
        state.counters["peak_mb"] = app.peakMB();
        state.counters["rest_threads"] = static_cast<double>(restThreads);
        if (app.stop() != 0) state.SkipWithError("the application did not end with status 0");
    }
}

// Three prompts whose model replies are each just under 16 MiB of arrays side by side, each two
// deep (tool call arguments that would build gigabytes read whole), one after the other.
void BM_WideRepliesRun(benchmark::State& state) {
    for (auto _ : state) {
        PairedApplication app({});
        const long long restThreads = app.threads();
        const double restMB = app.residentMB();
        for (int prompt = 0; prompt < kWideReplies; ++prompt) {
            app.send(ControlFrame(ControlFrame::RunTask{"[wide] prompt " + std::to_string(prompt), false, "",
                                                        kit::TaskReach::quiet}));
            app.waitUntilIdle(restThreads);
        }
        if (app.phoneEnded()) throw std::runtime_error("the application ended the phone's session");
        state.counters["rest_mb"] = restMB;
        state.counters["after_mb"] = app.residentMB();
        state.counters["peak_mb"] = app.peakMB();
        if (app.stop() != 0) state.SkipWithError("the application did not end with status 0");
    }
}

void BM_PromptAndStopBursts(benchmark::State& state) {
    guarded<BM_PromptAndStopBurstsRun>(state);
}

void BM_WideReplies(benchmark::State& state) {
    guarded<BM_WideRepliesRun>(state);
}

}  // namespace

BENCHMARK(BM_PromptAndStopBursts)
    ->ArgName("malloc_arenas")
    ->Arg(0)
    ->Arg(8 * static_cast<int>(std::thread::hardware_concurrency()))
    ->Iterations(1)
    ->Unit(benchmark::kSecond);
BENCHMARK(BM_WideReplies)->Iterations(1)->Unit(benchmark::kSecond);
