#pragma once
// The OpenAI-compatible services known by name: two public, paid APIs and three model servers
// that run on this computer and listen on the loopback address. A constant table; any thread.

#include <optional>
#include <span>
#include <string_view>

namespace agent_llm_openai {

struct ProviderPreset {
    std::string_view id;             // lower case; what "provider.json" names
    std::string_view base_url;       // ends in "/v1"; "/chat/completions" is appended to it
    std::string_view default_model;  // sent when the configuration names no model
    std::string_view key_env;        // the variable holding the API key; empty: none
    bool needs_key = false;          // a client without a key is refused

    bool operator==(const ProviderPreset&) const = default;
};

// The table, in its fixed order: "grok", "openai", "ollama", "lm-studio", "llama.cpp".
std::span<const ProviderPreset> presets();

// The preset whose id equals `id` with ASCII letters compared without regard to case (nothing
// trimmed, bytes outside ASCII never match); its own lower-case id is returned.
std::optional<ProviderPreset> provider(std::string_view id);

}  // namespace agent_llm_openai
