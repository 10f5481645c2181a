// The cost of one Anthropic request for a long run: building the body and its compact text for a
// 60-turn conversation carrying seven 1024x576 screenshots (about 1 MB of base64), and one
// round trip of that body to a local HTTP server, beside the curl command posting the same bytes
// to the same server in the same run. Run by hand from a Release build:
//   build/bench/bench/agent-llm-anthropic/agent_llm_anthropic_request_bench

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "agent-llm-anthropic/src/body.h"
#include "agent-llm-anthropic/src/client.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

namespace {

using agent_core::ContentBlock;
using agent_core::LlmRequest;
using agent_core::Message;
using nlohmann::json;

// Random base64 of the length a JPEG of a 1024x576 screen takes (about 110 KB of bytes).
std::string screenshot_data(std::mt19937& random) {
    static const char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string data(150'000, 'A');
    for (char& c : data) c = alphabet[random() % 64];
    return data;
}

LlmRequest long_run() {
    std::mt19937 random(7);
    LlmRequest request;
    request.model = "claude-opus-4-8";
    request.system = std::string(6000, 's');
    request.max_tokens = 4096;
    request.cache = true;
    request.beta = "computer-use-2025-11-24";
    request.tools = {
        json{{"name", "computer"},
             {"type", "computer_20251124"},
             {"display_width_px", 1024},
             {"display_height_px", 576}},
        json{{"name", "vault__read"},
             {"description", "Reads a page of the notes."},
             {"input_schema", {{"type", "object"}, {"properties", {{"path", {{"type", "string"}}}}}}}}};
    request.messages.push_back(
        Message::user({ContentBlock::text("Tidy up the project notes and file the invoices.")}));
    int screenshots = 0;
    for (int turn = 1; turn < 60; turn += 2) {
        const std::string id = "toolu_" + std::to_string(turn);
        request.messages.push_back(Message::assistant(
            {ContentBlock::text("Next I click the folder in the sidebar to open it."),
             ContentBlock::tool_use(id, "computer",
                                    {{"action", "left_click"}, {"coordinate", {512, 300}}})}));
        std::vector<ContentBlock> result{ContentBlock::text("clicked")};
        // The newest seven screenshots are kept; older ones are gone from the conversation.
        if (turn >= 60 - 14 && screenshots < 7) {
            agent_core::Screenshot shot{"image/jpeg", screenshot_data(random), 1024, 576};
            result.push_back(ContentBlock::image(shot));
            ++screenshots;
        }
        request.messages.push_back(Message::user({ContentBlock::tool_result(id, std::move(result), false)}));
    }
    return request;
}

const LlmRequest& conversation() {
    static const LlmRequest request = long_run();
    return request;
}

void BuildBodyAndText(benchmark::State& state) {
    const auto& request = conversation();
    std::size_t bytes = 0;
    for (auto _ : state) {
        auto body = agent_llm_anthropic::build_body(request);
        std::string text = body->dump();
        bytes = text.size();
        benchmark::DoNotOptimize(text.data());
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BuildBodyAndText)->Unit(benchmark::kMillisecond);

const std::string kReply =
    R"({"content":[{"type":"text","text":"Done."}],"stop_reason":"end_turn","usage":{"input_tokens":1,"output_tokens":1}})";

struct Server {
    test_support::TempDir dir;
    test_support::FakeHttpServer http{dir.path()};
    Server() { http.script({{{"status", 200}, {"body", kReply}}}); }
};

Server& server() {
    static Server running;
    return running;
}

void CompleteRoundTrip(benchmark::State& state) {
    agent_llm_anthropic::AnthropicSettings settings;
    settings.endpoint = server().http.url("/v1/messages");
    agent_llm_anthropic::AnthropicClient client("sk-bench", settings);
    const auto& request = conversation();
    for (auto _ : state) {
        auto result = client.complete(request);
        if (!result.ok()) state.SkipWithError(result.error().to_string().c_str());
    }
}
BENCHMARK(CompleteRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

void CurlCommandRoundTrip(benchmark::State& state) {
    const auto file = server().dir / "body.json";
    test_support::writeFile(file, agent_llm_anthropic::build_body(conversation())->dump());
    for (auto _ : state) {
        const auto result = test_support::runProcess(
            {"curl", "-sS", "-o", "/dev/null", "--noproxy", "*", "-H", "x-api-key: sk-bench", "-H",
             "anthropic-version: 2023-06-01", "-H", "content-type: application/json", "-H",
             "anthropic-beta: computer-use-2025-11-24", "-H", "Expect:", "--data-binary", "@" + file.string(),
             server().http.url("/v1/messages")});
        if (result.exitCode != 0) state.SkipWithError(result.output.c_str());
    }
}
BENCHMARK(CurlCommandRoundTrip)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
