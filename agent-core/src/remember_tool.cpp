#include "agent-core/src/remember_tool.h"

#include <limits>
#include <utility>

#include "agent-core/src/memory_prompt.h"

namespace agent_core {

namespace {

Result<std::vector<ContentBlock>> answer(std::string text) {
    std::vector<ContentBlock> blocks;
    blocks.push_back(ContentBlock::text(std::move(text)));
    return blocks;
}

// Whether the store holds an owner fact under exactly this key. A store that cannot be read
// is taken to hold none: the change goes ahead (and a file store then refuses it).
bool ownerStated(Memory& memory, std::string_view key) {
    auto entries = memory.recall(std::numeric_limits<std::size_t>::max());
    if (!entries) return false;
    for (const MemoryEntry& entry : *entries) {
        if (entry.key == key && entry.provenance.isOwner()) return true;
    }
    return false;
}

// The answer when the model tries to forget or change ("forget", "change") a fact the owner stated.
std::string ownerRefusal(std::string_view key, std::string_view verb) {
    return "'" + std::string(key) + "' was stated by the user, so it is not yours to " + std::string(verb) +
           ". If it looks wrong, say so in your answer and let them decide.";
}

}  // namespace

RememberTool::RememberTool(std::shared_ptr<Memory> memory, Provenance provenance,
                           std::optional<std::string> scope)
    : memory_(std::move(memory)), provenance_(std::move(provenance)), scope_(std::move(scope)) {}

std::string_view RememberTool::name() const {
    return remember::kName;
}

nlohmann::json RememberTool::schema() const {
    return {
        {"name", remember::kName},
        {"description",
         "Save a durable fact about this machine or the user, so future tasks start informed. Use a short "
         "stable key so a later correction replaces the fact instead of duplicating it. Record preferences, "
         "locations, and names \u2014 not transient state like what is currently on screen."},
        {"input_schema",
         {{"type", "object"},
          {"properties",
           {{"key", {{"type", "string"}, {"description", "Short stable identifier, e.g. 'preferred browser'."}}},
            {"value", {{"type", "string"}, {"description", "The fact, in one sentence."}}},
            {"forget", {{"type", "boolean"}, {"description", "Set true to delete this key instead."}}}}},
          {"required", nlohmann::json::array({"key"})}}},
    };
}

Result<std::vector<ContentBlock>> RememberTool::call(const nlohmann::json& input) {
    const auto keyMember = input.is_object() ? input.find("key") : input.end();
    if (!input.is_object() || keyMember == input.end() || !keyMember->is_string()) {
        return AgentError(AgentError::ToolError, "remember: 'key' is required");
    }
    const std::string& key = keyMember->get_ref<const std::string&>();
    // Keys are stored cut, so they are looked up cut; the answers repeat the key as it was sent.
    const std::string storedKey = memory::clamp(key, remember::kMaxKey);

    const auto forgetMember = input.find("forget");
    if (forgetMember != input.end() && forgetMember->is_boolean() && forgetMember->get<bool>()) {
        if (ownerStated(*memory_, storedKey)) return answer(ownerRefusal(key, "forget"));
        auto forgotten = memory_->forget(storedKey);
        if (!forgotten) return forgotten.error();
        return answer("Forgot '" + key + "'.");
    }

    const auto valueMember = input.find("value");
    if (valueMember == input.end() || !valueMember->is_string()) {
        return AgentError(AgentError::ToolError, "remember: 'value' is required unless forgetting");
    }
    const std::string& value = valueMember->get_ref<const std::string&>();

    // Saving under the key would replace the owner's fact as surely as forgetting it.
    if (ownerStated(*memory_, storedKey)) return answer(ownerRefusal(key, "change"));
    auto saved = memory_->remember(storedKey, memory::clamp(value, remember::kMaxValue), provenance_, scope_);
    if (!saved) return saved.error();
    return answer("Noted: " + key + " \u2014 " + value);
}

}  // namespace agent_core
