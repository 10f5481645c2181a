// One Claude Code step against a stand-in program that answers at once, beside the same program
// started and fed the same prompt directly: the difference is the client's own share (decoding
// and writing the screenshot, building the prompt, spawning, reading, parsing). Goal: under 5 ms
// on top of the child.

#include <benchmark/benchmark.h>

#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "agent-llm-claude-code/src/client.h"
#include "platform/base64.h"
#include "platform/child_process.h"

namespace {

using agent_core::ContentBlock;
using agent_core::LlmRequest;
using agent_core::Message;
using json = nlohmann::json;

// A folder holding the stand-in "claude", first on PATH while the benchmarks run.
struct StandIn {
    std::filesystem::path folder;
    StandIn() {
        std::string pattern = (std::filesystem::temp_directory_path() / "velmora-bench-XXXXXX").string();
        folder = mkdtemp(pattern.data());
        const auto program = folder / "claude";
        std::ofstream(program)
            << "#!/bin/sh\ncat >/dev/null\n"
               "printf '%s' '{\"is_error\":false,\"result\":\"{\\\"action\\\":\\\"screenshot\\\"}\"}'\n";
        chmod(program.c_str(), 0700);
        setenv("PATH", (folder.string() + ":" + getenv("PATH")).c_str(), 1);
    }
    ~StandIn() { std::filesystem::remove_all(folder); }
};

LlmRequest request() {
    std::mt19937 random(7);
    std::vector<std::uint8_t> jpeg(150 * 1024);
    for (auto& byte : jpeg) byte = static_cast<std::uint8_t>(random());
    LlmRequest request;
    request.system = std::string(6000, 's');
    request.messages.push_back(
        Message::user({ContentBlock::text("Open the mail and archive the newsletter.")}));
    for (int turn = 0; turn < 20; ++turn) {
        const std::string id = "cc_" + std::to_string(turn);
        request.messages.push_back(Message::assistant({ContentBlock::tool_use(
            id, "computer", json{{"action", "left_click"}, {"coordinate", {turn, 40}}})}));
        request.messages.push_back(Message::user({ContentBlock::tool_result(
            id, {ContentBlock::image({"image/jpeg", platform::base64Encode(jpeg), 1280, 800})}, false)}));
    }
    return request;
}

void BM_ClaudeCodeStep(benchmark::State& state) {
    StandIn standIn;
    const LlmRequest step = request();
    agent_llm_claude_code::ClaudeCodeClient client;
    for (auto _ : state) {
        auto result = client.complete(step);
        if (!result.ok()) state.SkipWithError(result.error().to_string().c_str());
        benchmark::DoNotOptimize(result);
    }
}
BENCHMARK(BM_ClaudeCodeStep)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_StandInAlone(benchmark::State& state) {
    StandIn standIn;
    const std::string prompt = agent_llm_claude_code::prompt(std::string(6000, 's'), "/tmp/frame.jpg", "");
    platform::ChildSpec spec;
    spec.argv = {"claude", "-p", "--output-format", "json", "--allowedTools", "Read"};
    for (auto _ : state) {
        auto child = platform::startChild(spec);
        auto exchange = child->communicate(prompt, agent_llm_claude_code::kMaxOutputBytes, {});
        benchmark::DoNotOptimize(exchange);
    }
}
BENCHMARK(BM_StandInAlone)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
