#pragma once
// The "remember" tool: the model keeps a durable fact under a short key, corrects it by saving
// the same key again, or deletes it, in the run's memory store. Facts the owner stated are never
// deleted or replaced through it. Holds nothing but its three fields, which never change: concurrent calls
// rely on the store's own locking.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/memory.h"
#include "agent-core/src/tool.h"

namespace agent_core {

class RememberTool : public Tool {
public:
    // Every fact saved is recorded with `provenance` (the run's task) and `scope` (the run's
    // workspace, none for a run without one).
    RememberTool(std::shared_ptr<Memory> memory, Provenance provenance, std::optional<std::string> scope);

    std::string_view name() const override;
    nlohmann::json schema() const override;
    // {"key": text, "value": text} saves the fact; {"key": text, "forget": true} deletes it.
    // Keys are stored and looked up cut to kMaxKey characters. A key the owner stated is
    // neither forgotten nor replaced: the answer says so.
    // Answers with one text block; a malformed input is a ToolError, a store failure is the
    // store's error unchanged.
    Result<std::vector<ContentBlock>> call(const nlohmann::json& input) override;

private:
    std::shared_ptr<Memory> memory_;
    Provenance provenance_;
    std::optional<std::string> scope_;
};

namespace remember {

inline constexpr std::string_view kName = "remember";
// Longest key and value stored, in characters; longer ones are cut with "…".
inline constexpr std::size_t kMaxKey = 200;
inline constexpr std::size_t kMaxValue = 4000;

}  // namespace remember

}  // namespace agent_core
