/*
 * Turns a provider preset into a client and runs one chat-completions exchange per call.
 * from_provider settles key, model and proxy use once and builds the HTTP client; complete then
 * only reads those fields. Each call has request_text write the body, posts it, sorts transport
 * outcomes into cancelled, unanswered and broken off, and leaves a whole reply to read_answer.
 */
#include "agent-llm-openai/src/client.h"

#include <cstdlib>
#include <string_view>

#include "agent-llm-openai/src/chat.h"
#include "platform/linux/curl_http_client.h"
#include "platform/unicode.h"

namespace agent_llm_openai {

namespace {

using agent_core::AgentError;

AgentError llm_error(std::string text) {
    return AgentError(AgentError::LlmError, std::move(text));
}

// The servers on this computer: a proxy would take their traffic off the loopback address.
bool isLoopback(std::string_view url) {
    const auto scheme = url.find("://");
    if (scheme == std::string_view::npos) return false;
    std::string_view rest = url.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const auto at = rest.rfind('@'); at != std::string_view::npos) rest = rest.substr(at + 1);
    std::string_view host = rest;
    if (rest.starts_with('[')) {
        // An IPv6 address has colons of its own, so the host ends at the bracket: "[::1]:8080"
        // gives "[::1]". Without a "]", npos + 1 wraps to 0 and the empty host matches nothing.
        host = rest.substr(0, rest.find(']') + 1);
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
    }
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

}  // namespace

agent_core::Result<OpenAiCompatClient> OpenAiCompatClient::from_provider(const ProviderPreset& preset,
                                                                         std::optional<std::string> model,
                                                                         std::optional<std::string> key) {
    std::optional<std::string> candidate = std::move(key);
    if (!candidate && !preset.key_env.empty()) {
        const char* value = std::getenv(std::string(preset.key_env).c_str());
        // A value that is not UTF-8 counts as unset.
        if (value && platform::isValidUtf8(value)) candidate = value;
    }
    if (preset.needs_key && (!candidate || candidate->empty()))
        return llm_error(std::string(preset.id) + " needs an API key \u2014 set " +
                         std::string(preset.key_env) + " or pass one explicitly");

    OpenAiCompatClient client;
    client.base_url_ = std::string(preset.base_url);
    client.model_ = model ? std::move(*model) : std::string(preset.default_model);
    // An empty key is dropped, so complete sends no Authorization header for it.
    if (candidate && !candidate->empty()) client.key_ = std::move(candidate);
    client.uses_proxy_ = !isLoopback(client.base_url_);

    platform::HttpClientOptions options;
    // No separate limit on connecting; the total time covers that phase too.
    options.connectTimeout = std::nullopt;
    options.totalTimeout = kTotalTimeout;
    options.useProxy = client.uses_proxy_;
    try {
        client.client_ = std::make_shared<platform::CurlHttpClient>(options);
    } catch (const std::exception& error) {
        return llm_error(error.what());
    }
    return client;
}

agent_core::Result<agent_core::LlmResponse> OpenAiCompatClient::complete(
    const agent_core::LlmRequest& request, const agent_core::CancelToken& cancel) {
    if (cancel.cancelled()) return AgentError(AgentError::Cancelled);
    platform::HttpRequest post;
    post.method = "POST";
    post.url = base_url_ + "/chat/completions";
    if (key_) post.headers.emplace_back("Authorization", "Bearer " + *key_);
    post.headers.emplace_back("content-type", "application/json");
    post.body = request_text(model_, request);

    const platform::HttpReply reply = client_->send(post, cancel);
    // Cancellation is tested first because it also arrives as reply.error and would otherwise be
    // reported as a server failure.
    if (reply.error && reply.error->kind == platform::HttpError::Kind::Cancelled)
        return AgentError(AgentError::Cancelled);
    if (!reply.replied()) return llm_error("local model at " + base_url_ + ": " + reply.error->message);
    // The reply had begun but its body broke off, so its status is not looked at.
    if (reply.error) return llm_error(decoding_failure(reply.error->message));
    return read_answer(reply.status, reply.body);
}

}  // namespace agent_llm_openai
