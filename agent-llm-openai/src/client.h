#pragma once
// The OpenAI-compatible chat-completions back end: one POST per model step, never retried,
// bounded by 300 seconds in total, with "Authorization: Bearer" only when the client holds a
// key. Built from a preset; immutable afterwards, so several threads may call it at once. The
// key never appears in a log line or an error text.

#include <chrono>
#include <memory>
#include <optional>
#include <string>

#include "agent-core/src/cancel.h"
#include "agent-core/src/error.h"
#include "agent-core/src/llm.h"
#include "agent-llm-openai/src/presets.h"
#include "platform/http_client.h"

namespace agent_llm_openai {

// Time for one whole exchange, from the start of connecting to the end of the reply body.
inline constexpr std::chrono::seconds kTotalTimeout{300};

class OpenAiCompatClient final : public agent_core::LlmClient {
public:
    // A client for `preset`. The key: `key` when given (also when empty, and then the
    // environment is not read), else the preset's variable when it has one; a preset that needs
    // a key and gets none or an empty one fails with "{id} needs an API key — set {variable} or
    // pass one explicitly". The model: `model` as given (also empty), else the preset's default.
    // A server on the loopback address is never reached through a proxy.
    static agent_core::Result<OpenAiCompatClient> from_provider(const ProviderPreset& preset,
                                                                std::optional<std::string> model,
                                                                std::optional<std::string> key);

    using agent_core::LlmClient::complete;
    agent_core::Result<agent_core::LlmResponse> complete(const agent_core::LlmRequest& request,
                                                         const agent_core::CancelToken& cancel) override;

    const std::string& base_url() const { return base_url_; }
    const std::string& model() const { return model_; }
    const std::optional<std::string>& key() const { return key_; }
    bool uses_proxy() const { return uses_proxy_; }

private:
    OpenAiCompatClient() = default;

    std::string base_url_;
    std::string model_;
    std::optional<std::string> key_;  // never empty when present
    bool uses_proxy_ = true;
    std::shared_ptr<platform::HttpClient> client_;
};

}  // namespace agent_llm_openai
