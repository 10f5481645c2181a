// The cost of the turn loop itself: one turn with a model that answers at once (the screenshot,
// the copy of the conversation into the request and the Anthropic request body), and the image
// pruning and request copy of a 60-turn conversation. Goal: under 30 ms a turn.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "agent-backend-desktop/src/desktop_backend.h"
#include "agent-core/src/agent.h"
#include "agent-core/src/in_memory_task_store.h"
#include "agent-core/src/turn_helpers.h"
#include "agent-llm-anthropic/src/body.h"
#include "bench/host/private_xvfb.h"
#include "tests/agent-core/run_fakes.h"

namespace {

using agent_core::ContentBlock;
using agent_core::LlmRequest;
using agent_core::LlmResponse;
using agent_core::Message;
using agent_core::Result;
using agent_core::Screenshot;

// A 1920x1080 JPEG of a busy desktop is about 200 KB, 270 KB in base64.
constexpr std::size_t kScreenshotBase64 = 270 * 1024;

Screenshot screenshot(int n) {
    std::string data(kScreenshotBase64, 'A');
    data.replace(0, std::to_string(n).size(), std::to_string(n));
    return Screenshot{"image/jpeg", std::move(data), 1280, 720};
}

// A screen that hands back a ready screenshot: the loop's own cost without capture and JPEG.
class StillScreen : public agent_core::ComputerBackend {
public:
    Result<Screenshot> capture() override { return screenshot(++captures); }
    Result<std::optional<std::string>> execute(const agent_core::Action&,
                                               const agent_core::CancelToken&) override {
        return std::optional<std::string>();
    }
    agent_core::ModelSize model_size() const override { return {1280, 720}; }
    std::optional<agent_core::AppIdentity> app_at(std::optional<agent_core::Point>) const override {
        return std::nullopt;
    }
    int captures = 0;
};

// Builds the Anthropic body of every request, then asks for another screenshot at once.
class ImmediateModel : public agent_core::LlmClient {
public:
    using agent_core::LlmClient::complete;
    Result<LlmResponse> complete(const LlmRequest& request, const agent_core::CancelToken&) override {
        Result<nlohmann::json> body = agent_llm_anthropic::build_body(request);
        benchmark::DoNotOptimize(body.ok() ? body->dump().size() : 0);
        return LlmResponse{{ContentBlock::text("Looking."),
                            ContentBlock::tool_use("t", "computer", {{"action", "screenshot"}})},
                           "tool_use",
                           {1000, 20, 0, 0}};
    }
};

class Quiet : public agent_core::Emitter {
public:
    void emit(agent_core::TaskEvent) override {}
};

// Whole runs of `state.range(0)` turns; the time shown is per turn.
void run_turns(benchmark::State& state, std::shared_ptr<agent_core::ComputerBackend> backend) {
    const auto turns = static_cast<std::size_t>(state.range(0));
    agent_core::agent::RunServices services{backend,
                                            {},
                                            std::make_shared<ImmediateModel>(),
                                            std::make_shared<agent_core::InMemoryTaskStore>(),
                                            std::make_shared<Quiet>(),
                                            std::make_shared<run_fakes::AllowAll>(),
                                            std::make_shared<agent_core::NoApprover>(),
                                            nullptr};
    agent_core::AgentConfig config;
    config.max_steps = turns;
    config.environment = agent_core::Environment{"linux", "", "", "", 1280, 720};
    for (auto _ : state) {
        agent_core::CancelToken cancel;
        auto result = agent_core::agent::run_with("Look at the screen", config, services, cancel);
        benchmark::DoNotOptimize(result.ok());
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * turns));
    // Seconds per turn ("m" reads as milliseconds).
    state.counters["per_turn"] =
        benchmark::Counter(static_cast<double>(state.iterations() * turns),
                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_TurnWithReadyScreenshots(benchmark::State& state) {
    run_turns(state, std::make_shared<StillScreen>());
}
BENCHMARK(BM_TurnWithReadyScreenshots)->Arg(1)->Arg(60)->Unit(benchmark::kMillisecond);

// The same on a private 1920x1080 Xvfb: every turn captures the screen, scales it, encodes the
// JPEG and its base64.
void BM_TurnOnDesktop(benchmark::State& state) {
    bench_support::Xvfb xvfb(1920, 1080);
    auto backend =
        agent_backend_desktop::DesktopBackend::create(agent_backend_desktop::x11_parts(xvfb.name()));
    if (!backend.ok()) {
        state.SkipWithError(backend.error().to_string().c_str());
        return;
    }
    run_turns(state, *backend);
}
BENCHMARK(BM_TurnOnDesktop)->Arg(1)->Arg(60)->Unit(benchmark::kMillisecond);

// The conversation of a 60-turn run, grown turn by turn: pruned after every tool turn and copied
// whole into each request.
void BM_PruneAndCopyOver60Turns(benchmark::State& state) {
    for (auto _ : state) {
        std::vector<Message> messages = {
            Message::user({ContentBlock::text("task"), ContentBlock::image(screenshot(0))})};
        for (int turn = 1; turn <= 60; ++turn) {
            LlmRequest request;
            request.messages = messages;
            benchmark::DoNotOptimize(request.messages.data());
            messages.push_back(Message::assistant({ContentBlock::tool_use(
                "t" + std::to_string(turn), "computer", {{"action", "screenshot"}})}));
            messages.push_back(Message::user({ContentBlock::tool_result(
                "t" + std::to_string(turn),
                {ContentBlock::text("screenshot"), ContentBlock::image(screenshot(turn))}, false)}));
            agent_core::agent::prune_images(messages, 3);
        }
        benchmark::DoNotOptimize(messages.size());
    }
}
BENCHMARK(BM_PruneAndCopyOver60Turns)->Unit(benchmark::kMillisecond);

}  // namespace
