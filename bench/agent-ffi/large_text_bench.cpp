// What one large text from outside costs a run: the process's peak memory (and the run's length)
// for a run whose model reply or tool server's list is 16 MiB of arrays side by side, each two
// deep (small text for a large tree). The model is the chat-completions stand-in
// (tests/agent-ffi/chat_server.py) on 127.0.0.1:8080 in a network namespace of this process's
// own, the tool server the scripted MCP server (tests/agent-mcp-stdio/scripted_mcp_server.py), a
// real process; the computer is scripted. Run by hand (as a user that may make a network
// namespace):
//   ./scripts/build.sh bench agent_ffi_large_text_bench &&
//   build/bench/bench/agent-ffi/agent_ffi_large_text_bench
//
// BM_LargeText/<case>: 0 a tool call whose arguments are the 16 MiB (they read as none and the
// run goes on), 1 a model reply that is the 16 MiB (the run fails with the reader's reason), 2 a
// tool server that lists the 16 MiB (it is dropped, the run goes on). Counters: peak_mb (the
// process's high-water mark over the run, reset before it), after_mb (resident once the run has
// returned), rest_mb (resident before it).
// Goal: peak_mb under 400 and after_mb back near rest_mb; a refusal well under a second.
// Measured on a loaded 8-core machine: case 0 peak 145 MB (1,457 MB, 673 MB kept, when the
// reader had no budget and freed memory stayed with the process), case 1 peak 129 MB (401 MB,
// 305 MB kept), case 2 peak 65 MB; after_mb back to 17 MB each time.
//
// BM_ToolAnswers16MiBEveryStep: the model calls the tool server's tool at every step, to the
// step limit (60 steps), and the server answers each call with a text just under 16 MiB (as
// large as a line of a tool server may be); the run is attended and the first use of the server
// is allowed once for the run. The run ends at the step limit. Counters as above, and calls: the
// tool calls that were carried out. Goal: peak_mb under 400, after_mb under 100. Measured on a
// loaded 8-core machine (load 27): 60 calls, peak 124 MB, after 19 MB, 76 s; before each result
// was cut to 32 KiB, six such answers took a run to a 559 MB peak and twelve to 983 MB.
//
// BM_StopAmid100000Tools: a tool server that lists 100,000 tools, and a Stop one second after it
// was asked for them (the model holds its answer back, should the tools be registered by then).
// Counter stop_s: from the Stop to the run's end. Goal: under a second. Measured 0.3 to 0.7 s on
// a loaded machine (43.7 s when each tool was looked up among all those before it).

#include <benchmark/benchmark.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "agent-backend-desktop/fake/fake_backend.h"
#include "agent-ffi/src/host.h"
#include "agent-ffi/src/run_handle.h"
#include "tests/agent-ffi/private_network.h"
#include "tests/agent-mcp-stdio/scripted_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

using test_support::writeFile;

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long long statusKb(const std::string& field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line))
        if (line.rfind(field + ":", 0) == 0) return std::stoll(line.substr(field.size() + 1));
    return -1;
}

// Starts the high-water mark again from the resident size.
void resetPeak() {
    std::ofstream("/proc/self/clear_refs") << "5";
}

class Quiet : public agent_core::Emitter {
public:
    void emit(agent_core::TaskEvent) override {}
};

// Names the one tool server `spec` in the folder's mcp.json.
void writeServer(const test_support::TempDir& dir, const agent_mcp_stdio::discover::ServerSpec& spec) {
    writeFile(dir / "mcp.json",
              nlohmann::json{{"servers", {{{"id", spec.id}, {"command", spec.command}, {"args", spec.args}}}}}
                  .dump());
}

// Runs `request` to its end and sets the memory counters (peak_mb, after_mb, rest_mb), run_s and
// the run's code.
void measureRun(benchmark::State& state, const std::shared_ptr<agent_ffi::RunHandle>& handle,
                const agent_ffi::RunRequest& request, std::shared_ptr<agent_core::Emitter> emitter) {
    const double restMB = static_cast<double>(statusKb("VmRSS")) / 1024;
    resetPeak();
    const auto started = std::chrono::steady_clock::now();
    const std::int32_t code = agent_ffi::host::start(handle, request, "", std::move(emitter),
                                                     std::make_shared<agent_backend_desktop::FakeBackend>());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    state.counters["peak_mb"] = static_cast<double>(statusKb("VmHWM")) / 1024;
    state.counters["after_mb"] = static_cast<double>(statusKb("VmRSS")) / 1024;
    state.counters["rest_mb"] = restMB;
    state.counters["run_s"] = seconds;
    state.counters["code"] = code;
}

void BM_LargeText(benchmark::State& state) {
    std::string why;
    if (test_support::PrivateChatServer::get(why) == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    const auto kind = state.range(0);
    for (auto _ : state) {
        test_support::TempDir dir;
        writeFile(dir / "provider.json", R"({"provider": "llama.cpp"})");
        std::string prompt = kind == 0 ? "[wide]" : kind == 1 ? "[wide reply]" : "p";
        if (kind == 2)
            writeServer(dir, test_support::scriptedServer(
                                 dir, "wide", {{"on", {{"tools/list", {{{"siblings", 16 << 20}}}}}}}));
        agent_ffi::RunRequest request;
        request.prompt = prompt;
        request.store_dir = (dir / "tasks").string();
        request.origin = {agent_ffi::OriginKind::Mcp, "bench"};

        measureRun(state, agent_ffi::RunHandle::create(), request, std::make_shared<Quiet>());
    }
}

// Allows each question of the run once, from within the event that asks it.
class AllowingOnce : public agent_core::Emitter {
public:
    explicit AllowingOnce(std::shared_ptr<agent_ffi::RunHandle> handle) : handle_(std::move(handle)) {}
    void emit(agent_core::TaskEvent event) override {
        if (event.kind != agent_core::EventKind::NeedsPin) return;
        const std::string id = nlohmann::json::parse(event.text).at("id");
        agent_ffi::host::respond(*handle_, id, agent_core::Decision::allow_once("bench"));
    }

private:
    std::shared_ptr<agent_ffi::RunHandle> handle_;
};

void BM_ToolAnswers16MiBEveryStep(benchmark::State& state) {
    std::string why;
    if (test_support::PrivateChatServer::get(why) == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        test_support::TempDir dir;
        writeFile(dir / "provider.json", R"({"provider": "llama.cpp"})");
        const auto log = dir / "requests";
        writeServer(dir,
                    test_support::scriptedServer(
                        dir, "big",
                        {{"log", log.string()}, {"on", {{"tools/call", {{{"text", (16 << 20) - 4096}}}}}}}));
        agent_ffi::RunRequest request;
        request.prompt = "[every step:big__echo]";
        request.store_dir = (dir / "tasks").string();
        request.origin = {agent_ffi::OriginKind::Mcp, "bench"};
        request.attended = true;
        const auto handle = agent_ffi::RunHandle::create();

        measureRun(state, handle, request, std::make_shared<AllowingOnce>(handle));
        std::size_t calls = 0;
        const std::string received = test_support::readFile(log);
        for (std::size_t at = received.find("tools/call"); at != std::string::npos;
             at = received.find("tools/call", at + 1))
            ++calls;
        state.counters["calls"] = static_cast<double>(calls);
    }
}

void BM_StopAmid100000Tools(benchmark::State& state) {
    std::string why;
    if (test_support::PrivateChatServer::get(why) == nullptr) {
        state.SkipWithError(why.c_str());
        return;
    }
    for (auto _ : state) {
        test_support::TempDir dir;
        writeFile(dir / "provider.json", R"({"provider": "llama.cpp"})");
        const auto log = dir / "requests";
        writeServer(
            dir, test_support::scriptedServer(
                     dir, "many", {{"log", log.string()}, {"on", {{"tools/list", {{{"tools", 100'000}}}}}}}));
        agent_ffi::RunRequest request;
        request.prompt = "[slow]";
        request.store_dir = (dir / "tasks").string();
        request.origin = {agent_ffi::OriginKind::Mcp, "bench"};
        const auto handle = agent_ffi::RunHandle::create();
        std::chrono::steady_clock::time_point stopped;
        std::thread stopper([&] {
            test_support::waitUntil(
                [&] {
                    return std::filesystem::exists(log) &&
                           test_support::readFile(log).find("tools/list") != std::string::npos;
                },
                std::chrono::seconds(60));
            std::this_thread::sleep_for(std::chrono::seconds(1));
            stopped = std::chrono::steady_clock::now();
            handle->cancel();
        });
        const std::int32_t code =
            agent_ffi::host::start(handle, request, "", std::make_shared<Quiet>(),
                                   std::make_shared<agent_backend_desktop::FakeBackend>());
        const auto ended = std::chrono::steady_clock::now();
        stopper.join();
        state.counters["stop_s"] = std::chrono::duration<double>(ended - stopped).count();
        state.counters["code"] = code;
    }
}

}  // namespace

BENCHMARK(BM_StopAmid100000Tools)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_LargeText)->ArgName("case")->Arg(0)->Arg(1)->Arg(2)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_ToolAnswers16MiBEveryStep)->Iterations(1)->Unit(benchmark::kSecond);
