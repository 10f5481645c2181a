// The host policy reads "policy.json" and "approvals.json" afresh for every question, so each
// answer pays for parsing both files: a typed line in a terminal (classification, then the
// first-use check of the terminal), a first-use tool call (two approval look-ups), the check
// before a model call (settings and prices), and remembering an approval (a whole rewrite).
// Run with 20 and 1,000 stored approvals. The goal for `evaluate` is under 250 µs.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

#include "agent-core/src/bounds.h"
#include "agent-policy/src/host_policy.h"
#include "agent-policy/src/store.h"
#include "tests/support/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using agent_core::Action;
using agent_core::AppIdentity;
using agent_core::ApprovalClass;
using agent_core::Bounds;
using agent_core::Proposal;
using agent_core::Reach;
using agent_policy::FsPolicyStore;
using agent_policy::GrantSubject;
using agent_policy::HostPolicy;

const AppIdentity kTerminal{"org.gnome.Terminal", "Terminal"};

// Both files on disk: a ceiling and a token limit, and `count` approvals of which the last is
// the terminal (so a look-up that finds it walks the whole list).
void write_files(const fs::path& dir, std::int64_t count) {
    agent_policy::Settings settings;
    settings.daily_usd_ceiling = 25.0;
    settings.per_run_input_tokens = 2'000'000;
    if (FsPolicyStore::write_settings(dir, settings)) throw std::runtime_error("cannot write policy.json");
    agent_policy::Approvals approvals = agent_policy::Approvals::fresh();
    for (std::int64_t i = 0; i < count; ++i) {
        agent_policy::Approval entry;
        entry.id = agent_core::policy::new_uuid_v4();
        const bool last = i + 1 == count;
        entry.subject = last ? GrantSubject::app(kTerminal.bundle)
                             : (i % 2 ? GrantSubject::app("org.example.app" + std::to_string(i))
                                      : GrantSubject::tool_server("server" + std::to_string(i)));
        entry.approval_class =
            entry.subject.kind == agent_policy::GrantKind::App ? "new_app" : "new_tool_server";
        entry.scope = i % 3 ? std::optional<std::string>("work") : std::nullopt;
        entry.granted_by = "Pixel 9";
        entry.granted_at = 1'765'929'600 + static_cast<std::uint64_t>(i);
        entry.hlc = {1'765'929'600'000 + static_cast<std::uint64_t>(i), 0, approvals.host_id};
        entry.tombstone = i % 7 == 0;
        approvals.entries.push_back(std::move(entry));
    }
    if (FsPolicyStore::write_approvals(dir, approvals))
        throw std::runtime_error("cannot write approvals.json");
}

void BM_EvaluateTypedLineInTerminal(benchmark::State& state) {
    test_support::TempDir folder;
    write_files(folder.path(), state.range(0));
    HostPolicy policy(std::make_shared<FsPolicyStore>(folder.path()), 1.5, true);
    const Action action{Action::Type{"ls -la ~/projects | grep notes > /tmp/list.txt\n"}};
    const Bounds bounds = Bounds::for_reach(Reach::Tools);
    const Proposal proposal = Proposal::computer_action(action, kTerminal, bounds, false);
    if (!std::holds_alternative<agent_core::Verdict::Allow>(policy.evaluate(proposal).value)) {
        state.SkipWithError("the typed line was not allowed");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(policy.evaluate(proposal));
}
BENCHMARK(BM_EvaluateTypedLineInTerminal)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_EvaluateFirstUseToolCall(benchmark::State& state) {
    test_support::TempDir folder;
    write_files(folder.path(), state.range(0));
    HostPolicy policy = HostPolicy(std::make_shared<FsPolicyStore>(folder.path()), 1.5, true)
                            .with_first_party_tools(std::vector<std::string>{"computer", "remember"});
    const nlohmann::json input = {{"query", "meeting notes from last week"}, {"limit", 20}};
    const Bounds bounds = Bounds::for_reach(Reach::Tools);
    const Proposal proposal = Proposal::tool_call("calendar__search_events", input, bounds, true);
    if (!std::holds_alternative<agent_core::Verdict::Ask>(policy.evaluate(proposal).value)) {
        state.SkipWithError("the first use was not asked about");
        return;
    }
    for (auto _ : state) benchmark::DoNotOptimize(policy.evaluate(proposal));
}
BENCHMARK(BM_EvaluateFirstUseToolCall)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_BeforeModelCall(benchmark::State& state) {
    test_support::TempDir folder;
    write_files(folder.path(), 20);
    HostPolicy policy(std::make_shared<FsPolicyStore>(folder.path()), 1.5, true);
    const agent_core::Usage usage{180'000, 4'000, 150'000, 12'000};
    for (auto _ : state) benchmark::DoNotOptimize(policy.before_model_call(usage, "claude-sonnet-4-6"));
}
BENCHMARK(BM_BeforeModelCall)->Unit(benchmark::kMicrosecond);

void BM_ReadApprovals(benchmark::State& state) {
    test_support::TempDir folder;
    write_files(folder.path(), state.range(0));
    FsPolicyStore store(folder.path());
    for (auto _ : state) benchmark::DoNotOptimize(store.read_approvals());
}
BENCHMARK(BM_ReadApprovals)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

void BM_ReadSettings(benchmark::State& state) {
    test_support::TempDir folder;
    write_files(folder.path(), 20);
    FsPolicyStore store(folder.path());
    for (auto _ : state) benchmark::DoNotOptimize(store.read_settings());
}
BENCHMARK(BM_ReadSettings)->Unit(benchmark::kMicrosecond);

// Remembering an approval already on file: read, stamp, rewrite and sync the whole document.
void BM_Grant(benchmark::State& state) {
    test_support::TempDir folder;
    write_files(folder.path(), state.range(0));
    FsPolicyStore store(folder.path());
    for (auto _ : state) {
        if (store.grant(GrantSubject::app(kTerminal.bundle), ApprovalClass::new_app(), "work", "Pixel 9")) {
            state.SkipWithError("grant failed");
            return;
        }
    }
}
BENCHMARK(BM_Grant)->Arg(20)->Arg(1000)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
