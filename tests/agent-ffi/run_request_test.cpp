#include "agent-ffi/src/run_request.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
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

namespace {

// What parse gives for `text`: "ok" or the refusal.
std::string parse(const std::string& text, RunRequest* out = nullptr) {
    agent_ffi::ParsedRequest parsed = RunRequest::parse(text);
    if (auto* error = std::get_if<std::string>(&parsed)) return *error;
    if (out) *out = std::get<RunRequest>(parsed);
    return "ok";
}

std::string with(const std::string& prompt, const std::string& store_dir, const std::string& more = "") {
    return R"({"prompt":)" + prompt + R"(,"store_dir":)" + store_dir +
           R"(,"origin":{"kind":"peer","id":""})" + more + "}";
}

TEST(RunRequestParse, RefusesWithTheFirstFailure) {
    const std::string task_id_text = "' must be 1\u2013128 letters, digits, '-', '_' or '.'";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"store_dir":"/s","origin":{"kind":"peer","id":""}})",
         "request_json: missing field `prompt` at line 1 column 51"},
        {with(R"("a")", R"("/s")", R"(,"extra":1)"),
         "request_json: unknown field `extra`, expected " + kAllKeys + " at line 1 column 71"},
        {R"({"prompt":"a","store_dir":"/s","origin":{"kind":"robot","id":""}})",
         "request_json: unknown variant `robot`, expected one of `peer`, `schedule`, `briefing`, `mcp` at "
         "line 1 "
         "column 55"},
        {"{", "request_json: EOF while parsing an object at line 1 column 1"},
        // Blank is judged after trimming Unicode white space; the prompt is checked first.
        {with(R"("  ")", R"("/s")"), "request_json: prompt is required"},
        {with(R"("")", R"("")"), "request_json: prompt is required"},
        {with(R"(" \t\n\u00a0\u3000")", R"("/s")"), "request_json: prompt is required"},
        {with(R"("a")", R"(" \t")"), "request_json: store_dir is required"},
        {with(R"("a")", R"("/s")", R"(,"task_id":"")"), "request_json: task_id '" + task_id_text},
        {with(R"("a")", R"("/s")", R"(,"task_id":".hidden")"),
         "request_json: task_id '.hidden" + task_id_text},
        {with(R"("a")", R"("/s")", R"(,"task_id":"a/b")"), "request_json: task_id 'a/b" + task_id_text},
        {with(R"("a")", R"("/s")", R"(,"task_id":")" + std::string(129, 'x') + "\""),
         "request_json: task_id '" + std::string(129, 'x') + task_id_text},
        // A blank prompt is reported before a bad task id.
        {with(R"(" ")", R"("/s")", R"(,"task_id":"a/b")"), "request_json: prompt is required"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(parse(text), expected) << text;
}

TEST(RunRequestParse, KeepsThePromptAndStoreFolderAsWritten) {
    RunRequest request;
    ASSERT_EQ(parse(with(R"(" do it\n")", R"(" /tmp/t ")", R"(,"task_id":")" + std::string(128, 'x') + "\""),
                    &request),
              "ok");
    EXPECT_EQ(request.prompt, " do it\n");
    EXPECT_EQ(request.store_dir, " /tmp/t ");
    EXPECT_EQ(request.task_id, std::string(128, 'x'));
}

TEST(RunRequestConfig, CarriesTheRequestAndNeverAttendsSchedulesOrBriefings) {
    RunRequest request = minimal();
    request.persona = "terse";
    request.scope = "work";
    request.allowed_tools = std::vector<std::string>{"computer"};
    request.headless = true;
    request.model = "ignored";
    request.max_input_tokens = 500;
    request.task_id = "t-1";
    request.reach = Reach::Quiet;

    agent_core::AgentConfig expected = agent_core::AgentConfig::defaults();
    expected.model = "chosen";
    expected.persona = "terse";
    expected.scope = "work";
    expected.allowed_tools = std::vector<std::string>{"computer"};
    expected.headless = true;
    expected.max_input_tokens = 500;
    expected.task_id = "t-1";
    expected.reach = Reach::Quiet;
    EXPECT_EQ(request.config("chosen"), expected);
    EXPECT_EQ(minimal().config("m").reach, std::nullopt);

    const std::vector<std::pair<OriginKind, bool>> attended = {{OriginKind::Peer, true},
                                                               {OriginKind::Schedule, false},
                                                               {OriginKind::Briefing, false},
                                                               {OriginKind::Mcp, true}};
    for (const auto& [kind, expected_attended] : attended) {
        request.origin.kind = kind;
        request.attended = true;
        EXPECT_EQ(request.config("m").attended, expected_attended) << static_cast<int>(kind);
        request.attended = false;
        EXPECT_FALSE(request.config("m").attended);
    }
}

}  // namespace
