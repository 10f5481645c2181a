// One chat-completions call against a scripted HTTP server on 127.0.0.1 (Python, standard
// library): what goes out (address, headers, body) and every way the answer can fail.

#include <gtest/gtest.h>

#include "agent-llm-openai/src/chat.h"
#include "agent-llm-openai/src/client.h"

#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"

#include <chrono>
#include <thread>

namespace {

using agent_core::AgentError;
using agent_core::CancelToken;
using agent_core::ContentBlock;
using agent_core::LlmRequest;
using agent_core::Message;
using agent_llm_openai::OpenAiCompatClient;
using agent_llm_openai::ProviderPreset;
using json = nlohmann::json;
using test_support::FakeHttpServer;
using test_support::TempDir;
using namespace std::chrono_literals;

// Each test gets its own folder, server and base URL, so scripted steps and recorded requests do
// not leak from one test into another. A test scripts the server, makes a call through client(),
// then checks the result and what the server recorded.
class ChatCompletions : public ::testing::Test {
protected:
    // A client built from a preset like the loopback ones, pointing at the test's server.
    OpenAiCompatClient client(std::optional<std::string> key = std::nullopt) {
        // The preset names a different model from the one passed next to it, so the body check
        // also shows that the passed one is sent. Without a key, no Authorization header is
        // expected.
        const ProviderPreset preset{"ollama", baseUrl_, "llama3.2-vision", "", false};
        auto built = OpenAiCompatClient::from_provider(preset, "served-model", std::move(key));
        EXPECT_TRUE(built.ok());
        return std::move(built).value();
    }
    // Builds an equal request on every call, which lets a test send one and compute the expected
    // body from another. Its model name must not reach the wire.
    static LlmRequest request() {
        LlmRequest request;
        request.model = "not-this-one";
        request.system = "sys";
        request.max_tokens = 512;
        request.messages = {Message::user({ContentBlock::text("hello")})};
        return request;
    }
    // Gives a success a text of its own, so that a call which should have failed shows up as a
    // readable mismatch and error() is not asked of a successful result.
    std::string errorOf(const agent_core::Result<agent_core::LlmResponse>& result) {
        return result.ok() ? "(succeeded)" : result.error().to_string();
    }
    void answer(int status, const std::string& body) {
        server_.script({json{{"status", status}, {"body", body}}});
    }

    // The order of these members matters: the server is built from the folder and the URL from the
    // server. Destruction runs backwards, so the server goes before its folder.
    TempDir folder_;
    FakeHttpServer server_{folder_.path()};
    std::string baseUrl_ = server_.url("/v1");
};

// Follows one call in both directions, then repeats it with a client that has no key to show that
// the header is left out entirely, not sent empty.
TEST_F(ChatCompletions, OnePostWithTheBodyTheBearerKeyAndTheAnswerRead) {
    answer(
        200,
        R"({"choices":[{"message":{"content":"hi","tool_calls":[{"id":"c","function":{"name":"computer","arguments":"{}"}}]}}],"usage":{"prompt_tokens":5,"completion_tokens":2}})");
    auto withKey = client("local-secret");
    const auto result = withKey.complete(request());
    ASSERT_TRUE(result.ok()) << errorOf(result);
    EXPECT_EQ(result->content,
              (std::vector<ContentBlock>{ContentBlock::text("hi"),
                                         ContentBlock::tool_use("c", "computer", json::object())}));
    EXPECT_EQ(result->stop_reason, "tool_use");
    EXPECT_EQ(result->usage, (agent_core::Usage{5, 2, 0, 0}));

    const auto requests = server_.requests();
    // Fatal, because the lines below index the first request. The exact count also shows that one
    // call made one POST.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0].method, "POST");
    EXPECT_EQ(requests[0].path, "/v1/chat/completions");
    EXPECT_EQ(requests[0].header("Authorization"), "Bearer local-secret");
    EXPECT_EQ(requests[0].header("content-type"), "application/json");
    EXPECT_EQ(requests[0].body, agent_llm_openai::request_body("served-model", request()).dump());

    auto withoutKey = client();
    ASSERT_TRUE(withoutKey.complete(request()).ok());
    // Makes sure the second request is recorded before it is indexed.
    ASSERT_TRUE(server_.waitForRequests(2));
    EXPECT_FALSE(server_.requests()[1].header("Authorization"));
}

// The body is parsed before the status is judged: a 500 holding plain text reports a decoding
// error, not its status. With readable JSON, the error member is written back as compact JSON, so
// a string keeps its quotes and an object comes out with code before message. A missing member
// leaves nothing after the colon.
TEST_F(ChatCompletions, EveryFailureHasItsOwnTextAndNothingIsRetried) {
    struct Case {
        const char* name;
        json step;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"401 without an error member",
         {{"status", 401}, {"body", R"({"detail":"no"})"}},
         "llm error: 401 Unauthorized: "},
        {"404 with a string error",
         {{"status", 404}, {"body", R"({"error":"model \"x\" not found"})"}},
         R"(llm error: 404 Not Found: "model \"x\" not found")"},
        {"an unknown status",
         {{"status", 599}, {"body", R"({"error":{"message":"m","code":1}})"}},
         R"(llm error: 599 <unknown status code>: {"code":1,"message":"m"})"},
        {"500 that is not JSON",
         {{"status", 500}, {"body", "Internal error"}},
         "llm error: error decoding response body: expected value at line 1 column 1"},
        {"200 that is not JSON",
         {{"status", 200}, {"body", ""}},
         "llm error: error decoding response body: EOF while parsing a value at line 1 column 0"},
        {"no choices",
         {{"status", 200}, {"body", R"({"choices":[]})"}},
         "llm error: local model returned no choices"},
        {"choices not an array",
         {{"status", 200}, {"body", R"({"choices":{}})"}},
         "llm error: local model returned no choices"},
    };
    auto chat = client("local-secret");
    // The server's record keeps growing over the loop, so the count must rise by exactly one per
    // case; a second attempt would push it higher.
    std::size_t sent = 0;
    for (const auto& c : cases) {
        server_.script({c.step});
        EXPECT_EQ(errorOf(chat.complete(request())), c.error) << c.name;
        ++sent;
        EXPECT_EQ(server_.requests().size(), sent) << c.name << ": retried";
    }

    // A body that breaks off part-way counts as a decoding failure although the status was 200.
    // Just the start of the text is compared here.
    server_.script({json{{"status", 200}, {"body_size", 100}, {"cut_after", 10}}});
    const std::string cut = errorOf(chat.complete(request()));
    EXPECT_TRUE(cut.starts_with("llm error: error decoding response body: ")) << cut;

    // A connection dropped without a reply is reported with the base URL instead of a status. That
    // text must not carry the key the client was built with.
    server_.script({json{{"drop", true}}});
    const std::string dropped = errorOf(chat.complete(request()));
    EXPECT_TRUE(dropped.starts_with("llm error: local model at " + baseUrl_ + ": ")) << dropped;
    EXPECT_EQ(dropped.find("local-secret"), std::string::npos);
}

// The limit counts levels from the top of the document, whichever member holds the nesting, and it
// applies to failing statuses as well.
TEST_F(ChatCompletions, JsonNestedTooDeepAnywhereInTheReplyIsRefusedOrLeftOut) {
    // The brackets balance, so this is valid JSON and depth is the sole reason to refuse it.
    const std::string deep = std::string(100'000, '[') + std::string(100'000, ']');
    const std::string refused =
        "llm error: error decoding response body: recursion limit exceeded at line 1 column ";
    struct Case {
        const char* name;
        int status;
        std::string body;
        std::string error;
    };
    // The columns mark where level 128 opens. Alone, that is the 128th bracket. Inside a choice,
    // 34 characters have already opened 4 levels, so 124 more brackets end at column 158. After
    // the 9 characters of {"error": one level is open, and 127 more give 136.
    const std::vector<Case> cases = {
        {"the whole reply", 200, deep, refused + "128"},
        {"the text of a choice", 200, R"({"choices":[{"message":{"content":)" + deep + "}}]}", refused + "158"},
        {"the error member of a failing status", 500, R"({"error":)" + deep + "}", refused + "136"},
    };
    auto chat = client();
    for (const auto& c : cases) {
        answer(c.status, c.body);
        EXPECT_EQ(errorOf(chat.complete(request())), c.error) << c.name;
    }

    // Arguments are a text inside the reply: nested too deep, they read as no arguments at all.
    answer(200, json{{"choices",
                      {{{"message",
                         {{"tool_calls",
                           {{{"id", "deep"}, {"function", {{"name", "computer"}, {"arguments", deep}}}},
                            {{"id", "fine"}, {"function", {{"name", "computer"}, {"arguments", "[[1]]"}}}}}}}}}}}}
                    .dump());
    const auto result = chat.complete(request());
    ASSERT_TRUE(result.ok()) << errorOf(result);
    // Brackets within a string add no depth to the reply itself, so it is still answered. The call
    // with the deep arguments keeps its id and name with an empty object, and its neighbour is
    // untouched.
    EXPECT_EQ(result->content, (std::vector<ContentBlock>{
                                   ContentBlock::tool_use("deep", "computer", json::object()),
                                   ContentBlock::tool_use("fine", "computer", json::parse("[[1]]"))}));
}

// A refused connection has the same form of error as a dropped one, naming the base URL that was
// tried.
TEST_F(ChatCompletions, NothingListeningIsAFailureBeforeAnyReply) {
    const ProviderPreset nowhere{"llama.cpp", "http://127.0.0.1:9/v1", "local-model", "", false};
    auto chat = std::move(OpenAiCompatClient::from_provider(nowhere, std::nullopt, std::nullopt)).value();
    const std::string error = errorOf(chat.complete(request()));
    EXPECT_TRUE(error.starts_with("llm error: local model at http://127.0.0.1:9/v1: ")) << error;
}

// A cancelled call must end with its own error kind, not as an LlmError.
TEST_F(ChatCompletions, ACancelEndsAWaitingCallAtOnce) {
    server_.script({json{{"silent", true}}});
    auto chat = client();
    CancelToken cancel;
    // Waiting for the request first makes the cancel hit a call that is already out and waiting
    // for its reply, instead of one not yet sent.
    std::thread canceller([&] {
        server_.waitForRequests(1);
        cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = chat.complete(request(), cancel);
    // Joined before the checks: a failing ASSERT returns from the test, and destroying a thread
    // that is still joinable terminates the program.
    canceller.join();
    // A generous bound, so a slow machine does not fail the test while a call that ignores the
    // cancel still does.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 20s);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), AgentError(AgentError::Cancelled));
}

}  // namespace
