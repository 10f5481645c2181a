// libFuzzer target for the Claude Code output reader, as the program's bytes reach it: every
// output is answered or refused with an LlmError (never an exception or a crash, whatever its
// nesting); what is answered is copied and turned into the next prompt's conversation lines, as
// the next step does.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "agent-llm-claude-code/src/client.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view output(reinterpret_cast<const char*>(data), size);
    try {
        const auto answer = agent_llm_claude_code::read_output(output);
        if (!answer.ok()) {
            if (answer.error().kind() != agent_core::AgentError::LlmError) std::abort();
            return 0;
        }
        const agent_core::LlmResponse copy = *answer;
        (void)agent_llm_claude_code::history_lines({agent_core::Message::assistant(copy.content)});
    } catch (...) {
        std::abort();
    }
    return 0;
}
