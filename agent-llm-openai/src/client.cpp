#include "agent-llm-openai/src/client.h"

#include <cstdlib>
#include <string_view>

#include "agent-llm-openai/src/chat.h"
#include "platform/json_reader.h"
#include "platform/linux/curl_http_client.h"
#include "platform/unicode.h"

namespace agent_llm_openai {

namespace {

using agent_core::AgentError;
using json = nlohmann::json;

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
        host = rest.substr(0, rest.find(']') + 1);
    } else if (const auto colon = rest.rfind(':'); colon != std::string_view::npos) {
        host = rest.substr(0, colon);
    }
    return host == "localhost" || host == "[::1]" || host.starts_with("127.");
}

// The body-decoding failure, in the same words whichever way it happened.
std::string decodingFailure(std::string_view detail) {
    return "error decoding response body: " + std::string(detail);
}

}  // namespace

agent_core::Result<OpenAiCompatClient> OpenAiCompatClient::from_provider(const ProviderPreset& preset,
                                                                         std::optional<std::string> model,
                                                                         std::optional<std::string> key) {
    std::optional<std::string> candidate = std::move(key);
    if (!candidate && !preset.key_env.empty()) {
        const char* value = std::getenv(std::string(preset.key_env).c_str());
        if (value && platform::isValidUtf8(value)) candidate = value;
    }
    if (preset.needs_key && (!candidate || candidate->empty()))
        return llm_error(std::string(preset.id) + " needs an API key \u2014 set " +
                         std::string(preset.key_env) + " or pass one explicitly");

    OpenAiCompatClient client;
    client.base_url_ = std::string(preset.base_url);
    client.model_ = model ? std::move(*model) : std::string(preset.default_model);
    if (candidate && !candidate->empty()) client.key_ = std::move(candidate);
    client.uses_proxy_ = !isLoopback(client.base_url_);

    platform::HttpClientOptions options;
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
    if (reply.error && reply.error->kind == platform::HttpError::Kind::Cancelled)
        return AgentError(AgentError::Cancelled);
    if (!reply.replied()) return llm_error("local model at " + base_url_ + ": " + reply.error->message);
    if (reply.error) return llm_error(decodingFailure(reply.error->message));

    json document = json::parse(reply.body, nullptr, false);
    if (document.is_discarded()) {
        platform::json::Document parsed;
        const platform::json::Status status = platform::json::Document::parse(reply.body, parsed);
        return llm_error(decodingFailure(status ? "not one JSON value" : status.text()));
    }
    if (reply.status < 200 || reply.status > 299) {
        std::string detail;
        if (document.is_object())
            if (const auto it = document.find("error"); it != document.end())
                detail = it->dump(-1, ' ', false, json::error_handler_t::replace);
        return llm_error(status_line(reply.status) + ": " + detail);
    }
    auto response = read_reply(document);
    if (!response) return llm_error("local model returned no choices");
    return std::move(*response);
}

std::string status_line(int status) {
    static constexpr std::pair<int, std::string_view> kReasons[] = {
        {100, "Continue"},
        {101, "Switching Protocols"},
        {102, "Processing"},
        {103, "Early Hints"},
        {200, "OK"},
        {201, "Created"},
        {202, "Accepted"},
        {203, "Non Authoritative Information"},
        {204, "No Content"},
        {205, "Reset Content"},
        {206, "Partial Content"},
        {207, "Multi-Status"},
        {208, "Already Reported"},
        {226, "IM Used"},
        {300, "Multiple Choices"},
        {301, "Moved Permanently"},
        {302, "Found"},
        {303, "See Other"},
        {304, "Not Modified"},
        {305, "Use Proxy"},
        {307, "Temporary Redirect"},
        {308, "Permanent Redirect"},
        {400, "Bad Request"},
        {401, "Unauthorized"},
        {402, "Payment Required"},
        {403, "Forbidden"},
        {404, "Not Found"},
        {405, "Method Not Allowed"},
        {406, "Not Acceptable"},
        {407, "Proxy Authentication Required"},
        {408, "Request Timeout"},
        {409, "Conflict"},
        {410, "Gone"},
        {411, "Length Required"},
        {412, "Precondition Failed"},
        {413, "Payload Too Large"},
        {414, "URI Too Long"},
        {415, "Unsupported Media Type"},
        {416, "Range Not Satisfiable"},
        {417, "Expectation Failed"},
        {418, "I'm a teapot"},
        {421, "Misdirected Request"},
        {422, "Unprocessable Entity"},
        {423, "Locked"},
        {424, "Failed Dependency"},
        {426, "Upgrade Required"},
        {428, "Precondition Required"},
        {429, "Too Many Requests"},
        {431, "Request Header Fields Too Large"},
        {451, "Unavailable For Legal Reasons"},
        {500, "Internal Server Error"},
        {501, "Not Implemented"},
        {502, "Bad Gateway"},
        {503, "Service Unavailable"},
        {504, "Gateway Timeout"},
        {505, "HTTP Version Not Supported"},
        {506, "Variant Also Negotiates"},
        {507, "Insufficient Storage"},
        {508, "Loop Detected"},
        {510, "Not Extended"},
        {511, "Network Authentication Required"},
    };
    for (const auto& [code, reason] : kReasons)
        if (code == status) return std::to_string(status) + " " + std::string(reason);
    return std::to_string(status) + " <unknown status code>";
}

}  // namespace agent_llm_openai
