// The libcurl HTTP client against a real HTTP server on 127.0.0.1 (tests/support/
// fake_http_server.py): what goes out, what comes back, and at which stage each failure lands.

#include "platform/linux/curl_http_client.h"

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/test_certificates.h"

namespace {

using platform::CurlHttpClient;
using platform::HttpClientOptions;
using platform::HttpError;
using platform::HttpReply;
using platform::HttpRequest;
using test_support::FakeHttpServer;
using json = nlohmann::json;

// A minimal JSON POST. Tests that check headers replace or extend the list set here.
HttpRequest post(const std::string& url, std::string body = "{}") {
    HttpRequest request;
    request.url = url;
    request.headers = {{"content-type", "application/json"}};
    request.body = std::move(body);
    return request;
}

HttpClientOptions withTotal(std::chrono::milliseconds total) {
    HttpClientOptions options;
    options.totalTimeout = total;
    return options;
}

// A cancellation the test sets from another thread.
class TestCancellation final : public platform::Cancellation {
public:
    // The flag is set before the lock is taken, and on_cancel() tests it under the lock. A wake
    // registered concurrently is therefore either in the map when this loop runs or called by
    // on_cancel() itself. Wakes run with lock_ held, so they must not register or release a hook
    // on this object.
    void cancel() {
        cancelled_ = true;
        std::lock_guard guard(lock_);
        for (auto& [id, wake] : wakes_) wake();
    }
    bool cancelled() const override { return cancelled_; }
    Hook on_cancel(std::function<void()> wake) const override {
        std::lock_guard guard(lock_);
        if (cancelled_) {
            wake();
            return Hook();
        }
        // Ids are not reused, so releasing a hook erases its own entry and no other.
        const int id = next_++;
        wakes_[id] = std::move(wake);
        // The callback keeps a pointer to this object, which must outlive the hooks it gives out.
        // Taking the lock makes a release wait for a cancel() in progress, so the wake is not
        // called after its entry is gone.
        return Hook([this, id] {
            std::lock_guard inner(lock_);
            wakes_.erase(id);
        });
    }

private:
    // Atomic because cancelled() reads it without the lock.
    std::atomic<bool> cancelled_{false};
    // Mutable, like the two members below, because on_cancel() is const yet has to register the
    // wake.
    mutable std::mutex lock_;
    mutable std::map<int, std::function<void()>> wakes_;
    mutable int next_ = 0;
};

class HttpClientTest : public ::testing::Test {
protected:
    // Declared before server, which is built from its path; members are destroyed in reverse, so
    // the directory outlasts the server.
    test_support::TempDir dir;
    FakeHttpServer server{dir.path()};
};

TEST_F(HttpClientTest, SendsHeadersInOrderAndReadsTheWholeReply) {
    server.script(
        {{{"status", 201},
          {"headers", json::array({json::array({"x-one", "1"}), json::array({"Retry-After", " 7 "})})},
          {"body", "hello"}}});
    CurlHttpClient client;
    // Large enough for libcurl to add "Expect: 100-continue" on its own, which the last check of
    // this test rules out.
    HttpRequest request = post(server.url("/v1/messages"), std::string(1'500'000, 'b'));
    // Replaces the list from post(). The empty value matters because libcurl drops a header
    // written as "name:" with nothing after it; the server must still see anthropic-beta.
    request.headers = {{"x-api-key", "k"},
                       {"anthropic-version", "2023-06-01"},
                       {"content-type", "application/json"},
                       {"anthropic-beta", ""}};
    const HttpReply reply = client.send(request);

    ASSERT_TRUE(reply.ok()) << reply.error->message;
    EXPECT_EQ(reply.status, 201);
    EXPECT_EQ(reply.body, "hello");
    // Sent as " 7 " under the name Retry-After, so this covers both trimming the value and
    // ignoring case in the name.
    EXPECT_EQ(platform::headerValue(reply.headers, "retry-after"), "7");
    EXPECT_EQ(platform::headerValue(reply.headers, "X-ONE"), "1");

    const auto seen = server.requests();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0].method, "POST");
    EXPECT_EQ(seen[0].path, "/v1/messages");
    EXPECT_EQ(seen[0].body.size(), 1'500'000u);
    std::vector<std::string> ours;
    // Leaves out headers that libcurl adds itself, such as Host, and keeps the order of arrival
    // for the comparison below.
    for (const auto& [name, value] : seen[0].headers)
        if (name == "x-api-key" || name.starts_with("anthropic-") || name == "content-type")
            ours.push_back(name + "=" + value);
    EXPECT_THAT(ours, ::testing::ElementsAre("x-api-key=k", "anthropic-version=2023-06-01",
                                             "content-type=application/json", "anthropic-beta="));
    EXPECT_FALSE(seen[0].header("expect").has_value());
}

TEST_F(HttpClientTest, ReusesTheConnectionForTheNextExchangeAndServesThreadsAtOnce) {
    server.script({{{"body", "{}"}}});
    CurlHttpClient client;
    ASSERT_TRUE(client.send(post(server.url())).ok());
    ASSERT_TRUE(client.send(post(server.url())).ok());
    auto seen = server.requests();
    ASSERT_EQ(seen.size(), 2u);
    // Equal connection numbers show that the second exchange went over the connection the first
    // one opened.
    EXPECT_EQ(seen[0].connection, seen[1].connection);

    std::vector<std::thread> threads;
    std::atomic<int> good{0};
    // All six threads share one client, so send() has to cope with concurrent calls. The counter
    // is atomic for the same reason.
    for (int i = 0; i < 6; ++i)
        threads.emplace_back([&] { good += client.send(post(server.url())).ok() ? 1 : 0; });
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(good.load(), 6);
}

TEST_F(HttpClientTest, InterimAnswersDoNotCountAsTheReply) {
    // The server sends a 100 answer ahead of the real one; the status, headers and body must all
    // come from the final 200.
    server.script({{{"interim", json::array({100})},
                    {"status", 200},
                    {"headers", json::array({json::array({"x-final", "yes"})})},
                    {"body", "ok"}}});
    const HttpReply reply = CurlHttpClient().send(post(server.url()));
    ASSERT_TRUE(reply.ok()) << reply.error->message;
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(platform::headerValue(reply.headers, "x-final"), "yes");
    EXPECT_EQ(reply.body, "ok");
}

struct FailureCase {
    const char* name;
    json step;
    HttpClientOptions options;
    // Kind and replied are checked separately because a kind alone does not give the stage:
    // Timeout occurs both before any answer and in the middle of a body.
    HttpError::Kind kind;
    bool replied;
};

TEST_F(HttpClientTest, EachFailureSaysItsStage) {
    HttpClientOptions small;
    // The case that uses this cap has a body of 5000 bytes, five times what is allowed.
    small.maxBodyBytes = 1000;
    // Here replied marks whether an answer had begun. A silent server and a dropped connection
    // give false; a stalled body, one cut after 50 of its 200 bytes and one over the cap give
    // true.
    const std::vector<FailureCase> cases{
        {"no answer within the total time-out",
         {{"silent", true}},
         withTotal(std::chrono::milliseconds(800)),
         HttpError::Kind::Timeout,
         false},
        {"body stalls past the total time-out",
         {{"body", "{\"a\":1}"}, {"body_delay", 5}},
         withTotal(std::chrono::milliseconds(800)),
         HttpError::Kind::Timeout,
         true},
        {"body breaks off",
         {{"body", std::string(200, 'x')}, {"cut_after", 50}},
         {},
         HttpError::Kind::Other,
         true},
        {"body over the cap", {{"body_size", 5000}}, small, HttpError::Kind::TooLarge, true},
        {"connection dropped without a word", {{"drop", true}}, {}, HttpError::Kind::Other, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        server.script({c.step});
        // A new client for each case applies that case's options and keeps a connection broken by
        // one case out of the next.
        const HttpReply reply = CurlHttpClient(c.options).send(post(server.url()));
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error->kind, c.kind) << reply.error->message;
        EXPECT_EQ(reply.replied(), c.replied);
        EXPECT_FALSE(reply.error->message.empty());
    }
}

// Needs no server, hence no fixture: the port has no listener, so the exchange fails before
// anything can be sent.
TEST(HttpClient, ClosedPortIsAConnectFailure) {
    const HttpReply reply = CurlHttpClient().send(
        post("http://127.0.0.1:" + std::to_string(test_support::closedLoopbackPort()) + "/v1/messages"));
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error->kind, HttpError::Kind::Connect);
    EXPECT_FALSE(reply.replied());
    EXPECT_FALSE(reply.error->message.empty());
}

TEST_F(HttpClientTest, HeaderValuesWithLineBreaksNeverLeave) {
    CurlHttpClient client;
    // The last value is built with an explicit length of 3, since a plain literal would end at the
    // null byte and leave a valid "k".
    for (const std::string& bad :
         {std::string("k\r\nx-evil: 1"), std::string("k\n"), std::string("k\0z", 3)}) {
        HttpRequest request = post(server.url());
        request.headers.emplace_back("x-api-key", bad);
        const HttpReply reply = client.send(request);
        ASSERT_FALSE(reply.ok());
        EXPECT_EQ(reply.error->kind, HttpError::Kind::Other);
        // This header carries the API key, so the error text must not repeat the value.
        EXPECT_EQ(reply.error->message.find(bad), std::string::npos);
    }
    // A line break in the name could smuggle in a second header just as one in the value could.
    HttpRequest badName = post(server.url());
    badName.headers.emplace_back("x-a: b\r\nx-c", "d");
    EXPECT_FALSE(client.send(badName).ok());
    // A request that goes out afterwards is the first the server sees.
    ASSERT_TRUE(client.send(post(server.url())).ok());
    // Four requests were refused before this one; a count of 1 shows that none of them reached the
    // server.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, CancellingEndsAWaitingExchangeAtOnce) {
    server.script({{{"silent", true}}});
    CurlHttpClient client;  // 180 s total: only the cancellation can end it
    TestCancellation cancel;
    std::thread canceller([&] {
        // Waits until the server has the request, so the cancellation hits an exchange that is
        // already waiting for its answer and not one still starting.
        ASSERT_TRUE(server.waitForRequests(1));
        cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const HttpReply reply = client.send(post(server.url()), cancel);
    // Joined before the first fatal check: an ASSERT that returned early would destroy a joinable
    // thread and end the program.
    canceller.join();
    ASSERT_FALSE(reply.ok());
    EXPECT_EQ(reply.error->kind, HttpError::Kind::Cancelled);
    // Far above what a wake-up takes, to tolerate slow machines, yet well below the 180 s after
    // which the time-out would end the exchange anyway.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(60));

    // Already cancelled: nothing is sent.
    EXPECT_EQ(client.send(post(server.url()), cancel).error->kind, HttpError::Kind::Cancelled);
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpClientTest, LoopbackClientsBypassTheEnvironmentsProxy) {
    server.script({{{"body", "{}"}}});
    // A proxy address where nobody listens turns any use of the proxy into a connect failure,
    // which tells the two clients apart.
    const std::string proxy = "http://127.0.0.1:" + std::to_string(test_support::closedLoopbackPort());
    setenv("http_proxy", proxy.c_str(), 1);
    setenv("HTTP_PROXY", proxy.c_str(), 1);
    unsetenv("no_proxy");
    unsetenv("NO_PROXY");
    HttpClientOptions direct;
    direct.useProxy = false;
    EXPECT_TRUE(CurlHttpClient(direct).send(post(server.url())).ok());
    const HttpReply proxied = CurlHttpClient().send(post(server.url()));
    ASSERT_FALSE(proxied.ok());
    EXPECT_EQ(proxied.error->kind, HttpError::Kind::Connect);
    // The one request is the direct client's; the proxied one did not fall back to a direct
    // connection.
    EXPECT_EQ(server.requests().size(), 1u);
}

TEST(HttpClientTls, TrustsOnlyTheGivenAuthority) {
    test_support::TempDir dir;
    const auto certificates = test_support::makeTestCertificates(dir.path());
    // Has its own server because the fixture's is started without a certificate.
    FakeHttpServer server(dir.path(),
                          FakeHttpServer::Tls{certificates.serverCertificate, certificates.serverKey});
    server.script({{{"body", "{\"secure\":true}"}}});

    HttpClientOptions trusted;
    trusted.caFile = certificates.caCertificate.string();
    const HttpReply good = CurlHttpClient(trusted).send(post(server.url("/v1/messages")));
    ASSERT_TRUE(good.ok()) << good.error->message;
    EXPECT_EQ(good.body, "{\"secure\":true}");

    HttpClientOptions other;
    other.caFile = certificates.otherCaCertificate.string();
    const HttpReply refused = CurlHttpClient(other).send(post(server.url("/v1/messages")));
    ASSERT_FALSE(refused.ok());
    // The TCP connection succeeds and the certificate check then fails, so the kind is not
    // Connect, and no reply has begun.
    EXPECT_EQ(refused.error->kind, HttpError::Kind::Other);
    EXPECT_FALSE(refused.replied());
}

}  // namespace
