#pragma once
// A tool the model may call by name besides the computer: the notes tools, "remember", and
// every tool of a configured tool server. Tools are shared objects (the run's registry and a
// running call hold the same one) and may be called from any thread of the run.

#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/error.h"
#include "agent-core/src/llm.h"

namespace agent_core {

class Tool {
public:
    virtual ~Tool() = default;

    // The exact name the model uses in its tool-use blocks; it never changes.
    virtual std::string_view name() const = 0;
    // A new definition each time, as offered to the model: {"description", "input_schema",
    // "name"} with "name" equal to name().
    virtual nlohmann::json schema() const = 0;
    // Runs the call with the tool-use block's input (lent for the call) and blocks until it
    // is done. The blocks become the content of the tool result (the tools of this system give
    // one text block); a failure, normally AgentError::ToolError with a sentence for the
    // model, is answered to the model as an error result and does not end the run. A call
    // that has started runs to its end: a run's cancel is noticed after it.
    virtual Result<std::vector<ContentBlock>> call(const nlohmann::json& input) = 0;
};

}  // namespace agent_core
