/*
 * Turns the provider choice saved beside the store folder into a model client, or into a text
 * saying why there is none. Loading ends in one of two ways: a usable choice, which may be empty,
 * or a damage text that stops the run before a client is built. Building then branches on the
 * resolved id, with the OpenAI-compatible presets as the last resort. Failures travel as values in
 * the returned variants, and no state is kept between calls.
 */
#include "agent-providers/src/provider.h"

#include <cerrno>

#include "agent-core/src/config.h"
#include "agent-llm-anthropic/src/client.h"
#include "agent-llm-claude-code/src/client.h"
#include "agent-llm-openai/src/client.h"
#include "agent-llm-openai/src/presets.h"
#include "platform/json_reader.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace agent_providers {

namespace {

namespace json = platform::json;

// Treats null and "" alike, so a file holding {"model": ""} gets the back end's default model.
bool given(const std::optional<std::string>& text) {
    return text && !text->empty();
}

DamagedChoice damaged(const std::string& what) {
    return DamagedChoice{"provider.json " + what + "; choose a model again on your phone"};
}

// The text starts with "unknown provider" so that load can put "names an " before it. The aliases
// "subscription" and "anthropic" are accepted but not listed.
std::string unknown_provider(const std::string& id) {
    std::string known;
    for (const auto& name : known_ids()) known += (known.empty() ? "" : ", ") + name;
    return "unknown provider '" + id + "' (known: " + known + ")";
}

// Must accept the same ids as the branches of build: an id handled only there would be refused by
// load as damage.
bool is_known(const std::string& id) {
    return id == "claude-code" || id == "subscription" || id == "claude" || id == "anthropic" ||
           agent_llm_openai::provider(id).has_value();
}

}  // namespace

LoadResult ProviderConfig::load(const std::filesystem::path& store_dir) {
    std::filesystem::path dir = store_dir;
    // Without this step the parent of "a/b/" would be "a/b", and the file would be sought inside
    // the store folder instead of beside it.
    if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();  // "a/b/" is "a/b"
    if (!dir.has_relative_path()) return ProviderConfig{};  // the file-system root, or nothing at all
    // A store folder given as one relative name has the working directory as its parent.
    std::string text;
    const int failure = platform::readRegularFile(dir.parent_path() / "provider.json", platform::Links::Follow,
                                                  text, platform::kSettingsFileSizeLimit);
    // Only a missing file may yield the default; each other failure below stops the run, since a
    // choice may exist that was not read.
    if (failure == ENOENT) return ProviderConfig{};  // a new install: the built-in default
    if (failure == platform::kNotRegularFile || failure == EISDIR) return damaged("is not a regular file");
    if (failure == EFBIG) return damaged("is larger than " + std::to_string(platform::kSettingsFileSizeLimit >> 20) + " MiB");
    // Choosing a model sets an unreadable file aside, but not when this process lacks the
    // descriptors or memory to read it: then only a later try can help.
    if (failure == EMFILE || failure == ENFILE || failure == ENOMEM || failure == EINTR || failure == EAGAIN)
        return DamagedChoice{"provider.json cannot be read now (" + platform::osErrorText(failure) + ")"};
    if (failure != 0) return damaged("cannot be read (" + platform::osErrorText(failure) + ")");
    ProviderConfig config;
    const json::Status status =
        json::readText(text, config, [](const json::Cursor& cursor, ProviderConfig& out) {
            return json::Record("struct ProviderConfig")
                .defaulted("provider", out.provider)
                .defaulted("model", out.model)
                .defaulted("key", out.key)
                .read(cursor);
        });
    if (!status) return damaged("cannot be decoded (" + status.text() + ")");
    // Checks the resolved id, so a file without a provider passes as "claude".
    if (!is_known(config.id())) return damaged("names an " + unknown_provider(config.id()));
    return config;
}

std::string ProviderConfig::id() const {
    return given(provider) ? *provider : "claude";
}

BuildResult build(const ProviderConfig& config, const std::optional<std::string>& api_key) {
    const std::string id = config.id();
    if (id == "claude-code" || id == "subscription") {
        if (!agent_llm_claude_code::available())
            return std::string("Claude Code is not installed on this computer");
        auto client = std::make_unique<agent_llm_claude_code::ClaudeCodeClient>(
            agent_llm_claude_code::ClaudeCodeClient().with_model(config.model.value_or("")));
        // With no model chosen the client is given an empty name, while the run carries
        // "claude-code" as its model.
        return BuiltProvider{std::move(client), given(config.model) ? *config.model : "claude-code"};
    }
    if (id == "claude" || id == "anthropic") {
        // Only an absent key is refused here; an empty one goes on to the client's constructor.
        if (!api_key) return std::string("Claude needs an Anthropic API key");
        const std::string model =
            given(config.model) ? *config.model : agent_core::AgentConfig::defaults().model;
        // Turns a standard exception thrown while the client is made into the error text callers
        // expect.
        try {
            auto client = std::make_unique<agent_llm_anthropic::AnthropicClient>(
                agent_llm_anthropic::AnthropicClient(*api_key).with_model(model));
            return BuiltProvider{std::move(client), model};
        } catch (const std::exception& error) {
            return std::string(error.what());
        }
    }
    const auto preset = agent_llm_openai::provider(id);
    // Reached when a caller passes a config that did not come through load, which has already
    // refused unknown ids.
    if (!preset) return unknown_provider(id);
    const std::string model = given(config.model) ? *config.model : std::string(preset->default_model);
    // An empty key is passed as none, so the preset sees one form of "no key".
    auto client = agent_llm_openai::OpenAiCompatClient::from_provider(
        *preset, model, given(config.key) ? config.key : std::nullopt);
    if (!client) return client.error().to_string();
    return BuiltProvider{std::make_unique<agent_llm_openai::OpenAiCompatClient>(std::move(client).value()),
                         model};
}

// Damage returns before build, because an empty config in its place would select "claude" against
// the owner's choice.
BuildResult build_llm(const std::filesystem::path& store_dir, const std::optional<std::string>& api_key) {
    LoadResult loaded = ProviderConfig::load(store_dir);
    if (const auto* damage = std::get_if<DamagedChoice>(&loaded)) return damage->text;
    return build(std::get<ProviderConfig>(loaded), api_key);
}

std::vector<std::string> known_ids() {
    std::vector<std::string> ids = {"claude-code", "claude"};
    for (const auto& preset : agent_llm_openai::presets()) ids.emplace_back(preset.id);
    return ids;
}

}  // namespace agent_providers
