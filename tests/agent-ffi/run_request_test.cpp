#include "agent-ffi/src/run_request.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using agent_core::Reach;
using agent_ffi::Origin;
using agent_ffi::OriginKind;
using agent_ffi::RunRequest;
namespace json = platform::json;

const std::string kAllKeys =
    "one of `prompt`, `store_dir`, `origin`, `persona`, `scope`, `allowed_tools`, `headless`, `attended`, "
    "`model`, `max_input_tokens`, `task_id`, `reach`";

// The request read from `text`, or the reader's error text.
std::string read(const std::string& text, RunRequest* out = nullptr) {
    RunRequest request;
    const json::Status status = json::readText(text, request, RunRequest::read);
    if (!status) return status.text();
    if (out) *out = request;
    return "ok";
}

RunRequest minimal() {
    RunRequest request;
    request.prompt = "a";
    request.store_dir = "/tmp/t";
    request.origin = Origin{OriginKind::Peer, ""};
    return request;
}

TEST(RunRequestReader, ReadsTheRequiredKeysAndDefaultsTheRest) {
    RunRequest request;
    ASSERT_EQ(read(R"({"prompt":"a","store_dir":"/tmp/t","origin":{"kind":"peer","id":""}})", &request),
              "ok");
    EXPECT_EQ(request, minimal());
    EXPECT_FALSE(request.headless);
    EXPECT_FALSE(request.attended);
    EXPECT_FALSE(request.persona || request.scope || request.allowed_tools || request.model ||
                 request.max_input_tokens || request.task_id || request.reach);

    // Nulls read as absent wherever a value is optional; the array form reads the same.
    ASSERT_EQ(read(R"({"persona":null,"scope":null,"model":null,"task_id":null,"allowed_tools":null,
                       "max_input_tokens":null,"reach":null,"prompt":"a","store_dir":"/tmp/t",
                       "origin":["peer",""]})",
                   &request),
              "ok");
    EXPECT_EQ(request, minimal());
    ASSERT_EQ(read(R"(["a","/tmp/t",["peer",""]])", &request), "ok");
    EXPECT_EQ(request, minimal());
}

TEST(RunRequestReader, ReadsEveryField) {
    RunRequest request;
    ASSERT_EQ(read(R"({"reach":"screen_only","task_id":"t-1","max_input_tokens":18446744073709551615,
                       "model":"m","attended":true,"headless":true,"allowed_tools":["computer","fs__read"],
                       "scope":"work","persona":"p","origin":{"id":"7","kind":"mcp"},"store_dir":"",
                       "prompt":""})",
                   &request),
              "ok");
    RunRequest expected;
    expected.origin = Origin{OriginKind::Mcp, "7"};
    expected.persona = "p";
    expected.scope = "work";
    expected.allowed_tools = std::vector<std::string>{"computer", "fs__read"};
    expected.headless = true;
    expected.attended = true;
    expected.model = "m";
    expected.max_input_tokens = 18446744073709551615ull;
    expected.task_id = "t-1";
    expected.reach = Reach::ScreenOnly;
    EXPECT_EQ(request, expected);

    for (const auto& [name, kind] :
         std::vector<std::pair<std::string, OriginKind>>{{"peer", OriginKind::Peer},
                                                         {"schedule", OriginKind::Schedule},
                                                         {"briefing", OriginKind::Briefing},
                                                         {"mcp", OriginKind::Mcp}}) {
        ASSERT_EQ(read(R"(["a","/tmp/t",{"kind":")" + name + R"(","id":"x"}])", &request), "ok");
        EXPECT_EQ(request.origin.kind, kind);
    }
}

TEST(RunRequestReader, RefusesWithExactTextsAndPositions) {
    const std::string base = R"("prompt":"a","store_dir":"/tmp/t","origin":{"kind":"peer","id":""})";
    struct Case {
        std::string text;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"{" + base + R"(,"x":1})", "unknown field `x`, expected " + kAllKeys + " at line 1 column 71"},
        {R"({"prompt":"a","store_dir":"/tmp/t","origin":{"kind":"peer","id":"","extra":0}})",
         "unknown field `extra`, expected `kind` or `id` at line 1 column 74"},
        {R"({"headless":false})", "missing field `prompt` at line 1 column 18"},
        {R"({"prompt":"a","store_dir":"s"})", "missing field `origin` at line 1 column 30"},
        {R"({"prompt":"a","store_dir":"s","origin":{"id":"x"}})", "missing field `kind` at line 1 column 49"},
        {R"({"prompt":"a","prompt":"a"})", "duplicate field `prompt` at line 1 column 22"},
        {R"({"persona":null,"persona":"p"})", "duplicate field `persona` at line 1 column 25"},
        {"{" + base + R"(,"headless":null})", "invalid type: null, expected a boolean at line 1 column 83"},
        {"{" + base + R"(,"attended":"yes"})",
         "invalid type: string \"yes\", expected a boolean at line 1 column 84"},
        {R"({"prompt":null})", "invalid type: null, expected a string at line 1 column 14"},
        {R"({"prompt":"a","store_dir":"s","origin":null})",
         "invalid type: null, expected struct Origin at line 1 column 43"},
        {"{" + base + R"(,"allowed_tools":["a",2]})",
         "invalid type: integer `2`, expected a string at line 1 column 90"},
        {"{" + base + R"(,"allowed_tools":"a"})",
         "invalid type: string \"a\", expected a sequence at line 1 column 87"},
        {"{" + base + R"(,"max_input_tokens":-1})",
         "invalid value: integer `-1`, expected u64 at line 1 column 89"},
        {"{" + base + R"(,"max_input_tokens":1.5})",
         "invalid type: floating point `1.5`, expected u64 at line 1 column 90"},
        {"{" + base + R"(,"reach":"loud"})",
         "unknown variant `loud`, expected one of `quiet`, `screen_only`, `tools` at line 1 column 82"},
        {R"({"prompt":"a","store_dir":"s","origin":{"kind":"phone","id":""}})",
         "unknown variant `phone`, expected one of `peer`, `schedule`, `briefing`, `mcp` at line 1 column "
         "54"},
        {"[]", "invalid length 0, expected struct RunRequest with 12 elements at line 1 column 2"},
        {R"(["a","s"])", "invalid length 2, expected struct RunRequest with 12 elements at line 1 column 9"},
        {R"(["a","s",["peer"]])",
         "invalid length 1, expected struct Origin with 2 elements at line 1 column 17"},
        {R"(["a","s",["peer",""],null,null,null,false,false,null,null,null,null,0])",
         "trailing characters at line 1 column 69"},
        {R"("a")", "invalid type: string \"a\", expected struct RunRequest at line 1 column 3"},
        {"12", "invalid type: integer `12`, expected struct RunRequest at line 1 column 2"},
        {"true", "invalid type: boolean `true`, expected struct RunRequest at line 1 column 4"},
        {"null", "invalid type: null, expected struct RunRequest at line 1 column 4"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"prompt" "a"})", "expected `:` at line 1 column 11"},
        {"{" + base + "} x", "trailing characters at line 1 column 70"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(read(c.text), c.error) << c.text;
    }
}

TEST(RunRequestReader, KeepsNothingOfARequestThatFails) {
    RunRequest request = minimal();
    request.persona = "kept";
    const json::Status status =
        json::readText(R"({"prompt":"b","persona":"new","store_dir":1})", request, RunRequest::read);
    ASSERT_FALSE(status);
    EXPECT_EQ(request.prompt, "a");
    EXPECT_EQ(request.persona, "kept");
}

}  // namespace
