#pragma once
// The Anthropic Messages API back end: one POST per attempt, every failure turned into one
// sentence for people, transient failures retried with exponential back-off and jitter, the
// server's "retry-after" honoured up to the back-off cap. Made once per run; it changes nothing
// during a call, so several threads may call it at once. The API key never appears in a log line
// or an error text.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent-core/src/cancel.h"
#include "agent-core/src/llm.h"
#include "platform/http_client.h"

namespace agent_llm_anthropic {

inline constexpr std::string_view kDefaultEndpoint = "https://api.anthropic.com/v1/messages";
inline constexpr std::string_view kApiVersion = "2023-06-01";

// A wait as long as a server may ask for: whole seconds up to 2^64 - 1 and nanoseconds.
struct Delay {
    std::uint64_t seconds = 0;
    std::uint32_t nanos = 0;

    static Delay from(std::chrono::nanoseconds duration);
    static constexpr Delay longest() { return {~std::uint64_t{0}, 999'999'999}; }
    // The same wait as a nanosecond count, the longest one when it does not fit.
    std::chrono::nanoseconds to_nanoseconds() const;

    auto operator<=>(const Delay&) const = default;
};

// Where and how the client talks, beside the key. Tests point it at a local server and take
// the waits and the jitter into their own hands.
struct AnthropicSettings {
    std::string endpoint = std::string(kDefaultEndpoint);
    // Certificate authorities to trust instead of the system's (tests).
    std::optional<std::string> ca_file;
    // Waits `delay` between two attempts; true when `cancel` fired meanwhile. Default: the
    // token's own wait.
    std::function<bool(std::chrono::nanoseconds delay, const agent_core::CancelToken& cancel)> sleep;
    // Random 64-bit values for the jitter (need not be cryptographic). Default: a generator per
    // thread seeded from the operating system.
    std::function<std::uint64_t()> random;
};

class AnthropicClient final : public agent_core::LlmClient {
public:
    // Throws std::runtime_error("the HTTP client's TLS backend failed to initialise") when the
    // HTTP client cannot be made.
    explicit AnthropicClient(std::string api_key, AnthropicSettings settings = {});

    // A copy that sends `model` in place of each request's model; an empty text changes nothing.
    AnthropicClient with_model(const std::string& model) const;
    // A copy with these time-outs for connecting and for the whole exchange, on a new HTTP client.
    AnthropicClient with_timeouts(std::chrono::nanoseconds connect, std::chrono::nanoseconds request) const;

    using agent_core::LlmClient::complete;
    agent_core::Result<agent_core::LlmResponse> complete(const agent_core::LlmRequest& request,
                                                         const agent_core::CancelToken& cancel) override;

    const std::string& endpoint() const { return settings_.endpoint; }
    const std::optional<std::string>& model() const { return model_; }
    std::chrono::nanoseconds request_timeout() const { return request_timeout_; }
    std::chrono::nanoseconds backoff_base() const { return backoff_base_; }
    std::chrono::nanoseconds backoff_cap() const { return backoff_cap_; }
    std::uint32_t max_retries() const { return max_retries_; }

private:
    std::string api_key_;
    AnthropicSettings settings_;
    std::optional<std::string> model_;
    std::chrono::nanoseconds request_timeout_ = std::chrono::seconds(180);
    std::chrono::nanoseconds backoff_base_ = std::chrono::seconds(1);
    std::chrono::nanoseconds backoff_cap_ = std::chrono::seconds(60);
    std::uint32_t max_retries_ = 3;
    std::shared_ptr<platform::HttpClient> client_;
};

// An HTTP client with that connect time-out and that time-out for the whole exchange, trusting
// `ca_file` instead of the system's authorities when given.
std::shared_ptr<platform::HttpClient> http_client(std::chrono::nanoseconds connect,
                                                  std::chrono::nanoseconds request,
                                                  const std::optional<std::string>& ca_file = std::nullopt);

// The wait a reply's first "retry-after" asks for, in seconds (a decimal number, fraction and
// exponent allowed); none when absent, not a finite non-negative number (an HTTP date, "inf",
// -1) or not plain visible ASCII. A number too large gives Delay::longest().
std::optional<Delay> retry_after(const platform::HttpHeaders& headers);

// The sentence for an unsuccessful status, with the trimmed detail when there is one, ending
// in ".", "!" or "?".
std::string describe_status(std::uint16_t status, std::optional<std::string_view> detail);

// "180 seconds", "1 second", "250 ms": whole seconds, else whole milliseconds.
std::string spoken(std::chrono::nanoseconds duration);

}  // namespace agent_llm_anthropic
