#pragma once
// The choice of a run's model back end: "provider.json" (written by the application beside the
// task-record folder) read into a ProviderConfig, and a ready client built from it: the Anthropic
// Messages API, Claude Code, or an OpenAI-compatible preset. Runs on the thread that starts a
// run, before the run's model calls; nothing here is shared.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "agent-core/src/llm.h"

namespace agent_providers {

struct ProviderConfig;

// A "provider.json" that is there but cannot be used: the owner's choice is lost, and a run must
// not fall back on another back end (it could send the screen where the owner did not choose).
struct DamagedChoice {
    // The whole sentence, naming the file and what is wrong with it, and asking the owner to
    // choose a model again.
    std::string text;
    bool operator==(const DamagedChoice&) const = default;
};

// The choice read from "provider.json", or why the file cannot be used.
using LoadResult = std::variant<ProviderConfig, DamagedChoice>;

// The provider choice. Each field is optional; an empty text counts as absent everywhere.
struct ProviderConfig {
    std::optional<std::string> provider;  // the back end's id; absent: "claude"
    std::optional<std::string> model;     // absent: the back end's default
    std::optional<std::string> key;       // an API key for an OpenAI-compatible back end

    // "provider.json" in the parent folder of `store_dir`: an object with "provider", "model"
    // and "key" (each a string or null; other members ignored), or an array of at most those
    // three. No parent or no file gives the empty choice (the built-in default). A file that is
    // there but is not a regular file, cannot be read, is larger than the settings cap, does not
    // decode (not JSON, a wrong type, a member given twice, trailing text) or names an unknown
    // provider is a DamagedChoice.
    static LoadResult load(const std::filesystem::path& store_dir);

    // The provider when present and non-empty, else "claude".
    std::string id() const;

    bool operator==(const ProviderConfig&) const = default;
};

// A ready back end and the model name the run carries.
struct BuiltProvider {
    std::unique_ptr<agent_core::LlmClient> client;
    std::string model;
};

// The built back end, or why there is none (a plain text the run prefixes with "provider: ").
using BuildResult = std::variant<BuiltProvider, std::string>;

// "claude-code"/"subscription": Claude Code when its program runs ("Claude Code is not installed
// on this computer" otherwise). "claude"/"anthropic": the Anthropic API with `api_key` ("Claude
// needs an Anthropic API key" without one); the file's key is never used for it. Any other id:
// the OpenAI-compatible preset of that id (ASCII case ignored) with the file's key, or
// "unknown provider '{id}' (known: {ids})". The `api_key` reaches only the Anthropic back end.
BuildResult build(const ProviderConfig& config, const std::optional<std::string>& api_key);

// load, then build; a damaged file gives its DamagedChoice text.
BuildResult build_llm(const std::filesystem::path& store_dir, const std::optional<std::string>& api_key);

// "claude-code", "claude", then the OpenAI-compatible presets in table order.
std::vector<std::string> known_ids();

}  // namespace agent_providers
