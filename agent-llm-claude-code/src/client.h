#pragma once
// The back end that needs no API key: each model step runs the Claude Code program once, hands
// it the newest screenshot as a file and a prompt on standard input (the system text, the last
// lines of the conversation and the reply it must give), and reads the one JSON action, "done"
// or "error" object it answers with. The client holds only its program and model, so several
// threads may call it at once; each call has its own child and its own screenshot file.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/cancel.h"
#include "agent-core/src/error.h"
#include "agent-core/src/llm.h"

namespace agent_llm_claude_code {

// Most bytes read from the program's output; past this the step fails as unparseable output.
inline constexpr std::size_t kMaxOutputBytes = std::size_t{16} << 20;
// Most conversation lines the prompt carries (the newest ones).
inline constexpr std::size_t kHistoryLines = 12;

class ClaudeCodeClient final : public agent_core::LlmClient {
public:
    // The program "claude", no model.
    ClaudeCodeClient() = default;

    // A copy that passes "--model" `model`; an empty name changes nothing.
    ClaudeCodeClient with_model(const std::string& model) const;

    // One step: fails (AgentError::LlmError) with "no screenshot to act on", "bad screenshot: ...",
    // the system's words for a file or pipe failure, "could not run 'claude': .... Is Claude Code
    // installed?", "claude exited with ...", "claude returned unparseable output: ...",
    // "claude reported an error: ...", "claude returned no result field" or "could not find JSON
    // in the reply: ..."; a cancel stops the program (SIGTERM, SIGKILL a second later) and answers
    // AgentError::Cancelled. The screenshot file is gone when the call returns, whatever happened.
    using agent_core::LlmClient::complete;
    agent_core::Result<agent_core::LlmResponse> complete(const agent_core::LlmRequest& request,
                                                         const agent_core::CancelToken& cancel) override;

    const std::string& program() const { return program_; }
    const std::optional<std::string>& model() const { return model_; }

private:
    std::string program_ = "claude";
    std::optional<std::string> model_;
};

// Whether "claude --version" runs and exits with status 0 within 10 seconds (a program that takes
// longer is stopped and counts as not available). Blocks the calling thread.
bool available();

// The answer in the program's output (`bytes` as it printed them, invalid UTF-8 replaced): one
// JSON value (failing with "claude returned unparseable output: " and the reader's reason),
// not marked "is_error" ("claude reported an error: ..."), whose string "result" ("claude
// returned no result field") holds a value extract_json finds ("could not find JSON in the
// reply: ...", with the reader's reason in brackets when it nests too deep or is too large).
agent_core::Result<agent_core::LlmResponse> read_output(std::string_view bytes);

// The JSON value in a reply text: the whole text when it is one JSON value (white space around it
// allowed), else the first balanced {...} from the first "{" (braces inside strings not counted)
// when that reads as JSON; none otherwise. When what was read last nests too deep to be taken,
// `too_deep` (if given) gets the reader's reason.
std::optional<nlohmann::json> extract_json(std::string_view text, std::string* too_deep = nullptr);

// The answer for a reply value: a string "done" is the final text, a string "error" becomes
// "Cannot proceed: ..." (both "end_turn"), anything else is the input of one "computer" tool use
// with id "cc_1" ("tool_use"). Usage stays 0.
agent_core::LlmResponse to_response(nlohmann::json value);

// The conversation as lines for the prompt: "{role}: {text}" for texts, "assistant did: {input}"
// for tool uses, "result: {text}" for a tool result's texts (not the "[screenshot elided]" stand-in).
std::vector<std::string> history_lines(const std::vector<agent_core::Message>& messages);

// The prompt: the system text, the instructions naming the screenshot file, and the history.
std::string prompt(std::string_view system, std::string_view frame_path, std::string_view history);

}  // namespace agent_llm_claude_code
