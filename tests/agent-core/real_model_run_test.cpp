// One run with real parts: the Anthropic client against a Messages server on 127.0.0.1 and the
// desktop backend on a private Xvfb: a tool use, then the answer; and a cancel while the server
// holds its reply.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "agent-backend-desktop/src/desktop_backend.h"
#include "agent-core/src/agent.h"
#include "agent-llm-anthropic/src/client.h"
#include "agent-store-fs/src/fs_task_store.h"
#include "tests/agent-core/run_fakes.h"
#include "tests/support/fake_http_server.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

namespace {

using agent_core::AgentConfig;
using agent_core::AgentError;
using agent_core::CancelToken;
using agent_core::EventKind;
using agent_core::TaskEvent;
using agent_core::TaskStatus;
using nlohmann::json;
using run_fakes::AllowAll;
using namespace std::chrono_literals;

// Builds one step of the fake server's script: a Messages reply with the given content and stop
// reason. The usage is the same in each reply, so two replies add up to 200 input tokens. The
// delay is in seconds.
json reply(const json& content, const std::string& stop, double delay = 0) {
    json body = {{"id", "msg"},         {"type", "message"},
                 {"role", "assistant"}, {"content", content},
                 {"stop_reason", stop}, {"usage", {{"input_tokens", 100}, {"output_tokens", 7}}}};
    // The body is a string holding serialized JSON, not a nested object, because it goes out as
    // the response's bytes.
    json step = {{"status", 200},
                 {"headers", json::array({json::array({"content-type", "application/json"})})},
                 {"body", body.dump()}};
    if (delay > 0) step["delay"] = delay;
    return step;
}

// Members are built in the order they are declared and destroyed in reverse. The directory must
// therefore stay ahead of the server and the store, and the display ahead of the backend that
// connects to it by name.
struct RealModelRun : ::testing::Test {
    test_support::TempDir dir;
    test_support::FakeHttpServer server{dir.path()};
    std::shared_ptr<agent_store_fs::FsTaskStore> store =
        agent_store_fs::FsTaskStore::open(dir / "tasks").value();
    // Larger than the size the model is given: 1920x1080 is scaled by 1.875 to 1024x576, which the
    // first test checks in the tool definition.
    test_support::VirtualDisplay display{1920, 1080};
    std::shared_ptr<agent_backend_desktop::DesktopBackend> backend =
        agent_backend_desktop::DesktopBackend::create(agent_backend_desktop::x11_parts(display.name()))
            .value();
    std::shared_ptr<run_fakes::RecordingEmitter> emitter = std::make_shared<run_fakes::RecordingEmitter>();
    // Puts the fixture's backend, store and emitter into the services, so a test can inspect the
    // same objects after the run. The registry is empty and the memory is null, which leaves the
    // computer as the one tool in play.
    agent_core::agent::RunServices services() {
        agent_llm_anthropic::AnthropicSettings settings;
        // Sends the client's requests to the local server, where server.requests() can read them
        // back.
        settings.endpoint = server.url("/v1/messages");
        return {backend,
                {},
                std::make_shared<agent_llm_anthropic::AnthropicClient>("sk-test", settings),
                store,
                emitter,
                std::make_shared<AllowAll>(),
                std::make_shared<agent_core::NoApprover>(),
                nullptr};
    }
    AgentConfig config() {
        AgentConfig c;
        c.task_id = "real-1";
        // This size differs from the display on purpose of the check below: 1024x576 has the shape
        // of 1920x1080, not of 1280x800, so the tool's size follows the real screen.
        c.environment = agent_core::Environment{"linux", "", "", "", 1280, 800};
        return c;
    }
};

TEST_F(RealModelRun, AToolUseThenTheAnswer) {
    // The stop reason "tool_use" makes the run carry out the click and ask again; "end_turn" makes
    // the second text the final answer.
    server.script({reply(json::array({{{"type", "text"}, {"text", "Looking."}},
                                      {{"type", "tool_use"},
                                       {"id", "toolu_1"},
                                       {"name", "computer"},
                                       {"input", {{"action", "left_click"}, {"coordinate", {10, 20}}}}}}),
                         "tool_use"),
                   reply(json::array({{{"type", "text"}, {"text", "It says hello."}}}), "end_turn")});
    CancelToken cancel;
    const auto result = agent_core::agent::run_with("Read the screen", config(), services(), cancel);
    ASSERT_TRUE(result.ok()) << result.error();
    EXPECT_EQ(*result, "It says hello.");
    // The click is reported in the model's coordinates, [10, 20], not in the larger ones of the
    // display. The closing text appears twice, as a thought and as the result.
    EXPECT_EQ(emitter->events, (std::vector<TaskEvent>{{EventKind::Started, "Read the screen"},
                                                       {EventKind::Thinking, "Looking."},
                                                       {EventKind::Action, "clicked [10, 20]"},
                                                       {EventKind::Thinking, "It says hello."},
                                                       {EventKind::Done, "It says hello."}}));
    const auto requests = server.requests();
    // Must hold before requests[1] is read below.
    ASSERT_EQ(requests.size(), 2u);
    const json second = json::parse(requests[1].body);
    // The first request carried the opening screenshot at the model's size; the tool result went
    // back with the screenshot taken after the click.
    const json first = json::parse(requests[0].body);
    EXPECT_EQ(first["tools"][0]["display_width_px"], 1024);
    EXPECT_EQ(first["tools"][0]["display_height_px"], 576);
    EXPECT_EQ(first["messages"][0]["content"][1]["source"]["media_type"], "image/jpeg");
    // Message 0 is the prompt, 1 the assistant's tool use and 2 the user message that carries the
    // tool results.
    const json& result_block = second["messages"][2]["content"][0];
    EXPECT_EQ(result_block["type"], "tool_result");
    EXPECT_EQ(result_block["tool_use_id"], "toolu_1");
    EXPECT_EQ(result_block["content"][0]["text"], "screenshot");
    const std::string shot = result_block["content"][1]["source"]["data"];
    EXPECT_TRUE(shot.starts_with("/9j/")) << shot.substr(0, 16);  // a JPEG in base64
    const auto record = store->get("real-1");
    ASSERT_TRUE(record.ok() && record->has_value());
    EXPECT_EQ((*record)->status, TaskStatus::Done);
    // Both replies are counted: 100 + 100.
    EXPECT_EQ((*record)->usage.input_tokens, 200u);
}

TEST_F(RealModelRun, CancelWhileTheServerHoldsItsReplyEndsTheRunAtOnce) {
    // The reply is held for 120 seconds, so a run that waited for it would miss the 60 second
    // bound by far.
    server.script({reply(json::array({{{"type", "text"}, {"text", "late"}}}), "end_turn", 120)});
    CancelToken cancel;
    // Cancels after the request has reached the server, so the token is set while the client waits
    // for the reply and not before it was sent. If no request arrived, nothing would be cancelled
    // and the checks below would fail.
    std::thread host([&] {
        if (server.waitForRequests(1)) cancel.cancel();
    });
    const auto started = std::chrono::steady_clock::now();
    const auto result = agent_core::agent::run_with("Wait for it", config(), services(), cancel);
    const auto took = std::chrono::steady_clock::now() - started;
    // Joined before the first ASSERT, because a failing ASSERT returns from the test and
    // destroying a thread that is still joinable ends the process.
    host.join();
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error(), AgentError(AgentError::Cancelled));
    EXPECT_LT(took, 60s);  // far below the server's two minutes
    EXPECT_EQ(emitter->events.back(), (TaskEvent{EventKind::Error, "Stopped."}));
    // A cancelled run has a status of its own in the record, although its last event is an Error.
    EXPECT_EQ((*store->get("real-1"))->status, TaskStatus::Cancelled);
}

}  // namespace
