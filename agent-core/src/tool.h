#pragma once
// A tool the model may call by name besides the computer: the notes tools, "remember", and
// every tool of a configured tool server; and the run's registry of them. Tools are shared
// objects (the run's registry and a running call hold the same one) and may be called from any
// thread of the run.

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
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
    // that waits on something outside the process (a tool server) gives up with a tool error
    // when the run is cancelled; the run's own cancel check then ends the run.
    virtual Result<std::vector<ContentBlock>> call(const nlohmann::json& input) = 0;
};

// The tools of one run, in the order they were added. Built before the turn loop starts and
// only read while tools run. Copying a registry copies the list of shared tools, not the tools:
// a tool added to a copy is not in the original. Names need not be unique; the first added wins
// a lookup, which takes the same time however many tools there are.
class ToolRegistry {
public:
    // Appends `tool` at the end.
    void add(std::shared_ptr<Tool> tool);
    // The first tool, in the order added, whose name equals `name` byte for byte; none: nullptr.
    std::shared_ptr<Tool> find(std::string_view name) const;
    // Each tool's schema(), in the order added.
    std::vector<nlohmann::json> schemas() const;

    std::size_t size() const { return tools_.size(); }
    bool empty() const { return tools_.empty(); }
    const std::vector<std::shared_ptr<Tool>>& tools() const { return tools_; }

private:
    struct NameHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view name) const { return std::hash<std::string_view>{}(name); }
    };

    std::vector<std::shared_ptr<Tool>> tools_;
    // Each name's first tool.
    std::unordered_map<std::string, std::shared_ptr<Tool>, NameHash, std::equal_to<>> first_;
};

}  // namespace agent_core
