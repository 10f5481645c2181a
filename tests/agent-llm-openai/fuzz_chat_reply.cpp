// libFuzzer target for the OpenAI-compatible reply reader, as a model server's bytes reach it:
// the first input byte picks the HTTP status (even: 200, odd: 500), the rest is the body. Every
// body is answered or refused with an LlmError (never an exception or a crash, whatever its
// nesting); what is answered is copied and sent back in the next request, as a run does, and
// every tool input written there reads again.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent-llm-openai/src/chat.h"
#include "platform/bounded_json.h"

using agent_core::ContentBlock;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size == 0) return 0;
    const int status = data[0] % 2 == 0 ? 200 : 500;
    const std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
    try {
        const auto answer = agent_llm_openai::read_answer(status, body);
        if (!answer.ok()) {
            if (answer.error().kind() != agent_core::AgentError::LlmError) std::abort();
            return 0;
        }
        const agent_core::LlmResponse copy = *answer;
        agent_core::LlmRequest next;
        next.messages.push_back(agent_core::Message::assistant(copy.content));
        std::vector<ContentBlock> results;
        for (const auto& block : copy.content) {
            const auto* use = block.get_if<ContentBlock::ToolUse>();
            if (!use) continue;
            results.push_back(ContentBlock::tool_result(use->id, {ContentBlock::text("done")}, false));
            nlohmann::json again;
            if (!platform::parseOutsideJson(use->input.dump(), again) || again != use->input) std::abort();
        }
        next.messages.push_back(agent_core::Message::user(std::move(results)));
        (void)agent_llm_openai::request_text("model", next);
    } catch (...) {
        std::abort();
    }
    return 0;
}
