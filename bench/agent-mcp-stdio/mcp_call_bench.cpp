// What the MCP client adds to a tool call: "tools/call" through McpStdioClient against the
// scripted Python echo server and the npm "everything" server's echo, beside a raw write and
// read of the same line to the same kind of process; and the registration of 0, 1 and 5
// configured servers at run start. Reports p50 and p95 per call in microseconds.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "agent-core/src/tool.h"
#include "agent-ffi/src/mcp_servers.h"
#include "agent-mcp-stdio/src/stdio_client.h"
#include "platform/child_process.h"

namespace {

using agent_mcp_stdio::McpStdioClient;
using agent_mcp_stdio::discover::ServerSpec;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

// Measures a tool call to a child process in two ways that share one timer. client_echo spawns an
// McpStdioClient, while raw_echo starts the process and does the handshake itself; both do so
// before they hand a closure to timed, so start-up is not in the samples. timed runs the closure
// once per iteration and turns the samples into the p50_us and p95_us counters.
// BM_RegisterConfiguredServers uses the same timer but puts the whole registration inside it.
const std::string kScripted =
    std::string(VELMORA_SOURCE_DIR) + "/tests/agent-mcp-stdio/scripted_mcp_server.py";
const std::string kEverything =
    std::string(VELMORA_TEST_NPM_DIR) + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";

ServerSpec python_echo() {
    return ServerSpec{"py", "python3", {kScripted}, "Halcyrine"};
}
ServerSpec everything() {
    return ServerSpec{"everything", "node", {kEverything}, "Halcyrine"};
}

// The install script runs at the first call and its outcome is kept for the process, so the
// benchmarks that ask share one install and a failure is not tried again. A zero exit code is not
// enough: the server's index.js must exist too.
bool have_everything() {
    static const bool installed = [] {
        const std::string install = std::string(VELMORA_SOURCE_DIR) +
                                    "/tests/agent-mcp-stdio/install_npm_servers.sh " + VELMORA_TEST_NPM_DIR +
                                    " >/dev/null 2>&1";
        return std::system(install.c_str()) == 0 && std::filesystem::exists(kEverything);
    }();
    return installed;
}

// Times each iteration of `one` and reports p50 and p95 in microseconds.
template <class One>
void timed(benchmark::State& state, One one) {
    std::vector<double> samples;
    for (auto _ : state) {
        const auto start = Clock::now();
        one();
        samples.push_back(std::chrono::duration<double, std::micro>(Clock::now() - start).count());
    }
    std::sort(samples.begin(), samples.end());
    // Without samples, size() - 1 would wrap around and index 0 would not exist. Integer division
    // picks the ranks: 2000 samples give indexes 1000 and 1900, 5 samples give 2 and 4, so there
    // p95 is simply the slowest run.
    if (samples.empty()) return;
    state.counters["p50_us"] = samples[samples.size() / 2];
    state.counters["p95_us"] = samples[std::min(samples.size() - 1, samples.size() * 95 / 100)];
}

void client_echo(benchmark::State& state, const ServerSpec& spec, const json& arguments) {
    auto client = McpStdioClient::spawn(spec);
    if (!client) {
        state.SkipWithError(client.error().to_string().c_str());
        return;
    }
    timed(state, [&] {
        auto answer = (*client)->call_tool("echo", arguments);
        if (!answer) state.SkipWithError(answer.error().to_string().c_str());
        benchmark::DoNotOptimize(answer);
    });
}

// The same exchange written and read by hand: the floor the client is measured against.
void raw_echo(benchmark::State& state, const ServerSpec& spec, const json& arguments) {
    platform::ChildSpec child;
    child.argv.push_back(spec.command);
    child.argv.insert(child.argv.end(), spec.args.begin(), spec.args.end());
    child.terminateAfterRelease = std::chrono::seconds(5);
    auto process = platform::startChild(child);
    // Sends one message and, if an answer is due, reads until a line holds "id". The id's value is
    // not compared, which works because a new request goes out only after the last one was
    // answered. A failed write, or a read that gives no line, returns false.
    const auto exchange = [&](const json& message, bool answer) {
        if (process->write(McpStdioClient::line_of(message))) return false;
        if (!answer) return true;
        for (;;) {  // skip notifications
            platform::LineRead line = process->readLine(std::size_t{16} << 20);
            if (line.kind != platform::LineRead::Kind::Line) return false;
            if (line.text.find("\"id\"") != std::string::npos) return true;
        }
    };
    json init = {{"id", 1},
                 {"jsonrpc", "2.0"},
                 {"method", "initialize"},
                 {"params",
                  {{"capabilities", json::object()},
                   {"clientInfo", {{"name", "halcyrine-agent"}, {"version", "0.1.0"}}},
                   {"protocolVersion", "2024-11-05"}}}};
    // The order matters: || sends the initialized notification only once initialize has been
    // answered, and that second exchange returns straight after its write because a notification
    // gets no reply.
    if (!exchange(init, true) ||
        !exchange(
            json{{"jsonrpc", "2.0"}, {"method", "notifications/initialized"}, {"params", json::object()}},
            false)) {
        state.SkipWithError("the server did not start");
        return;
    }
    const json call = {{"id", 3},
                       {"jsonrpc", "2.0"},
                       {"method", "tools/call"},
                       {"params", {{"arguments", arguments}, {"name", "echo"}}}};
    timed(state, [&] {
        if (!exchange(call, true)) state.SkipWithError("the server went away");
    });
}

void BM_ClientCall_PythonEcho(benchmark::State& state) {
    client_echo(state, python_echo(), json{{"text", "hello"}});
}
void BM_RawLine_PythonEcho(benchmark::State& state) {
    raw_echo(state, python_echo(), json{{"text", "hello"}});
}
void BM_ClientCall_EverythingEcho(benchmark::State& state) {
    if (!have_everything()) return state.SkipWithError("npm could not install server-everything");
    client_echo(state, everything(), json{{"message", "hello"}});
}
void BM_RawLine_EverythingEcho(benchmark::State& state) {
    if (!have_everything()) return state.SkipWithError("npm could not install server-everything");
    raw_echo(state, everything(), json{{"message", "hello"}});
}

// Registration of N scripted servers listed in mcp.json, started and listed one after another.
void BM_RegisterConfiguredServers(benchmark::State& state) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("velmora-mcp-bench-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    json servers = json::array();
    for (int i = 0; i < state.range(0); ++i)
        servers.push_back({{"id", "s" + std::to_string(i)}, {"command", "python3"}, {"args", {kScripted}}});
    // The temporary stream is closed at the end of this statement, so the whole file is written
    // before registration looks for it.
    std::ofstream(dir / "mcp.json") << json{{"servers", servers}}.dump();
    std::size_t tools = 0;
    // The registry lives inside the closure, so each sample starts from an empty one and also
    // includes its destruction.
    timed(state, [&] {
        agent_core::ToolRegistry registry;
        agent_ffi::register_configured_mcp_servers(registry, dir / "tasks", agent_core::Bounds{});
        tools = registry.size();
    });
    state.counters["tools"] = static_cast<double>(tools);
    std::filesystem::remove_all(dir);
}

// A fixed count keeps the library from calling the function repeatedly to find one, which would
// start a new server each time.
BENCHMARK(BM_ClientCall_PythonEcho)->Iterations(2000);
BENCHMARK(BM_RawLine_PythonEcho)->Iterations(2000);
BENCHMARK(BM_ClientCall_EverythingEcho)->Iterations(2000);
BENCHMARK(BM_RawLine_EverythingEcho)->Iterations(2000);
BENCHMARK(BM_RegisterConfiguredServers)->Arg(0)->Arg(1)->Arg(5)->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace
