/*
 * Holds the fixed table of known services and looks entries up by id. presets exposes the table
 * itself, while provider filters by length, compares through sameId and returns a copy of the
 * match.
 */
#include "agent-llm-openai/src/presets.h"

#include <array>

namespace agent_llm_openai {

namespace {

// The public services' endpoints are settings of this table.
constexpr std::string_view kXaiBaseUrl = "https://api.x.ai/v1";
constexpr std::string_view kOpenAiBaseUrl = "https://api.openai.com/v1";

// Ids must be lower case, since sameId folds only the text asked for. An id of a new length also
// needs adding to the length test in provider, or it is never found.
constexpr std::array<ProviderPreset, 5> kPresets = {{
    {"grok", kXaiBaseUrl, "grok-4.5", "XAI_API_KEY", true},
    {"openai", kOpenAiBaseUrl, "gpt-4o", "OPENAI_API_KEY", true},
    {"ollama", "http://127.0.0.1:11434/v1", "llama3.2-vision", "", false},
    {"lm-studio", "http://127.0.0.1:1234/v1", "local-model", "", false},
    {"llama.cpp", "http://127.0.0.1:8080/v1", "local-model", "", false},
}};

// "Grok" matches "grok"; folding by hand keeps the result independent of the locale.
bool sameId(std::string_view asked, std::string_view id) {
    if (asked.size() != id.size()) return false;
    for (std::size_t i = 0; i < asked.size(); ++i) {
        char c = asked[i];
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        if (c != id[i]) return false;
    }
    return true;
}

}  // namespace

std::span<const ProviderPreset> presets() {
    return kPresets;
}

std::optional<ProviderPreset> provider(std::string_view id) {
    // The table's ids are 4, 6 or 9 bytes long; nothing else can match.
    if (id.size() != 4 && id.size() != 6 && id.size() != 9) return std::nullopt;
    for (const ProviderPreset& preset : kPresets)
        if (sameId(id, preset.id)) return preset;
    return std::nullopt;
}

}  // namespace agent_llm_openai
