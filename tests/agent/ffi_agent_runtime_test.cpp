// The application's runtime is the real libvelmora_agent.so: due times, briefing prompts and
// their strings, and the last error come from the library itself, through the same seam the
// briefings, the bridge and the schedules use.

#include "app/agent/ffi_agent_runtime.h"
#include "app/agent/briefing_runner.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

namespace agent_host {
namespace {

namespace fs = std::filesystem;
using test_support::TempDir;
using test_support::writeFile;

// Checks the real library's return values and error texts through the runtime object, without
// completing a run. Times are passed in as fixed numbers, so the results do not depend on the
// clock. The prompt tests work in a temporary folder where the library looks for vault.json beside
// the task store path. The run test stays with calls that are refused before an event is sent.
TEST(FfiAgentRuntime, GivesTheLibrarysDueTimesAndItsErrors) {
    FfiAgentRuntime runtime;
    // 2026-12-17 12:00 UTC, a Thursday.
    constexpr std::int64_t now = 1797508800;
    struct Case {
        const char* cadence;
        std::int64_t utcOffset;
        std::int64_t due;
    };
    // Noon decides the day: 07:00 has passed, so the next is 12 + 7 = 19 hours away, while 14:30
    // is still ahead today, 2.5 hours off. The one-off time 42 is long past and comes back
    // unchanged.
    const Case cases[] = {
        {R"({"kind":"daily","hour":7,"minute":0})", 0, now + 19 * 3600},
        {R"({"kind":"daily","hour":14,"minute":30})", 0, now + 2 * 3600 + 1800},
        // 14:30 in UTC+1 is 13:30 UTC.
        {R"({"kind":"daily","hour":14,"minute":30})", 3600, now + 3600 + 1800},
        {R"({"kind":"every_hours","hours":3})", 0, now + 3 * 3600},
        {R"({"kind":"once","at_unix":42})", 0, 42},
    };
    for (const auto& c : cases)
        EXPECT_EQ(runtime.scheduleNextRun(c.cadence, now, c.utcOffset), c.due) << c.cadence;

    EXPECT_EQ(runtime.scheduleNextRun(R"({"kind":"fortnightly"})", now, 0), -1);
    // Stops the test here if there is no text, because the next check dereferences the optional.
    ASSERT_TRUE(runtime.lastErrorText());
    EXPECT_EQ(runtime.lastErrorText()->rfind("schedule: unreadable cadence", 0), 0u)
        << *runtime.lastErrorText();
    EXPECT_EQ(runtime.scheduleNextRun(nullptr, now, 0), -1);
    EXPECT_EQ(runtime.lastErrorText(), "schedule: cadence is required");
}

TEST(FfiAgentRuntime, BriefingPromptsComeFromTheNotesAndGoBackToTheLibrary) {
    TempDir dir;
    FfiAgentRuntime runtime;
    // Only the path matters: the tasks folder is not created in this test. Its parent is where
    // vault.json is expected.
    const std::string store = (dir / "tasks").string();

    // No notes folder named beside the task store: nothing, and the reason.
    EXPECT_EQ(runtime.briefingPrompt(store.c_str(), "morning", "2026-12-17", "2026-12"), nullptr);
    EXPECT_EQ(runtime.lastErrorText(), "briefing: no vault is configured on this machine");
    runtime.stringFree(nullptr);

    fs::create_directories(dir / "notes" / "projects");
    // Written after the first call failed, yet the same runtime object finds it on the next call,
    // so the missing vault is not remembered.
    writeFile(dir / "vault.json", "{\"root\": \"" + (dir / "notes").string() + "\"}");
    writeFile(dir / "notes" / "projects" / "_status.md", "# Status\nShip the beta.\n");
    // The library's pointer goes straight into takeString, which gives it back and leaves the test
    // an ordinary string, or nothing if the call returned null.
    const auto prompt =
        runtime.takeString(runtime.briefingPrompt(store.c_str(), "evening", "2026-12-17", "2026-12"));
    ASSERT_TRUE(prompt);
    // Looks only for a line from the note, so the rest of the prompt's wording can change without
    // breaking the test.
    EXPECT_NE(prompt->find("Ship the beta."), std::string::npos) << *prompt;
}

// The context must point to an int that outlives the run; kind and text are ignored because only
// the number of events matters.
void countEvent(const char*, const char*, void* context) {
    ++*static_cast<int*>(context);
}

TEST(FfiAgentRuntime, RefusesARunWithoutPromptOrKeyBeforeAnyEvent) {
    TempDir dir;
    FfiAgentRuntime runtime;
    const std::string store = (dir / "tasks").string();
    int events = 0;
    EXPECT_EQ(runtime.runScoped(nullptr, "key", store.c_str(), "", nullptr, nullptr, 1, countEvent, &events),
              run_code::kBadArguments);
    EXPECT_EQ(runtime.lastErrorText(), "prompt is required");
    // The prompt is present this time, so the missing key is what stops the run. The error text
    // replaces the one from the call before.
    EXPECT_EQ(runtime.runScoped("p", nullptr, store.c_str(), "", nullptr, nullptr, 1, countEvent, &events),
              run_code::kBadArguments);
    EXPECT_EQ(runtime.lastErrorText(), "api_key is required");
    EXPECT_EQ(events, 0);
    // Nothing is running: a cancel changes nothing.
    runtime.cancel();
    // The cancel neither clears nor replaces the last error.
    EXPECT_EQ(runtime.lastErrorText(), "api_key is required");
}

TEST(FfiAgentRuntime, BriefingsWithoutANotesFolderComposeNothing) {
    TempDir dir;
    // The runner is given the data folder itself, not the task store inside it. The folder is
    // empty, so no vault.json names a notes folder.
    BriefingRunner briefings(dir.path(), std::make_shared<FfiAgentRuntime>());
    EXPECT_EQ(briefings.prompt("morning", 1797508800), std::nullopt);
}

}  // namespace
}  // namespace agent_host
