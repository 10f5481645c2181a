// The Anthropic Messages call against a scripted HTTP server on 127.0.0.1: what is sent, every
// sentence and retry decision, back-off waits (taken by the test, except in one smoke test),
// cancellation, and the refusals that keep a bad key or an endless reply out.

#include "agent-llm-anthropic/src/client.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent-llm-anthropic/src/body.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace {

using agent_core::AgentError;
using agent_core::CancelToken;
using agent_core::ContentBlock;
using agent_core::LlmRequest;
using agent_core::LlmResponse;
using agent_core::Message;
using agent_llm_anthropic::AnthropicClient;
using agent_llm_anthropic::AnthropicSettings;
using agent_llm_anthropic::Delay;
using nlohmann::json;
using namespace std::chrono_literals;

json headers(std::initializer_list<std::pair<std::string, std::string>> pairs) {
    json list = json::array();
    for (const auto& [name, value] : pairs) list.push_back(json::array({name, value}));
    return list;
}

json answer(int status, std::string body, json extra_headers = json::array()) {
    return {{"status", status}, {"body", std::move(body)}, {"headers", std::move(extra_headers)}};
}

const std::string kHello =
    R"({"id":"msg_1","type":"message","content":[{"type":"text","text":"hello"}],"stop_reason":"end_turn","usage":{"input_tokens":12,"output_tokens":3},"extra":{"ignored":true}})";

LlmRequest request() {
    LlmRequest r;
    r.model = "claude-opus-4-8";
    r.system = "You operate this computer.";
    r.max_tokens = 4096;
    r.cache = true;
    r.beta = "computer-use-2025-11-24";
    r.messages = {Message::user({ContentBlock::text("Open the notes.")})};
    return r;
}

class AnthropicClientTest : public ::testing::Test {
protected:
    // The waits the client asked for, in seconds; the test never really waits.
    std::shared_ptr<std::vector<double>> sleeps = std::make_shared<std::vector<double>>();

    AnthropicSettings settings(std::uint64_t random = 0, std::string endpoint = {}) {
        AnthropicSettings s;
        s.endpoint = endpoint.empty() ? server.url("/v1/messages") : endpoint;
        s.sleep = [record = sleeps](std::chrono::nanoseconds delay, const CancelToken& cancel) {
            record->push_back(std::chrono::duration<double>(delay).count());
            return cancel.cancelled();
        };
        s.random = [random] { return random; };
        return s;
    }

    test_support::TempDir dir;
    test_support::FakeHttpServer server{dir.path()};
};

TEST_F(AnthropicClientTest, SendsTheBuiltBodyWithTheHeadersInOrder) {
    server.script({answer(200, kHello)});
    AnthropicClient client("sk-test", settings());
    LlmRequest with_beta = request();
    ASSERT_TRUE(client.complete(with_beta).ok());
    LlmRequest empty_beta = request();
    empty_beta.beta = "";
    ASSERT_TRUE(client.complete(empty_beta).ok());
    LlmRequest no_beta = request();
    no_beta.beta.reset();
    ASSERT_TRUE(client.with_model("claude-other").complete(no_beta).ok());

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 3u);
    const auto ours = [](const test_support::RecordedRequest& r) {
        std::vector<std::string> out;
        for (const auto& [name, value] : r.headers)
            if (name == "x-api-key" || name.starts_with("anthropic-") || name == "content-type")
                out.push_back(name + "=" + value);
        return out;
    };
    EXPECT_THAT(ours(seen[0]), ::testing::ElementsAre("x-api-key=sk-test", "anthropic-version=2023-06-01",
                                                      "content-type=application/json",
                                                      "anthropic-beta=computer-use-2025-11-24"));
    EXPECT_THAT(ours(seen[1]), ::testing::ElementsAre("x-api-key=sk-test", "anthropic-version=2023-06-01",
                                                      "content-type=application/json", "anthropic-beta="));
    EXPECT_THAT(ours(seen[2]), ::testing::ElementsAre("x-api-key=sk-test", "anthropic-version=2023-06-01",
                                                      "content-type=application/json"));
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/messages");
    EXPECT_EQ(seen[0].body, agent_llm_anthropic::build_body(with_beta)->dump());
    EXPECT_EQ(json::parse(seen[1].body)["model"], "claude-opus-4-8");
    EXPECT_EQ(json::parse(seen[2].body)["model"], "claude-other");
    // One client keeps its connection for the next call.
    EXPECT_EQ(seen[0].connection, seen[1].connection);

    EXPECT_EQ(client.with_model("").model(), std::nullopt);
}

TEST_F(AnthropicClientTest, ReadsTheReplyAndIgnoresTheRest) {
    const struct {
        const char* name;
        std::string body;
        LlmResponse expected;
    } cases[] = {
        {"text, stop reason, two counters", kHello,
         LlmResponse{{ContentBlock::text("hello")}, "end_turn", agent_core::Usage{12, 3, 0, 0}}},
        {"no stop reason, no usage", R"({"content":[{"type":"thinking","thinking":"x"}]})",
         LlmResponse{{ContentBlock{ContentBlock::Unknown{}}}, "", {}}},
        {"a JSON array", "[1,2]", LlmResponse{}},
        {"usage that cannot be read", R"({"stop_reason":7,"usage":{"input_tokens":-1}})", LlmResponse{}},
        {"counts as floats, beyond 64 bits and negative, each on its own",
         R"({"usage":{"input_tokens":12.7,"output_tokens":123456789012345678901234,)"
         R"("cache_read_input_tokens":-4.5,"cache_creation_input_tokens":1e30}})",
         LlmResponse{{}, "", agent_core::Usage{12, 18446744073709551615u, 0, 18446744073709551615u}}},
        {"tool use",
         R"({"content":[{"type":"tool_use","id":"t1","name":"computer","input":{"action":"screenshot"}}],"stop_reason":"tool_use","usage":null})",
         LlmResponse{{ContentBlock::tool_use("t1", "computer", {{"action", "screenshot"}})}, "tool_use", {}}},
    };
    AnthropicClient client("k", settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script({answer(200, c.body)});
        const auto result = client.complete(request());
        ASSERT_TRUE(result.ok()) << result.error();
        EXPECT_EQ(*result, c.expected);
    }
    EXPECT_TRUE(sleeps->empty());
}

// Every outcome of a call as the server scripts it: the sentence (empty: a response), the
// attempts the server saw and the waits the client took.
TEST_F(AnthropicClientTest, EverySentenceAndRetryDecision) {
    const json html = answer(500, "<html>oops</html>");
    const json ok = answer(200, kHello);
    const json limited = answer(429, R"({"error":{"message":"slow down"}})");
    const auto limited_after = [](const std::string& wait) {
        return answer(429, "{}", headers({{"retry-after", wait}}));
    };
    const std::string rate = "Anthropic is rate-limiting this key (HTTP 429)";
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string too_long = ", which is longer than a task should sit blocked; try again later.";
    const struct {
        const char* name;
        std::vector<json> steps;
        std::string sentence;
        std::size_t attempts;
        std::vector<double> waits;
    } cases[] = {
        {"401 with a detail",
         {answer(401, R"({"error":{"message":" invalid x-api-key "}})")},
         "Anthropic rejected the API key (HTTP 401): invalid x-api-key.",
         1,
         {}},
        {"detail ending in a question mark",
         {answer(403, R"({"error":{"message":"why?"}})")},
         "The API key isn't allowed to do this (HTTP 403): why?",
         1,
         {}},
        {"400 with a blank detail",
         {answer(400, R"({"error":{"message":"   "}})")},
         "Anthropic rejected the request (HTTP 400).",
         1,
         {}},
        {"detail that is not a string",
         {answer(404, R"({"error":{"message":5}})")},
         "Anthropic doesn't recognise the model or endpoint (HTTP 404).",
         1,
         {}},
        {"a redirect is not followed",
         {answer(302, "", headers({{"location", "http://127.0.0.1:1/"}}))},
         "Anthropic answered with an error (HTTP 302).",
         1,
         {}},
        {"413", {answer(413, "{}")}, "The request was too large for Anthropic (HTTP 413).", 1, {}},
        {"500 HTML, then 200", {html, ok}, "", 2, {0.5}},
        {"503, then 200", {answer(503, "{}"), ok}, "", 2, {0.5}},
        {"408 and 529 are retried", {answer(408, ""), answer(529, ""), ok}, "", 3, {0.5, 1.0}},
        {"429 four times", {limited}, rate + ": slow down. Gave up after 4 tries.", 4, {0.5, 1.0, 2.0}},
        {"retry-after 60", {limited_after("60"), ok}, "", 2, {60.0}},
        {"retry-after 0.25", {limited_after(" 0.25 "), ok}, "", 2, {0.25}},
        {"retry-after 60.5",
         {limited_after("60.5")},
         rate + ". Anthropic asked to wait 60 seconds" + too_long,
         1,
         {}},
        {"retry-after 61",
         {limited_after("61")},
         rate + ". Anthropic asked to wait 61 seconds" + too_long,
         1,
         {}},
        {"retry-after 1e30",
         {limited_after("1e30")},
         rate + ". Anthropic asked to wait 18446744073709551615 seconds" + too_long,
         1,
         {}},
        {"retry-after -1", {limited_after("-1"), ok}, "", 2, {0.5}},
        {"retry-after inf", {limited_after("inf"), ok}, "", 2, {0.5}},
        {"retry-after a word", {limited_after("soon"), ok}, "", 2, {0.5}},
        {"retry-after an HTTP date", {limited_after("Wed, 21 Oct 2015 07:28:00 GMT"), ok}, "", 2, {0.5}},
        {"200 with an empty body",
         {answer(200, "")},
         "Anthropic's reply wasn't readable (HTTP 200, 0 bytes that aren't JSON).",
         1,
         {}},
        {"200 that is not JSON",
         {answer(201, "hello")},
         "Anthropic's reply wasn't readable (HTTP 201, 5 bytes that aren't JSON).",
         1,
         {}},
        {"200 nested 100,000 deep",
         {answer(200, deep)},
         "Anthropic's reply wasn't readable (HTTP 200, 200000 bytes of JSON: recursion limit exceeded at "
         "line 1 column 128).",
         1,
         {}},
        {"400 whose error nests 100,000 deep",
         {answer(400, R"({"error":)" + deep + "}")},
         "Anthropic rejected the request (HTTP 400).",
         1,
         {}},
        {"content that is not a list",
         {answer(200, R"({"content":{"type":"text"}})")},
         "Anthropic's reply had unexpected content: invalid type: map, expected a sequence",
         1,
         {}},
    };
    AnthropicClient client("k", settings());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sleeps->clear();
        const auto before = server.requests().size();
        server.script(c.steps);
        const auto result = client.complete(request());
        if (c.sentence.empty()) {
            ASSERT_TRUE(result.ok()) << result.error();
            EXPECT_EQ(result->content, std::vector{ContentBlock::text("hello")});
        } else {
            ASSERT_FALSE(result.ok());
            EXPECT_EQ(result.error(), AgentError(AgentError::LlmError, c.sentence));
        }
        EXPECT_EQ(server.requests().size() - before, c.attempts);
        EXPECT_EQ(*sleeps, c.waits);
    }
}

TEST_F(AnthropicClientTest, BackOffGrowsWithTheJitterItIsGiven) {
    server.script({answer(500, "{}")});
    // u = 0.5: the factor is 0.75 of 1 s, 2 s and 4 s.
    AnthropicClient client("k", settings(std::uint64_t{1} << 63));
    const auto result = client.complete(request());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(), "Anthropic had a server error (HTTP 500). Gave up after 4 tries.");
    EXPECT_EQ(*sleeps, (std::vector<double>{0.75, 1.5, 3.0}));

    // The largest random value brings every wait up to the next power of two (the factor rounds
    // to 1 in double arithmetic) and never past it.
    sleeps->clear();
    server.script({answer(500, "{}")});
    ASSERT_FALSE(AnthropicClient("k", settings(~std::uint64_t{0})).complete(request()).ok());
    ASSERT_EQ(sleeps->size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_LE((*sleeps)[i], double(1 << i));
        EXPECT_GT((*sleeps)[i], 0.99 * double(1 << i));
    }
}

TEST_F(AnthropicClientTest, AClosedPortIsRetriedThenGivenUp) {
    AnthropicClient client(
        "k", settings(0, "http://127.0.0.1:" + std::to_string(test_support::closedLoopbackPort()) +
                             "/v1/messages"));
    const auto result = client.complete(request());
    ASSERT_FALSE(result.ok());
    EXPECT_THAT(
        result.error().text(),
        ::testing::MatchesRegex("Couldn't connect to Anthropic \\(.+\\)\\. Check the internet connection\\. "
                                "Gave up after 4 tries\\."));
    EXPECT_EQ(*sleeps, (std::vector<double>{0.5, 1.0, 2.0}));
}

TEST_F(AnthropicClientTest, ASilentServerTimesOutOnceWithTheTimeOutInWords) {
    server.script({{{"silent", true}}});
    const auto client = AnthropicClient("k", settings()).with_timeouts(10s, 1s);
    EXPECT_EQ(client.request_timeout(), 1s);
    const auto result = client.with_model("x").complete(request());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "Anthropic didn't answer within 1 second. Check the connection and try again.");
    EXPECT_EQ(server.requests().size(), 1u);

    // A body that stalls after the head is the same time-out.
    server.script({{{"body", "{}"}, {"body_delay", 10}}});
    const auto stalled = AnthropicClient("k", settings()).with_timeouts(10s, 1500ms).complete(request());
    ASSERT_FALSE(stalled.ok());
    EXPECT_EQ(stalled.error().text(),
              "Anthropic didn't answer within 1 second. Check the connection and try again.");
}

TEST_F(AnthropicClientTest, ABrokenOrEndlessReplyIsCutOff) {
    AnthropicClient client("k", settings());
    server.script({{{"status", 500}, {"body", std::string(100, 'x')}, {"cut_after", 10}}});
    const auto broken = client.complete(request());
    ASSERT_FALSE(broken.ok());
    EXPECT_THAT(broken.error().text(), ::testing::MatchesRegex("Anthropic's reply was cut off \\(.+\\)\\."));

    server.script({{{"body_size", (16 << 20) + 1}}});
    const auto endless = client.complete(request());
    ASSERT_FALSE(endless.ok());
    EXPECT_EQ(endless.error().text(),
              "Anthropic's reply was cut off (the reply is longer than 16777216 bytes).");
    EXPECT_EQ(server.requests().size(), 2u);
    EXPECT_TRUE(sleeps->empty());
}

TEST_F(AnthropicClientTest, AKeyOrBetaWithALineBreakNeverReachesTheServer) {
    const std::string key = "sk-ant-secret\r\nx-injected: 1";
    const auto result = AnthropicClient(key, settings()).complete(request());
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "The request to Anthropic failed (the value of header x-api-key holds a line break or NUL).");
    EXPECT_EQ(result.error().text().find("sk-ant-secret"), std::string::npos);

    LlmRequest bad_beta = request();
    bad_beta.beta = std::string("beta\0x", 6);
    EXPECT_EQ(
        AnthropicClient("k", settings()).complete(bad_beta).error().text(),
        "The request to Anthropic failed (the value of header anthropic-beta holds a line break or NUL).");
    EXPECT_TRUE(server.requests().empty());
    EXPECT_TRUE(sleeps->empty());
}

TEST_F(AnthropicClientTest, TooManyCacheMarksSendNothing) {
    LlmRequest marked = request();
    marked.cache = false;
    for (int i = 0; i < 5; ++i)
        marked.tools.push_back({{"name", "t"}, {"cache_control", {{"type", "ephemeral"}}}});
    const auto result = AnthropicClient("k", settings()).complete(marked);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "internal error: the request carries 5 cache breakpoints; the API allows 4");
    EXPECT_TRUE(server.requests().empty());
}

TEST_F(AnthropicClientTest, CancellingDuringATransferEndsTheCallAtOnce) {
    server.script({{{"silent", true}}});
    AnthropicClient client("k", settings());
    CancelToken cancel;
    std::thread canceller([&] {
        EXPECT_TRUE(server.waitForRequests(1));
        cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = client.complete(request(), cancel);
    canceller.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), AgentError::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 60s);  // far below the 180 s time-out
    EXPECT_EQ(server.requests().size(), 1u);
    EXPECT_TRUE(sleeps->empty());
}

TEST_F(AnthropicClientTest, CancellingDuringABackOffMakesNoFurtherAttempt) {
    server.script({answer(503, "{}", headers({{"retry-after", "30"}})), answer(200, kHello)});
    CancelToken cancel;
    std::atomic<bool> waiting{false};
    AnthropicSettings s = settings();
    s.sleep = [&](std::chrono::nanoseconds delay, const CancelToken& token) {
        waiting = true;
        return token.wait_for(delay);  // the real wait, 30 s
    };
    std::thread canceller([&] {
        while (!waiting) std::this_thread::sleep_for(1ms);
        cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = AnthropicClient("k", s).complete(request(), cancel);
    canceller.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().kind(), AgentError::Cancelled);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 29s);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(AnthropicClientTest, RealBackOffSmoke) {
    server.script({answer(503, "{}"), answer(200, kHello)});
    AnthropicSettings s;
    s.endpoint = server.url("/v1/messages");  // the real wait and jitter
    const auto started = std::chrono::steady_clock::now();
    const auto result = AnthropicClient("k", s).complete(request());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_GE(std::chrono::steady_clock::now() - started, 500ms);
    EXPECT_EQ(server.requests().size(), 2u);
}

TEST(AnthropicClientTls, TalksToATrustedServer) {
    test_support::TempDir dir;
    const auto certificates = test_support::makeTestCertificates(dir.path());
    test_support::FakeHttpServer server(
        dir.path(),
        test_support::FakeHttpServer::Tls{certificates.serverCertificate, certificates.serverKey});
    server.script({answer(200, kHello)});
    AnthropicSettings s;
    s.endpoint = server.url("/v1/messages");
    s.ca_file = certificates.caCertificate.string();
    const auto result = AnthropicClient("k", s).complete(request());
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(result->stop_reason, "end_turn");

    // The same server under an authority the client does not trust: a final failure.
    s.ca_file = certificates.otherCaCertificate.string();
    const auto refused = AnthropicClient("k", s).complete(request());
    ASSERT_FALSE(refused.ok());
    EXPECT_THAT(refused.error().text(), ::testing::StartsWith("The request to Anthropic failed ("));
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(AnthropicWords, RetryAfter) {
    const auto wait = [](const std::string& value) {
        return agent_llm_anthropic::retry_after({{"Retry-After", value}});
    };
    EXPECT_EQ(agent_llm_anthropic::retry_after({}), std::nullopt);
    EXPECT_EQ(wait("60"), (Delay{60, 0}));
    EXPECT_EQ(wait("\t+1.5e1 "), (Delay{15, 0}));
    EXPECT_EQ(wait("0.000000001"), (Delay{0, 1}));
    EXPECT_EQ(wait("-0"), (Delay{0, 0}));
    EXPECT_EQ(wait("1e-400"), (Delay{0, 0}));
    EXPECT_EQ(wait("18446744073709551616"), Delay::longest());
    EXPECT_EQ(wait("1e400"), std::nullopt);
    for (const char* none : {"-1", "inf", "NaN", "soon", "", "  ", "1 2", "0x10", "6\xC2\xA0"})
        EXPECT_EQ(wait(none), std::nullopt) << none;
    // Only the first header counts.
    EXPECT_EQ(agent_llm_anthropic::retry_after({{"retry-after", "x"}, {"retry-after", "5"}}), std::nullopt);
}

TEST(AnthropicWords, StatusSentencesAndDurations) {
    using agent_llm_anthropic::describe_status;
    EXPECT_EQ(describe_status(429, std::nullopt), "Anthropic is rate-limiting this key (HTTP 429).");
    EXPECT_EQ(describe_status(529, "busy!"), "Anthropic is overloaded right now (HTTP 529): busy!");
    EXPECT_EQ(describe_status(502, "\u00A0gateway\n"), "Anthropic had a server error (HTTP 502): gateway.");
    EXPECT_EQ(describe_status(418, ""), "Anthropic answered with an error (HTTP 418).");
    EXPECT_EQ(describe_status(408, "late."), "Anthropic timed the request out (HTTP 408): late.");

    using agent_llm_anthropic::spoken;
    EXPECT_EQ(spoken(180s), "180 seconds");
    EXPECT_EQ(spoken(1s), "1 second");
    EXPECT_EQ(spoken(1999ms), "1 second");
    EXPECT_EQ(spoken(250ms), "250 ms");
    EXPECT_EQ(spoken(0ns), "0 ms");
}

}  // namespace
