// Cost of the policy's classification on the paths a run takes for every action and tool
// call: classifying computer actions and command lines, building a tool call's subject and
// running the stop-condition detectors over it, the slowest single window, and the daily
// spend over the task records. Goals: under 50 µs per action; under 100 ms for a 1 MB subject
// without a hit.

#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-policy/src/budget.h"
#include "agent-policy/src/classify.h"
#include "agent-policy/src/stop.h"

namespace {

using agent_core::Action;
using agent_core::AppIdentity;
using namespace agent_policy;

// Times the policy's functions on inputs built before each timed loop, so only the calls are
// measured. kLines feeds the typing and command benchmarks: whole with a Return, cut in two, or as
// bare command lines. Loops over several inputs step an index round them, so the reported time is
// a mean over the mix and not the cost of the worst line. The later benchmarks build tool inputs,
// long windows and task records; two of them treat a detector hit as an error, because their
// inputs are meant to go through without one.
const std::vector<std::string> kLines = {
    "ls -la ~/Projects/velmora && git status --short",
    "rm -rf build && cmake -S . -B build -G Ninja && ninja -C build",
    "git push --force-with-lease origin feature/policy",
    "curl -sS -X POST -H 'content-type: application/json' -d '{\"a\":1}' https://example.test/api/v1/items",
    "sudo apt-get install -y libpcre2-dev",
    "find . -name '*.o' -exec rm {} + ; echo done",
    "sh -c 'cd /tmp && tar xzf archive.tar.gz && ./configure --prefix=/usr/local && make -j4 install'",
    "psql -c 'SELECT * FROM users WHERE email LIKE \"%@example.test\" ORDER BY created_at DESC LIMIT 20'",
    "echo 'Grüße aus Köln — naïve café' | tee notes.txt",
};

std::vector<Action> typed_actions() {
    std::vector<Action> actions;
    for (const std::string& line : kLines) actions.push_back(Action{Action::Type{line + "\n"}});
    return actions;
}

void BM_ClassifyTypedLineInTerminal(benchmark::State& state) {
    const std::vector<Action> actions = typed_actions();
    const std::optional<AppIdentity> terminal = AppIdentity{"org.gnome.Terminal", "Terminal"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(classify::classify_action(actions[i], terminal));
        i = (i + 1) % actions.size();
    }
}
BENCHMARK(BM_ClassifyTypedLineInTerminal);

// The same lines typed in two pieces: the second piece, which sends the Return, is judged with
// the whole line it completes and on its own.
void BM_ClassifyLineTypedInPieces(benchmark::State& state) {
    const std::optional<AppIdentity> terminal = AppIdentity{"org.gnome.Terminal", "Terminal"};
    std::vector<std::unique_ptr<classify::PendingLines>> pending;
    std::vector<Action> endings;
    for (const std::string& line : kLines) {
        // The cut is at half the bytes, wherever that falls: the 36 bytes of the sudo line become
        // "sudo apt-get insta" and "ll -y libpcre2-dev" plus the newline, so the ending alone no
        // longer shows the command.
        const std::size_t half = line.size() / 2;
        pending.push_back(std::make_unique<classify::PendingLines>());
        // The first half is recorded once, here; the loop only calls completed and never records
        // again. Each line has its own PendingLines, so pending[i] and endings[i] belong together
        // and no line's text runs into another's.
        pending.back()->carried_out(Action{Action::Type{line.substr(0, half)}}, terminal);
        endings.push_back(Action{Action::Type{line.substr(half) + "\n"}});
    }
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(pending[i]->completed(endings[i], terminal));
        benchmark::DoNotOptimize(classify::classify_action(endings[i], terminal));
        i = (i + 1) % endings.size();
    }
}
BENCHMARK(BM_ClassifyLineTypedInPieces);

// Takes the same actions as the terminal benchmark and changes only the app, so the gap between
// the two figures shows what the app's identity does to the cost of the same text.
void BM_ClassifyTypedTextInEditor(benchmark::State& state) {
    const std::vector<Action> actions = typed_actions();
    const std::optional<AppIdentity> editor = AppIdentity{"org.gnome.TextEditor", "Text Editor"};
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(classify::classify_action(actions[i], editor));
        i = (i + 1) % actions.size();
    }
}
BENCHMARK(BM_ClassifyTypedTextInEditor);

void BM_ClassifyChord(benchmark::State& state) {
    const std::vector<std::pair<Action, std::optional<AppIdentity>>> cases = {
        {Action{Action::Key{"ctrl+Return"}}, AppIdentity{"thunderbird", "Thunderbird"}},
        {Action{Action::Key{"shift+Delete"}}, AppIdentity{"org.gnome.Nautilus", "Files"}},
        {Action{Action::Key{"cmd+shift+delete"}}, AppIdentity{"com.apple.finder", "Finder"}},
        {Action{Action::Key{"alt+F4"}}, std::nullopt},
        {Action{Action::Key{"ctrl+c"}}, AppIdentity{"firefox", "Firefox"}},
    };
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(classify::classify_action(cases[i].first, cases[i].second));
        i = (i + 1) % cases.size();
    }
}
BENCHMARK(BM_ClassifyChord);

void BM_ClassifyClick(benchmark::State& state) {
    const Action click{Action::LeftClick{}};
    const std::optional<AppIdentity> app = AppIdentity{"org.gnome.SystemMonitor", "System Monitor"};
    for (auto _ : state) benchmark::DoNotOptimize(classify::classify_action(click, app));
}
BENCHMARK(BM_ClassifyClick);

void BM_ClassifyCommand(benchmark::State& state) {
    std::size_t i = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(classify::classify_command(kLines[i]));
        i = (i + 1) % kLines.size();
    }
}
BENCHMARK(BM_ClassifyCommand);

// A tool input of about `bytes` bytes of ordinary prose that sets off no detector.
nlohmann::json prose_input(std::size_t bytes) {
    const std::string sentence =
        "The quarterly notes list every open item, the owners and the dates agreed in the last review. ";
    nlohmann::json items = nlohmann::json::array();
    std::string chunk;
    while (chunk.size() < 4000) chunk += sentence;
    std::size_t total = 0;
    // The added 1 per piece can take total past bytes, but only by one and only on the last piece,
    // so the loop ends and the subtraction never wraps. For 1,000 bytes one piece is enough and
    // total ends at 1,001.
    while (total < bytes) {
        std::string piece = chunk.substr(0, std::min(chunk.size(), bytes - total));
        total += piece.size() + 1;
        items.push_back(std::move(piece));
        if (items.size() == 200) break;
    }
    // True only when the 200-item limit stopped the loop early. The sentence has 94 characters, so
    // chunk grows to 43 * 94 = 4,042 and 200 pieces count 200 * 4,043 = 808,600; for 1,000,000
    // bytes the summary gets the other 191,400.
    if (total < bytes) return nlohmann::json{{"summary", std::string(bytes - total, 'x')}, {"items", items}};
    return nlohmann::json{{"items", items}};
}

void BM_SubjectAndDetect(benchmark::State& state) {
    const nlohmann::json input = prose_input(static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        std::string subject = stop::subject_of("notes__save_document", input);
        std::vector<stop::StopMatch> hits = stop::detect_stop_conditions(subject);
        if (!hits.empty()) state.SkipWithError("unexpected hit");
        benchmark::DoNotOptimize(hits);
    }
    // Counts the size asked for, not the length of the subject string, so throughput is per byte
    // of tool input.
    state.SetBytesProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_SubjectAndDetect)->Arg(1'000)->Arg(100'000)->Arg(1'000'000)->Unit(benchmark::kMicrosecond);

void BM_SubjectAndDetectDeepWide(benchmark::State& state) {
    // Depth 16, each level an object holding 200 names and the next level.
    nlohmann::json level = nlohmann::json::array();
    for (int i = 0; i < 200; ++i) level.push_back("item_name_" + std::to_string(i));
    // Each round wraps the level so far as the last of 200 array entries under a single key, so it
    // adds one object and one array. After 16 rounds the outermost key is level15 and the value
    // holds 200 + 16 * 199 = 3,384 strings.
    for (int depth = 0; depth < 16; ++depth) {
        nlohmann::json wide = nlohmann::json::array();
        for (int i = 0; i < 199; ++i)
            wide.push_back("fieldName" + std::to_string(depth) + "_" + std::to_string(i));
        wide.push_back(level);
        level = nlohmann::json{{"level" + std::to_string(depth), wide}};
    }
    for (auto _ : state) {
        std::string subject = stop::subject_of("store__put", level);
        benchmark::DoNotOptimize(stop::detect_stop_conditions(subject));
    }
}
BENCHMARK(BM_SubjectAndDetectDeepWide)->Unit(benchmark::kMicrosecond);

// The five windows are 3,990 to 4,000 characters long, each repeating one letter or a few words,
// and are expected to set off no detector. The argument is the index into windows, so
// DenseRange(0, 4) below must grow with the list.
void BM_AdversarialWindow(benchmark::State& state) {
    std::vector<std::string> windows;
    windows.push_back("rm -" + std::string(3990, 'r'));
    windows.push_back("rm -" + std::string(3990, 'f') + " ");
    std::string curls;
    for (int i = 0; i < 800; ++i) curls += "curl ";
    windows.push_back(curls);
    std::string stripes;
    for (int i = 0; i < 570; ++i) stripes += "stripe ";
    windows.push_back(stripes);
    std::string kubectl;
    for (int i = 0; i < 266; ++i) kubectl += "kubectl delete ";
    windows.push_back(kubectl);
    const std::string& window = windows[static_cast<std::size_t>(state.range(0))];
    for (auto _ : state) {
        std::vector<stop::StopMatch> hits;
        stop::run_detectors(window, stop::shell_detectors(), hits);
        stop::run_detectors(window, stop::connector_detectors(), hits);
        if (!hits.empty()) state.SkipWithError("unexpected hit");
        benchmark::DoNotOptimize(hits);
    }
}
BENCHMARK(BM_AdversarialWindow)->DenseRange(0, 4)->Unit(benchmark::kMicrosecond);

void BM_SpentUsd(benchmark::State& state) {
    std::vector<agent_core::TaskRecord> records(static_cast<std::size_t>(state.range(0)));
    const char* models[] = {"claude-opus-5", "claude-sonnet-4-6-20260101", "gpt-5", "claude-haiku-4-5"};
    // One record a minute, with the four models taking turns. The time given to spent_usd is that
    // of record 60, so with 200 records 139 lie after it; 2,000 records span over 33 hours and so
    // more than one day.
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].created_at_unix = 1'700'000'000 + i * 60;
        records[i].model = models[i % 4];
        records[i].usage = {12'345 + i, 2'345, 100'000, 5'000};
    }
    for (auto _ : state) benchmark::DoNotOptimize(budget::spent_usd(records, 1'700'000'000 + 3'600));
}
BENCHMARK(BM_SpentUsd)->Arg(200)->Arg(2'000);

}  // namespace
