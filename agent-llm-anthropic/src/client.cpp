/*
 * Sends one model request over HTTP and repeats it while the failure looks temporary. complete()
 * builds and serialises the body once, then loops: judge() sorts each reply into an answer, a
 * final error or a Retry, and only a Retry leads to a wait and another send. The wait comes from
 * the server's retry-after header when that is readable, otherwise from a randomised exponential
 * backoff. Cancellation is checked before each send and after each wait.
 */
#include "agent-llm-anthropic/src/client.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <random>
#include <stdexcept>
#include <utility>
#include <variant>

#include "agent-llm-anthropic/src/body.h"
#include "platform/bounded_json.h"
#include "platform/json_reader.h"
#include "platform/linux/curl_http_client.h"
#include "platform/unicode.h"

namespace agent_llm_anthropic {

namespace {

using agent_core::AgentError;
using agent_core::LlmResponse;
using agent_core::Result;
using nlohmann::json;

// 2^64 as a double: the first number of seconds a Delay cannot hold.
constexpr double kTooManySeconds = 18446744073709551616.0;

AgentError llm_error(std::string sentence) {
    return AgentError(AgentError::LlmError, std::move(sentence));
}

std::chrono::milliseconds curl_milliseconds(std::chrono::nanoseconds duration) {
    // libcurl counts milliseconds and reads 0 as "no limit": anything shorter is one.
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration);
    // Rounding up keeps a limit from becoming shorter than asked: 1.5 ms gives 2 ms. Zero and
    // negative durations also end up as 1 ms.
    return std::max(ms, std::chrono::milliseconds(1));
}

std::uint64_t system_seeded_random() {
    // Each thread seeds its own generator on first use, so concurrent calls share no generator
    // state and need no lock.
    thread_local std::mt19937_64 generator([] {
        std::random_device device;
        std::seed_seq seed{device(), device(), device(), device()};
        return std::mt19937_64(seed);
    }());
    return generator();
}

bool is_retried_status(int status) {
    // The 5xx range includes 529. Other statuses, such as 400 or 401, end the call on the first
    // try.
    return status == 408 || status == 429 || (status >= 500 && status <= 599);
}

std::string_view status_sentence(int status) {
    switch (status) {
        case 400:
            return "Anthropic rejected the request";
        case 401:
            return "Anthropic rejected the API key";
        case 403:
            return "The API key isn't allowed to do this";
        case 404:
            return "Anthropic doesn't recognise the model or endpoint";
        case 408:
            return "Anthropic timed the request out";
        case 413:
            return "The request was too large for Anthropic";
        case 429:
            return "Anthropic is rate-limiting this key";
        case 529:
            return "Anthropic is overloaded right now";
        default:
            break;
    }
    // Reached by 5xx codes without a sentence of their own, such as 503; a code outside that
    // range, such as 302, gets the general sentence.
    if (status >= 500 && status <= 599) return "Anthropic had a server error";
    return "Anthropic answered with an error";
}

// How one attempt ended: an answer, a failure that ends the call, or one worth another try.
struct Retry {
    // Ends with closing punctuation, because complete() appends another sentence to it when it
    // gives up.
    std::string sentence;
    // Empty makes complete() compute a backoff itself.
    std::optional<Delay> wait;  // what the server asked for
};
using Attempt = std::variant<LlmResponse, AgentError, Retry>;

std::string timeout_sentence(std::chrono::nanoseconds request_timeout) {
    return "Anthropic didn't answer within " + spoken(request_timeout) +
           ". Check the connection and try again.";
}

// Absent members leave the response's defaults in place, and a body that is JSON but no object
// gives a default response. Only content that cannot be read turns a successful status into an
// error.
Attempt read_success(const json& body) {
    LlmResponse response;
    if (body.is_object()) {
        if (const auto content = body.find("content"); content != body.end()) {
            const auto status =
                platform::json::readValue(*content, response.content, agent_core::llm::read_content);
            if (!status) return llm_error("Anthropic's reply had unexpected content: " + status.text());
        }
        if (const auto stop = body.find("stop_reason"); stop != body.end() && stop->is_string())
            response.stop_reason = stop->get<std::string>();
        if (const auto usage = body.find("usage"); usage != body.end() && usage->is_object()) {
            using agent_core::llm::token_count;
            response.usage = {token_count(*usage, "input_tokens"), token_count(*usage, "output_tokens"),
                              token_count(*usage, "cache_read_input_tokens"),
                              token_count(*usage, "cache_creation_input_tokens")};
        } else if (usage != body.end() && !usage->is_null()) {
            // Read into a local first, so a usage value that fails halfway leaves the response's
            // own usage untouched and does not fail the answer.
            agent_core::Usage read;
            if (platform::json::readValue(*usage, read, agent_core::llm::read_usage)) response.usage = read;
        }
    }
    return response;
}

Attempt judge(platform::HttpReply reply, std::chrono::nanoseconds request_timeout) {
    using Kind = platform::HttpError::Kind;
    // Comes before the other checks so that a cancelled call is reported as cancelled even when
    // part of a reply had arrived.
    if (reply.error && reply.error->kind == Kind::Cancelled) return AgentError(AgentError::Cancelled);
    if (!reply.replied()) {
        const auto& error = *reply.error;
        // The only transport failure that is retried; a timeout or any other broken exchange ends
        // the call.
        if (error.kind == Kind::Connect)
            return Retry{
                "Couldn't connect to Anthropic (" + error.message + "). Check the internet connection.", {}};
        if (error.kind == Kind::Timeout) return llm_error(timeout_sentence(request_timeout));
        return llm_error("The request to Anthropic failed (" + error.message + ").");
    }
    const auto wait = retry_after(reply.headers);
    // A status arrived but the exchange then failed. This ends the call even for a status that
    // would otherwise be retried, such as 503.
    if (reply.error) {
        if (reply.error->kind == Kind::Timeout) return llm_error(timeout_sentence(request_timeout));
        return llm_error("Anthropic's reply was cut off (" + reply.error->message + ").");
    }
    json body;
    // Parsed before the status is looked at because both outcomes use it: an unreadable body fails
    // a 2xx reply, but merely costs an error reply its detail text.
    const platform::json::Status read = platform::parseOutsideJson(reply.body, body);
    const bool is_json = read.ok();
    if (reply.status >= 200 && reply.status <= 299) {
        if (platform::beyondOutsideLimits(read))
            return llm_error("Anthropic's reply wasn't readable (HTTP " + std::to_string(reply.status) +
                             ", " + std::to_string(reply.body.size()) + " bytes of JSON: " + read.text() +
                             ").");
        if (!is_json)
            return llm_error("Anthropic's reply wasn't readable (HTTP " + std::to_string(reply.status) +
                             ", " + std::to_string(reply.body.size()) + " bytes that aren't JSON).");
        return read_success(body);
    }
    std::optional<std::string> detail;
    if (is_json) {
        const auto pointer = json::json_pointer("/error/message");
        // The contains() test comes first because at() throws when the path is missing.
        if (body.contains(pointer) && body.at(pointer).is_string())
            detail = body.at(pointer).get<std::string>();
    }
    const std::string sentence = describe_status(static_cast<std::uint16_t>(reply.status), detail);
    if (is_retried_status(reply.status)) return Retry{sentence, wait};
    return llm_error(sentence);
}

}  // namespace

Delay Delay::from(std::chrono::nanoseconds duration) {
    // Zero and negative durations become a zero delay, which keeps the unsigned casts below in
    // range. 1.5 s becomes 1 second and 500,000,000 nanos.
    if (duration.count() <= 0) return {};
    return {static_cast<std::uint64_t>(duration.count() / 1'000'000'000),
            static_cast<std::uint32_t>(duration.count() % 1'000'000'000)};
}

std::chrono::nanoseconds Delay::to_nanoseconds() const {
    constexpr auto most = std::chrono::nanoseconds::max().count();
    // Saturates instead of overflowing: the signed 64-bit nanosecond count holds 9,223,372,036
    // whole seconds, and the multiplication below relies on this limit.
    if (seconds > static_cast<std::uint64_t>(most / 1'000'000'000)) return std::chrono::nanoseconds::max();
    const auto whole = static_cast<std::int64_t>(seconds) * 1'000'000'000;
    // Matters only at exactly that limit, where 854,775,807 nanos still fit. Subtracting on the
    // right avoids an overflowing sum.
    if (whole > most - nanos) return std::chrono::nanoseconds::max();
    return std::chrono::nanoseconds(whole + nanos);
}

std::shared_ptr<platform::HttpClient> http_client(std::chrono::nanoseconds connect,
                                                  std::chrono::nanoseconds request,
                                                  const std::optional<std::string>& ca_file) {
    platform::HttpClientOptions options;
    options.connectTimeout = curl_milliseconds(connect);
    options.totalTimeout = curl_milliseconds(request);
    options.caFile = ca_file;
    return std::make_shared<platform::CurlHttpClient>(std::move(options));
}

AnthropicClient::AnthropicClient(std::string api_key, AnthropicSettings settings)
    : api_key_(std::move(api_key)), settings_(std::move(settings)) {
    // Fills in a wait when the settings bring none. complete() takes a true result to mean
    // cancelled, so a replacement has to keep that meaning.
    if (!settings_.sleep)
        settings_.sleep = [](std::chrono::nanoseconds delay, const agent_core::CancelToken& cancel) {
            return cancel.wait_for(delay);
        };
    if (!settings_.random) settings_.random = system_seeded_random;
    // Reads the member settings_, since the parameter has already been moved from.
    client_ = http_client(std::chrono::seconds(10), request_timeout_, settings_.ca_file);
}

AnthropicClient AnthropicClient::with_model(const std::string& model) const {
    AnthropicClient copy = *this;
    // An empty name keeps the model choice this client already had. The HTTP client is carried
    // over unchanged.
    if (!model.empty()) copy.model_ = model;
    return copy;
}

AnthropicClient AnthropicClient::with_timeouts(std::chrono::nanoseconds connect,
                                               std::chrono::nanoseconds request) const {
    AnthropicClient copy = *this;
    // Changes together with the HTTP client: the client enforces the limit, while this field
    // supplies the duration quoted in the timeout message.
    copy.request_timeout_ = request;
    copy.client_ = http_client(connect, request, settings_.ca_file);
    return copy;
}

Result<LlmResponse> AnthropicClient::complete(const agent_core::LlmRequest& request,
                                              const agent_core::CancelToken& cancel) {
    auto body = build_body(request);
    if (!body) return body.error();
    // Overrides the model named in the request, and does so before the body is serialised.
    if (model_) (*body)["model"] = *model_;

    platform::HttpRequest http;
    http.method = "POST";
    http.url = settings_.endpoint;
    http.headers = {{"x-api-key", api_key_},
                    {"anthropic-version", std::string(kApiVersion)},
                    {"content-type", "application/json"}};
    if (request.beta) http.headers.emplace_back("anthropic-beta", *request.beta);
    try {
        // dump() throws on text that is not valid UTF-8, which becomes an ordinary error here.
        // Serialising ahead of the loop makes each try send the same bytes.
        http.body = body->dump();
    } catch (const json::exception& error) {
        return llm_error(error.what());
    }

    for (std::uint32_t attempt = 0;; ++attempt) {
        if (cancel.cancelled()) return AgentError(AgentError::Cancelled);
        Attempt outcome = judge(client_->send(http, cancel), request_timeout_);
        if (auto* response = std::get_if<LlmResponse>(&outcome)) return std::move(*response);
        if (auto* error = std::get_if<AgentError>(&outcome)) return std::move(*error);
        auto& retry = std::get<Retry>(outcome);

        // attempt counts from 0, so a limit of 2 retries allows 3 sends. Testing before the delay
        // is worked out means the last failure returns without waiting.
        if (attempt >= max_retries_)
            return llm_error(retry.sentence + " Gave up after " + std::to_string(attempt + 1) + " tries.");
        Delay delay;
        if (retry.wait) {
            delay = *retry.wait;
        } else {
            // The shift keeps 53 random bits, as many as a double holds exactly, so the fraction
            // lies in [0, 1) and the factor in [0.5, 1). With a base of 1 s, attempt 2 gives 1 × 4
            // × factor: from 2 s to just under 4 s.
            const double factor =
                0.5 + 0.5 * (static_cast<double>(settings_.random() >> 11) / 9007199254740992.0 /* 2^53 */);
            const double backoff =
                std::chrono::duration<double>(backoff_base_).count() * std::exp2(attempt) * factor;
            // The cap is applied while the value is still a double, because the doubling could
            // outgrow the nanosecond count before the conversion.
            const double cap = std::chrono::duration<double>(backoff_cap_).count();
            delay = Delay::from(std::chrono::round<std::chrono::nanoseconds>(
                std::chrono::duration<double>(std::min(backoff, cap))));
        }
        // A computed backoff is already capped, so this catches a long wait named by the server.
        // It ends the call rather than shortening the wait and asking again too early.
        if (delay > Delay::from(backoff_cap_))
            return llm_error(retry.sentence + " Anthropic asked to wait " + std::to_string(delay.seconds) +
                             " seconds, which is longer than a task should sit blocked; try again later.");
        // The token is tested as well, for a cancel that comes just as the wait runs out.
        if (settings_.sleep(delay.to_nanoseconds(), cancel) || cancel.cancelled())
            return AgentError(AgentError::Cancelled);
    }
}

// Accepts only a plain number of seconds, fractions included. An HTTP date or any other text gives
// nothing, and the caller falls back to its own backoff.
std::optional<Delay> retry_after(const platform::HttpHeaders& headers) {
    const auto value = platform::headerValue(headers, "retry-after");
    if (!value) return std::nullopt;
    if (!std::all_of(value->begin(), value->end(),
                     [](char c) { return c == '\t' || (c >= 0x20 && c <= 0x7E); }))
        return std::nullopt;
    std::string_view text(*value);
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos) return std::nullopt;
    text = text.substr(first, text.find_last_not_of(" \t") - first + 1);
    std::string_view digits = text;
    if (digits.starts_with('+')) digits.remove_prefix(1);  // from_chars takes only a minus sign
    double seconds = 0;
    const auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), seconds);
    // The number must use up the whole text, so "30s" is rejected. An out-of-range number such as
    // "1e-400" passes, because from_chars still moves past all of it.
    if (end != digits.data() + digits.size()) return std::nullopt;
    if (error == std::errc::result_out_of_range) {
        // Too small to tell from zero, or too large for a double (which reads as infinite).
        const bool tiny =
            digits.find("e-") != std::string_view::npos || digits.find("E-") != std::string_view::npos;
        // "1e400" is ignored like an unreadable header, while "1e-400" counts as no wait.
        if (!tiny) return std::nullopt;
        seconds = 0;
    } else if (error != std::errc()) {
        return std::nullopt;
    }
    // from_chars also reads "inf" and "nan", and "+-5" arrives here as -5; none of them is a
    // usable wait.
    if (!std::isfinite(seconds) || seconds < 0) return std::nullopt;
    // Must precede the cast below, since converting a double of 2^64 or more to a 64-bit integer
    // is undefined.
    if (seconds >= kTooManySeconds) return Delay::longest();
    Delay delay;
    const double whole = std::floor(seconds);
    delay.seconds = static_cast<std::uint64_t>(whole);
    auto nanos = static_cast<std::uint64_t>(std::llround((seconds - whole) * 1e9));
    // Rounding can fill a whole second: 1.9999999999 leaves a fraction that rounds to
    // 1,000,000,000 nanos, which is carried to give 2 seconds and 0 nanos. The inner test keeps
    // that carry from wrapping the seconds to 0.
    if (nanos >= 1'000'000'000) {
        if (delay.seconds == Delay::longest().seconds) return Delay::longest();
        ++delay.seconds;
        nanos -= 1'000'000'000;
    }
    delay.nanos = static_cast<std::uint32_t>(nanos);
    return delay;
}

std::string describe_status(std::uint16_t status, std::optional<std::string_view> detail) {
    std::string text(status_sentence(status));
    // A detail of nothing but white space counts as none, so no dangling colon appears.
    const std::string_view trimmed = detail ? platform::trimWhiteSpace(*detail) : std::string_view();
    text += " (HTTP " + std::to_string(status) + ")";
    if (!trimmed.empty()) {
        text += ": ";
        text += trimmed;
    }
    // A detail often ends its own sentence, and a second full stop is then left out. Status 429
    // without detail reads "Anthropic is rate-limiting this key (HTTP 429)."
    if (!text.ends_with('.') && !text.ends_with('!') && !text.ends_with('?')) text += '.';
    return text;
}

std::string spoken(std::chrono::nanoseconds duration) {
    // Fractions are cut off, not rounded: 1.9 s reads "1 second". Below one second the text
    // switches to milliseconds, so 250 ms does not read as "0 seconds".
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(duration).count();
    if (seconds == 0)
        return std::to_string(std::chrono::duration_cast<std::chrono::milliseconds>(duration).count()) +
               " ms";
    return std::to_string(seconds) + (seconds == 1 ? " second" : " seconds");
}

}  // namespace agent_llm_anthropic
