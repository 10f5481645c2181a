#pragma once
// Stand-ins for a run's screen, model, policy and event receiver, shared by the run tests and the turn
// benchmark.

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/src/backend.h"
#include "agent-core/src/emitter.h"
#include "agent-core/src/llm.h"
#include "agent-core/src/policy.h"

namespace run_fakes {

using agent_core::Action;
using agent_core::AgentError;
using agent_core::AppIdentity;
using agent_core::CancelToken;
using agent_core::ContentBlock;
using agent_core::LlmRequest;
using agent_core::LlmResponse;
using agent_core::Result;
using agent_core::Screenshot;
using agent_core::TaskEvent;

// A screen of 1280x800 whose screenshots are numbered; records what it is asked to do.
class FakeBackend : public agent_core::ComputerBackend {
public:
    std::vector<Action> executed;
    int captures = 0;
    std::optional<std::string> fail_capture;
    mutable std::vector<std::optional<agent_core::Point>> app_asked;

    Result<Screenshot> capture() override {
        if (fail_capture) return AgentError(AgentError::BackendError, *fail_capture);
        ++captures;
        return Screenshot{"image/jpeg", "shot" + std::to_string(captures), 1280, 800};
    }
    Result<std::optional<std::string>> execute(const Action& action,
                                               const agent_core::CancelToken&) override {
        executed.push_back(action);
        if (action.is<Action::CursorPosition>()) return std::optional<std::string>("cursor at [1, 2]");
        return std::optional<std::string>();
    }
    agent_core::ModelSize model_size() const override { return {1280, 800}; }
    std::optional<AppIdentity> app_at(std::optional<agent_core::Point> point) const override {
        app_asked.push_back(point);
        return AppIdentity{"org.example.Editor", "Editor"};
    }
};

// Replays its answers in order and keeps a copy of every request; past the script it answers
// "Finished." and stops.
class ScriptedLlm : public agent_core::LlmClient {
public:
    std::deque<Result<LlmResponse>> answers;
    std::vector<LlmRequest> requests;
    std::function<void()> on_call;

    using agent_core::LlmClient::complete;
    Result<LlmResponse> complete(const LlmRequest& request, const CancelToken&) override {
        requests.push_back(request);
        if (on_call) on_call();
        if (answers.empty()) return LlmResponse{{ContentBlock::text("Finished.")}, "end_turn", {}};
        Result<LlmResponse> next = std::move(answers.front());
        answers.pop_front();
        return next;
    }
};

// Allows every action and tool call and never stops the run.
class AllowAll : public agent_core::Policy {
public:
    agent_core::Verdict evaluate(const agent_core::Proposal&) override {
        return agent_core::Verdict::allow();
    }
    std::optional<std::string> before_model_call(const agent_core::Usage&, std::string_view) override {
        return std::nullopt;
    }
    std::optional<std::string> remember(const agent_core::ApprovalRequest&, std::string_view) override {
        return std::nullopt;
    }
};

class RecordingEmitter : public agent_core::Emitter {
public:
    std::vector<TaskEvent> events;
    void emit(TaskEvent event) override { events.push_back(std::move(event)); }
};

}  // namespace run_fakes
