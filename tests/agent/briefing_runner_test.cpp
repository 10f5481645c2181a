// Briefings: the notes folder "vault.json" names, prompts composed by the runtime (scripted),
// pages filed byte for byte in local time, and the newest pages listed for the phone.

#include "app/agent/briefing_runner.h"

#include "app/agent/fake_agent_runtime.h"
#include "app/agent/ffi_agent_runtime.h"
#include "platform/fake/fake_log_sink.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdlib>
#include <ctime>

namespace agent_host {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// 2026-03-09 22:59:30 UTC: 23:59 on the 9th in a zone one hour east, the next day after midnight.
const auto kLateEvening = std::chrono::system_clock::from_time_t(1773097170);

// Runs the briefings against real folders in a temporary directory and a scripted runtime, with
// the process's time zone fixed. Members initialise in declaration order, so `dir` must stay ahead
// of the two paths built from it, and `sink` ahead of `scoped`.
class BriefingRunnerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Copied into a string at once, because the pointer from getenv may no longer be valid
        // after setenv changes the variable.
        if (const char* zone = std::getenv("TZ")) savedZone_ = zone;
        ::setenv("TZ", "CET-1", 1);  // a fixed zone that needs no time-zone data
        ::tzset();
        fs::create_directories(notes);
        fs::create_directories(data);
        // The extra key shows that unknown members of the file are tolerated.
        writeFile(data / "vault.json", json{{"root", notes.string()}, {"other", 1}}.dump());
    }
    // The environment belongs to the whole process, so the zone is put back for tests that run
    // later in it.
    void TearDown() override {
        if (savedZone_)
            ::setenv("TZ", savedZone_->c_str(), 1);
        else
            ::unsetenv("TZ");
        ::tzset();
    }

    TempDir dir;
    fs::path data = dir / "data";
    fs::path notes = dir / "notes";
    std::shared_ptr<FakeAgentRuntime> runtime = std::make_shared<FakeAgentRuntime>();
    // Built before SetUp writes "vault.json", so the folder's name has to be read when a method is
    // called and not kept from construction.
    BriefingRunner briefings{data, runtime};
    std::shared_ptr<platform::FakeLogSink> sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped{sink};

private:
    // Empty when TZ was not set at all, which TearDown must tell apart from a TZ set to an empty
    // string.
    std::optional<std::string> savedZone_;
};

TEST_F(BriefingRunnerTest, TheNotesFolderIsWhatVaultJsonNamesLiterally) {
    EXPECT_EQ(briefings.vaultRoot(), notes);
    EXPECT_TRUE(briefings.isConfigured());
    writeFile(data / "vault.json", R"({"root":"~/Notes"})");
    // The tilde is not expanded to a home folder; the text becomes the path unchanged.
    EXPECT_EQ(briefings.vaultRoot(), fs::path("~/Notes"));

    // In turn: an empty root, a root that is no string, no root, an array instead of an object,
    // broken JSON and an empty file. Each counts as not configured, so listing gives an empty
    // array and writing gives up silently before it creates a folder.
    for (const char* text : {R"({"root":""})", R"({"root":5})", R"({"path":"/x"})", R"(["/x"])", "{", ""}) {
        writeFile(data / "vault.json", text);
        EXPECT_FALSE(briefings.isConfigured()) << text;
        EXPECT_EQ(briefings.recentJSON(4), "[]");
        EXPECT_EQ(briefings.write("report", BriefingRunner::Slot::Morning, kLateEvening), std::nullopt);
    }
    fs::remove(data / "vault.json");
    EXPECT_EQ(briefings.vaultRoot(), std::nullopt);
    EXPECT_FALSE(fs::exists(notes / "briefings"));
    EXPECT_TRUE(sink->messages("briefing").empty());
}

TEST_F(BriefingRunnerTest, PromptsAskTheRuntimeWithTheLocalDateAndMonth) {
    // The fake starts out with no prompt and an error text of its own, which ends up in the first
    // log line. With that error cleared, the second line falls back to "unknown".
    EXPECT_EQ(briefings.prompt(BriefingRunner::Slot::Evening, kLateEvening), std::nullopt);
    runtime->setLastError(std::nullopt);
    runtime->setBriefingPrompt(std::nullopt, std::nullopt);
    EXPECT_EQ(briefings.prompt(BriefingRunner::Slot::Morning, kLateEvening), std::nullopt);
    EXPECT_EQ(
        sink->messages("briefing"),
        (std::vector<std::string>{"no briefing to compose: briefing: no vault is configured on this machine",
                                  "no briefing to compose: unknown"}));

    runtime->setBriefingPrompt("Write the evening report.");
    EXPECT_EQ(briefings.prompt(BriefingRunner::Slot::Evening, kLateEvening), "Write the evening report.");
    // A string the runtime hands out has to be given back once it is copied; a count above zero
    // would be a leak.
    EXPECT_EQ(runtime->outstandingStrings(), 0u);
    const auto calls = runtime->briefingCalls();
    // The two calls that gave no prompt are recorded as well, so the successful one is at index 2.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[2].storeDirectory, (data / "tasks").string());
    EXPECT_EQ(calls[2].slot, "evening");
    EXPECT_EQ(calls[2].date, "2026-03-09");
    EXPECT_EQ(calls[2].month, "2026-03");
    EXPECT_EQ(calls[1].slot, "morning");
}

TEST_F(BriefingRunnerTest, APageIsFiledWithItsFrontMatterAndReplacedByTheNextOfItsName) {
    // Blank space around the text is trimmed and one newline ends the page, while the empty line
    // between the paragraphs stays.
    const auto page = briefings.write("\n \n  First line.\n\nLast line.  \n\n", BriefingRunner::Slot::Evening,
                                      kLateEvening);
    ASSERT_EQ(page, notes / "briefings" / "2026-03-09-evening.md");
    EXPECT_EQ(
        readFile(*page),
        "---\ndate: 2026-03-09\nslot: evening\ngenerated: 2026-03-09 23:59 CET\nsource: Halcyrine\n---\n\n"
        "First line.\n\nLast line.\n");
    EXPECT_EQ(sink->messages("briefing"), (std::vector<std::string>{"wrote 2026-03-09-evening.md"}));

    // Date and slot alone make the file name, so a second evening page of the same day replaces
    // the first. The count of one entry also shows that no temporary file stays behind.
    briefings.write("Second.", BriefingRunner::Slot::Evening, kLateEvening);
    EXPECT_TRUE(readFile(*page).ends_with("---\n\nSecond.\n"));
    EXPECT_EQ(std::distance(fs::directory_iterator(notes / "briefings"), fs::directory_iterator()), 1);
}

TEST_F(BriefingRunnerTest, FailuresToFileAreLoggedAndLeaveThePageAlone) {
    writeFile(notes / "briefings", "a file where the folder belongs");
    EXPECT_EQ(briefings.write("x", BriefingRunner::Slot::Morning, kLateEvening), std::nullopt);
    ASSERT_EQ(sink->messages("briefing").size(), 1u);
    EXPECT_TRUE(sink->messages("briefing")[0].starts_with("could not create " +
                                                          (notes / "briefings").string() + ": "));

    fs::remove(notes / "briefings");
    // A folder that bears the page's name makes the write itself fail, after the "briefings"
    // folder was found in order.
    fs::create_directories(notes / "briefings" / "2026-03-09-morning.md");
    EXPECT_EQ(briefings.write("x", BriefingRunner::Slot::Morning, kLateEvening), std::nullopt);
    EXPECT_TRUE(sink->messages("briefing")[1].starts_with("could not write the briefing: "));
    EXPECT_TRUE(fs::is_directory(notes / "briefings" / "2026-03-09-morning.md"));
}

TEST_F(BriefingRunnerTest, TheNewestPagesAreListedByNameWithDateAndSlot) {
    const fs::path folder = notes / "briefings";
    fs::create_directories(folder);
    // Names sort in descending byte order, where letters come after digits, so "weekly-summary.md"
    // and "notes.md" precede the dated pages. The extension must be ".md" in lower case. A name
    // without a known slot is listed as morning, and "notes" is too short to yield a date.
    for (const char* name : {"2026-03-09-evening.md", "2026-03-09-morning.md", "2026-03-10-morning.md",
                             "notes.md", "weekly-summary.md", "x.txt", "x.MD", "2026-03-08-evening.md"})
        writeFile(folder / name, std::string("page ") + name);

    std::vector<std::string> listed;
    const json all = json::parse(briefings.recentJSON(10));
    for (const auto& page : all)
        listed.push_back(page["date"].get<std::string>() + "|" + page["slot"].get<std::string>());
    EXPECT_EQ(listed,
              (std::vector<std::string>{"weekly|morning", "|morning", "2026-03-10|morning",
                                        "2026-03-09|morning", "2026-03-09|evening", "2026-03-08|evening"}));
    EXPECT_EQ(all[2]["body"], "page 2026-03-10-morning.md");

    // Four highest names; one of them unreadable leaves three.
    writeFile(folder / "notes.md", "\xff not UTF-8");
    // The limit picks names before the pages are read: weekly, notes, the 10th and the morning of
    // the 9th. Dropping the unreadable "notes.md" does not bring in the evening page as a
    // replacement.
    const json four = json::parse(briefings.recentJSON(4));
    ASSERT_EQ(four.size(), 3u);
    EXPECT_EQ(four[2]["date"], "2026-03-09");
    EXPECT_EQ(briefings.recentJSON(0), "[]");
}

TEST_F(BriefingRunnerTest, PagesLongerThanTwelveThousandCharactersAreCutForThePhone) {
    const fs::path folder = notes / "briefings";
    fs::create_directories(folder);
    // A flag of two code points counts as one character.
    const std::string flag = "\U0001F1E8\U0001F1ED";
    // 11,999 letters and one flag make exactly 12,000 characters, though 12,001 code points and
    // 12,007 bytes. This page passes whole; one more letter brings the cut, which must not split
    // the flag.
    const std::string exact = std::string(11999, 'a') + flag;
    writeFile(folder / "2026-03-10-morning.md", exact);
    writeFile(folder / "2026-03-09-morning.md", exact + "b");

    const json pages = json::parse(briefings.recentJSON(4));
    ASSERT_EQ(pages.size(), 2u);
    EXPECT_EQ(pages[0]["body"], exact);
    EXPECT_EQ(pages[1]["body"],
              exact + "\n\n\u2026 (trimmed for the phone; the full report is in your notes)");
    // Size in bytes: two newlines, three bytes for the ellipsis, then 58 for the space and the
    // bracketed text.
    EXPECT_EQ(BriefingRunner::kTrimmedNote.size(), 63u);
}

TEST_F(BriefingRunnerTest, TheScheduleRunnerNamesTheSlotAndGivesUnixSeconds) {
    // Calls go through the base class here, whose overloads take the slot as text and the time as
    // Unix seconds; 1773097170 is the same moment as kLateEvening.
    ScheduledBriefings& scheduled = briefings;
    EXPECT_TRUE(scheduled.isConfigured());
    runtime->setBriefingPrompt("Compose.");
    EXPECT_EQ(scheduled.prompt("evening", 1773097170), "Compose.");
    EXPECT_EQ(runtime->briefingCalls().back().date, "2026-03-09");
    EXPECT_EQ(scheduled.write("Done.", "evening", 1773097170), notes / "briefings" / "2026-03-09-evening.md");

    // An unknown slot is refused before the runtime is asked, so its call count stays at one. Case
    // matters: "Evening" is not "evening".
    EXPECT_EQ(scheduled.prompt("Evening", 1773097170), std::nullopt);
    EXPECT_EQ(scheduled.write("Done.", "noon", 1773097170), std::nullopt);
    EXPECT_EQ(runtime->briefingCalls().size(), 1u);
    EXPECT_EQ(sink->messages("briefing"),
              (std::vector<std::string>{"wrote 2026-03-09-evening.md",
                                        "no briefing to compose: unknown slot 'Evening'",
                                        "could not write the briefing: unknown slot 'noon'"}));
}

TEST_F(BriefingRunnerTest, TheRuntimeLibraryComposesFromTheNotes) {
    // Uses the real runtime library in place of the fake. The notes folder exists but is still
    // empty, so the library has nothing to compose from and its own error text reaches the log.
    BriefingRunner real(data, std::make_shared<FfiAgentRuntime>());
    EXPECT_EQ(real.prompt(BriefingRunner::Slot::Morning, kLateEvening), std::nullopt);
    EXPECT_EQ(
        sink->messages("briefing"),
        (std::vector<std::string>{"no briefing to compose: briefing: the notes held nothing to report on"}));
    fs::create_directories(notes / "projects");
    writeFile(notes / "projects" / "_status.md", "# Status\nShip the beta.\n");
    const auto prompt = real.prompt(BriefingRunner::Slot::Evening, kLateEvening);
    ASSERT_TRUE(prompt);
    // Looks only for the note's own sentence, so the library may change the wording around it.
    EXPECT_NE(prompt->find("Ship the beta."), std::string::npos);
}

TEST(BriefingSlot, ReadsOnlyTheExactNames) {
    EXPECT_EQ(BriefingRunner::slotFrom("morning"), BriefingRunner::Slot::Morning);
    EXPECT_EQ(BriefingRunner::slotFrom("evening"), BriefingRunner::Slot::Evening);
    // Wrong case, a trailing space, an empty text and an unknown word are refused; nothing is
    // trimmed or folded first.
    for (const char* text : {"Morning", "morning ", "", "noon"})
        EXPECT_EQ(BriefingRunner::slotFrom(text), std::nullopt);
    EXPECT_EQ(BriefingRunner::slotName(BriefingRunner::Slot::Evening), "evening");
}

}  // namespace
}  // namespace agent_host
