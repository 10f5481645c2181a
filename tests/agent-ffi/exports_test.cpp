// The exports that run nothing, through the shared library, where a C program cannot easily
// reach: a notes folder behind the briefing prompt.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "agent-ffi/src/velmora_agent.h"
#include "tests/support/temp_dir.h"

namespace {

using namespace std::string_literals;
using test_support::TempDir;
using test_support::writeFile;
namespace fs = std::filesystem;

std::string last_error() {
    const char* text = hc_agent_last_error();
    return text ? text : "(null)";
}

// A data folder whose "vault.json" names its "notes" folder.
struct Notes {
    TempDir dir;
    std::string store_dir = (dir / "tasks").string();
    Notes() {
        fs::create_directories(dir / "notes" / "projects");
        writeFile(dir / "vault.json", "{\"root\": \"" + (dir / "notes").string() + "\"}");
    }
};

TEST(BriefingPrompt, IsWrittenFromTheNotesAndOwnedByTheCaller) {
    Notes notes;
    writeFile(notes.dir / "notes" / "projects" / "_status.md", "# Status\nShip the beta.\n");
    char* prompt = hc_briefing_prompt(notes.store_dir.c_str(), "evening", "2026-12-17", "2026-12");
    ASSERT_NE(nullptr, prompt) << last_error();
    EXPECT_NE(std::string::npos, std::string(prompt).find("Ship the beta."));
    hc_string_free(prompt);
}

TEST(BriefingPrompt, SaysWhyItHasNone) {
    Notes notes;
    hc_schedule_next_run(nullptr, 0, 0);  // an older failure that must not be reported again
    EXPECT_EQ(nullptr, hc_briefing_prompt(notes.store_dir.c_str(), "morning", "2026-12-17", "2026-12"));
    EXPECT_EQ("briefing: the notes held nothing to report on", last_error());

    writeFile(notes.dir / "notes" / "projects" / "_status.md", "# Status\nA\0B\n"s);
    hc_schedule_next_run(nullptr, 0, 0);
    EXPECT_EQ(nullptr, hc_briefing_prompt(notes.store_dir.c_str(), "morning", "2026-12-17", "2026-12"));
    EXPECT_EQ("briefing: the prompt holds a NUL byte", last_error());
}

}  // namespace
