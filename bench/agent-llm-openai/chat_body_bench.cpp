// Turning a long conversation into a chat-completions request body: 60 turns of tool use with
// 7 screenshots still in them (the rest elided), as a run near its step limit sends it.
// Goal: under 10 ms per body.

#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "agent-llm-openai/src/chat.h"
#include "platform/base64.h"

namespace {

using agent_core::ContentBlock;
using agent_core::LlmRequest;
using agent_core::Message;
using json = nlohmann::json;

// Times request_text on one fixed conversation and reports the length of the resulting body as
// body_bytes. conversation() and screenshot() run once, ahead of the timed loop, so making random
// bytes and encoding them stays out of the measurement. The generators have fixed seeds, so every
// run works on the same bytes and the results of two runs can be compared.
agent_core::Screenshot screenshot(std::size_t bytes, unsigned seed) {
    std::mt19937 random(seed);
    std::vector<std::uint8_t> data(bytes);
    for (auto& byte : data) byte = static_cast<std::uint8_t>(random());
    return {"image/jpeg", platform::base64Encode(data), 1280, 800};
}

LlmRequest conversation() {
    LlmRequest request;
    request.system = std::string(6000, 's');
    request.max_tokens = 4096;
    request.tools = {json{{"name", "computer"}}, json{{"name", "vault__read"},
                                                      {"description", "Read a note"},
                                                      {"input_schema", {{"type", "object"}}}}};
    request.messages.push_back(
        Message::user({ContentBlock::text("Tidy up my downloads folder and report back.")}));
    for (int turn = 0; turn < 60; ++turn) {
        const std::string id = "toolu_" + std::to_string(turn);
        // Each turn adds a pair, the call and then its result under the same id, which ties the
        // two together; with the opening request that makes 1 + 60 * 2 = 121 messages.
        request.messages.push_back(Message::assistant(
            {ContentBlock::text("Next I click the item at row " + std::to_string(turn) + "."),
             ContentBlock::tool_use(id, "computer",
                                    json{{"action", "left_click"}, {"coordinate", {turn * 10, 400}}})}));
        std::vector<ContentBlock> result;
        // Turns 53 to 59 carry images, seven in all, each seeded with its turn. 153,600 bytes
        // become 204,800 base64 characters, so the images make up about 1.4 MB of text.
        if (turn >= 53)
            result.push_back(ContentBlock::image(screenshot(150 * 1024, static_cast<unsigned>(turn))));
        else
            result.push_back(ContentBlock::text("[screenshot elided]"));
        request.messages.push_back(Message::user({ContentBlock::tool_result(id, std::move(result), false)}));
    }
    return request;
}

void BM_RequestBody60Turns7Screenshots(benchmark::State& state) {
    const LlmRequest request = conversation();
    std::size_t bytes = 0;
    for (auto _ : state) {
        const std::string body = agent_llm_openai::request_text("gpt-4o", request);
        bytes = body.size();
        benchmark::DoNotOptimize(body.data());
    }
    state.counters["body_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_RequestBody60Turns7Screenshots)->Unit(benchmark::kMillisecond);

}  // namespace
