/*
 * Holds the tools twice, as an ordered list for schemas and as an index for lookups by name.
 */
#include "agent-core/src/tool.h"

#include <utility>

namespace agent_core {

void ToolRegistry::add(std::shared_ptr<Tool> tool) {
    // try_emplace leaves an existing entry alone, so a repeated name keeps its first tool.
    first_.try_emplace(std::string(tool->name()), tool);
    tools_.push_back(std::move(tool));
}

std::shared_ptr<Tool> ToolRegistry::find(std::string_view name) const {
    const auto found = first_.find(name);
    return found == first_.end() ? nullptr : found->second;
}

std::vector<nlohmann::json> ToolRegistry::schemas() const {
    std::vector<nlohmann::json> out;
    out.reserve(tools_.size());
    for (const std::shared_ptr<Tool>& tool : tools_) out.push_back(tool->schema());
    return out;
}

}  // namespace agent_core
