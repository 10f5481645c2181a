// How long a run takes from start_run to its first model request: the scope check, the task
// store, the provider, memory, notes and tool servers, today's spend over every task record,
// the policy, the record of the new task and the first screenshot. The run is cancelled at its
// "started" event, which comes right before the first model request, so no model is needed.
// Arguments: task records in the store (0, 200, 2000) and tool servers in "mcp.json" (0, 3).
// Goal: under 50 ms with 200 records and no tool server.

#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "agent-backend-desktop/fake/fake_backend.h"
#include "agent-core/src/task.h"
#include "agent-ffi/src/run_handle.h"
#include "agent-ffi/src/start_run.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;

using test_support::writeFile;

// Notes the moment of the run's "started" event and stops the run there.
class StopAtStart : public agent_core::Emitter {
public:
    explicit StopAtStart(std::shared_ptr<agent_ffi::RunHandle> handle) : handle_(std::move(handle)) {}
    void emit(agent_core::TaskEvent event) override {
        if (event.kind != agent_core::EventKind::Started) return;
        started = std::chrono::steady_clock::now();
        handle_->cancel();
    }
    std::chrono::steady_clock::time_point started;

private:
    std::shared_ptr<agent_ffi::RunHandle> handle_;
};

void fill_store(const fs::path& store, int records) {
    fs::create_directories(store);
    const auto now = static_cast<std::uint64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
    for (int i = 0; i < records; ++i) {
        agent_core::TaskRecord record;
        record.id = "task-" + std::to_string(i);
        record.prompt = "Look through the inbox and file what came in overnight.";
        record.created_at_unix = now - static_cast<std::uint64_t>(i) * 600;
        record.model = "claude-opus-4-8";
        record.usage.input_tokens = 12000;
        record.usage.output_tokens = 800;
        for (int e = 0; e < 12; ++e)
            record.events.push_back({agent_core::EventKind::Action, "Clicked at [512, 300] in Mail"});
        writeFile(store / (record.id + ".json"), agent_core::task::write_task_record(record));
    }
}

void BM_StartToFirstModelRequest(benchmark::State& state) {
    const int records = static_cast<int>(state.range(0));
    const int servers = static_cast<int>(state.range(1));
    test_support::TempDir scratch;
    const fs::path& dir = scratch.path();
    const fs::path store = dir / "tasks";
    fill_store(store, records);
    writeFile(dir / "provider.json", R"({"provider": "llama.cpp"})");
    nlohmann::json list = nlohmann::json::array();
    for (int i = 0; i < servers; ++i)
        list.push_back(
            {{"id", "srv" + std::to_string(i)},
             {"command", "python3"},
             {"args", {std::string(VELMORA_SOURCE_DIR) + "/tests/agent-mcp-stdio/scripted_mcp_server.py"}}});
    writeFile(dir / "mcp.json", nlohmann::json{{"servers", list}}.dump());

    agent_ffi::RunRequest request;
    request.prompt = "Sort the downloads folder.";
    request.store_dir = store.string();
    request.origin = {agent_ffi::OriginKind::Peer, ""};

    for (auto _ : state) {
        auto handle = agent_ffi::RunHandle::create();
        auto emitter = std::make_shared<StopAtStart>(handle);
        handle->try_start();
        const auto begin = std::chrono::steady_clock::now();
        const std::int32_t code = agent_ffi::start_run(
            handle, request, "", emitter, true, std::make_shared<agent_backend_desktop::FakeBackend>());
        if (code != 8) state.SkipWithError("the run did not stop at its start");
        state.SetIterationTime(std::chrono::duration<double>(emitter->started - begin).count());
        state.PauseTiming();
        // Leave the store as it was: drop the record this run made.
        for (const auto& entry : fs::directory_iterator(store))
            if (entry.path().filename().string().rfind("task-", 0) != 0) fs::remove(entry.path());
        state.ResumeTiming();
    }
}
BENCHMARK(BM_StartToFirstModelRequest)
    ->ArgsProduct({{0, 200, 2000}, {0, 3}})
    ->ArgNames({"records", "servers"})
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
