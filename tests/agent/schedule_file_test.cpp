// "schedule.json": strict reading, compact writing, the phone's upserts and removals, the next
// due time with the local zone (Europe/Berlin across its DST change), and the mends: an
// unreadable file kept aside before a change, one lock over every read-modify-write, owner-only
// mode.

#include "app/agent/schedule_file.h"

#include "app/agent/briefing_runner.h"
#include "app/agent/fake_agent_runtime.h"
#include "app/agent/json_text.h"
#include "kit/schedule_rules.h"
#include "platform/fake/fake_log_sink.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <thread>

#include <sys/stat.h>

namespace {

using agent_host::ScheduleEntry;
using agent_host::ScheduleFile;
using kit::ScheduleRules;
using test_support::readFile;
using test_support::writeFile;

// Sets the process's time zone for one scope.
class ScopedTimeZone {
public:
    explicit ScopedTimeZone(const char* zone) {
        if (const char* old = std::getenv("TZ")) previous_ = old;
        ::setenv("TZ", zone, 1);
        ::tzset();
    }
    ~ScopedTimeZone() {
        if (previous_) {
            ::setenv("TZ", previous_->c_str(), 1);
        } else {
            ::unsetenv("TZ");
        }
        ::tzset();
    }

private:
    std::optional<std::string> previous_;
};

// 2026-12-17 10:00:00 UTC, a Thursday.
constexpr std::int64_t kNow = 1797501600;

class ScheduleFileTest : public ::testing::Test {
protected:
    ScheduleFileTest() : zone_("UTC") {}

    ScheduleFile file() {
        return ScheduleFile(
            {dir_.path(), runtime_, [this] { return provider_; }, [this] { return now_.load(); }});
    }
    std::string text() const { return readFile(dir_ / "schedule.json"); }
    bool exists() const { return std::filesystem::exists(dir_ / "schedule.json"); }
    void store(const std::string& bytes) { writeFile(dir_ / "schedule.json", bytes); }
    std::vector<std::filesystem::path> setAside() const {
        std::vector<std::filesystem::path> found;
        for (const auto& item : std::filesystem::directory_iterator(dir_.path())) {
            if (item.path().filename().string().starts_with("schedule.json.unreadable-"))
                found.push_back(item.path());
        }
        return found;
    }

    ScopedTimeZone zone_;
    test_support::TempDir dir_;
    std::shared_ptr<agent_host::FakeAgentRuntime> runtime_ = std::make_shared<agent_host::FakeAgentRuntime>();
    std::string provider_ = "claude";
    std::atomic<std::int64_t> now_{kNow};
};

constexpr const char* kDaily =
    R"({"id":"d","prompt":"Sort mail","cadence":{"kind":"daily","hour":7,"minute":0},"enabled":true,)"
    R"("next_run_unix":1800000000,"last_run_unix":5,"last_outcome":"ok","scope":"work/a"})";

TEST(ScheduleEntryJson, ReadsTheFileStrictly) {
    struct Case {
        const char* name;
        std::string text;
        bool readable;
    };
    const std::string cadence = R"("cadence":{"kind":"daily","hour":7,"minute":0})";
    auto entry = [&](const std::string& fields) {
        return "[{\"id\":\"a\",\"prompt\":\"p\"," + cadence + ",\"enabled\":true," + fields + "}]";
    };
    const Case cases[] = {
        {"minimal", entry(R"("next_run_unix":0)"), true},
        {"largest u64", entry(R"("next_run_unix":18446744073709551615)"), true},
        {"null optionals read as absent", entry(R"("next_run_unix":1,"last_run_unix":null,"scope":null)"),
         true},
        {"unknown keys skipped", entry(R"("next_run_unix":1,"color":"red")"), true},
        {"missing next run", entry(R"("last_run_unix":1)"), false},
        {"null next run", entry(R"("next_run_unix":null)"), false},
        {"negative", entry(R"("next_run_unix":-1)"), false},
        {"fraction", entry(R"("next_run_unix":1.5)"), false},
        {"whole number written as a fraction", entry(R"("next_run_unix":1.0)"), false},
        {"beyond u64", entry(R"("next_run_unix":18446744073709551616)"), false},
        {"string number", entry(R"("next_run_unix":"1")"), false},
        {"optional of the wrong type", entry(R"("next_run_unix":1,"scope":5)"), false},
        {"last run negative", entry(R"("next_run_unix":1,"last_run_unix":-5)"), false},
        {"enabled 1", R"([{"id":"a","prompt":"p",)" + cadence + R"(,"enabled":1,"next_run_unix":1}])", false},
        {"hour 256",
         R"([{"id":"a","prompt":"p","cadence":{"kind":"daily","hour":256,"minute":0},"enabled":true,"next_run_unix":1}])",
         false},
        {"hour 255 fits",
         R"([{"id":"a","prompt":"p","cadence":{"kind":"daily","hour":255,"minute":0},"enabled":true,"next_run_unix":1}])",
         true},
        {"cadence kind missing",
         R"([{"id":"a","prompt":"p","cadence":{"hour":7},"enabled":true,"next_run_unix":1}])", false},
        {"cadence as array",
         R"([{"id":"a","prompt":"p","cadence":["daily",7,0],"enabled":true,"next_run_unix":1}])", false},
        {"entry as array", R"([["a","p",{"kind":"once"},true,1]])", false},
        {"one bad entry spoils all",
         entry(R"("next_run_unix":1)").substr(0, entry(R"("next_run_unix":1)").size() - 1) +
             R"(,{"id":"b"}])",
         false},
        {"not an array", R"({"id":"a"})", false},
        {"empty array", "[]", true},
        {"trailing text", "[] x", false},
    };
    for (const Case& c : cases) {
        std::vector<ScheduleEntry> entries;
        EXPECT_EQ(static_cast<bool>(agent_host::readScheduleEntries(c.text, entries)), c.readable) << c.name;
    }
}

TEST(ScheduleEntryJson, WritesCompactlyInDeclaredOrderLeavingAbsentKeysOut) {
    ScheduleEntry entry;
    entry.id = "w/1";
    entry.prompt = "Check \"inbox\"";
    entry.cadence = {"weekdays", std::nullopt, 9, 15, std::nullopt};
    entry.enabled = true;
    entry.nextRunUnix = 18446744073709551615ull;
    entry.lastOutcome = "caf\xC3\xA9";
    entry.briefing = "morning";
    EXPECT_EQ(
        agent_host::encodeScheduleEntries({entry}),
        R"([{"id":"w/1","prompt":"Check \"inbox\"","cadence":{"kind":"weekdays","hour":9,"minute":15},)"
        R"("enabled":true,"next_run_unix":18446744073709551615,"last_outcome":"café","briefing":"morning"}])");
    EXPECT_EQ(agent_host::encodeScheduleEntries({}), "[]");

    std::vector<ScheduleEntry> back;
    ASSERT_TRUE(agent_host::readScheduleEntries(agent_host::encodeScheduleEntries({entry, entry}), back));
    EXPECT_EQ(back, (std::vector<ScheduleEntry>{entry, entry}));
}

TEST_F(ScheduleFileTest, UpsertMergesWithTheStoredEntry) {
    auto schedules = file();
    store(std::string("[") + kDaily + "]");
    // Leaves out next run, outcome and scope: the stored values stay.
    schedules.upsert(
        R"({"id":"d","prompt":"Sort all mail","cadence":{"kind":"daily","hour":8},"enabled":true})");
    auto entries = schedules.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].prompt, "Sort all mail");
    EXPECT_EQ(entries[0].nextRunUnix, 1800000000u);  // in the future: kept though the cadence changed
    EXPECT_EQ(entries[0].lastOutcome, "ok");
    EXPECT_EQ(entries[0].scope, "work/a");
    // The cadence comes whole from the phone, never merged key by key.
    EXPECT_EQ(entries[0].cadence,
              (ScheduleEntry::Cadence{"daily", std::nullopt, 8, std::nullopt, std::nullopt}));

    // "scope": null clears it.
    schedules.upsert(R"({"id":"d","scope":null})");
    entries = schedules.entries();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].scope, std::nullopt);
    EXPECT_EQ(entries[0].prompt, "Sort all mail");
}

TEST_F(ScheduleFileTest, UpsertOfANewEntryAndItsDueTime) {
    auto schedules = file();
    const std::string base = R"({"id":"n","prompt":"p","enabled":true,)";
    struct Case {
        const char* name;
        std::string json;
        std::optional<std::uint64_t> stored;  // none: nothing is written
    };
    const Case cases[] = {
        {"without a next run", base + R"("cadence":{"kind":"daily","hour":7,"minute":0}})", std::nullopt},
        // 07:00 local (UTC here) after 10:00: tomorrow.
        {"0 is computed", base + R"("cadence":{"kind":"daily","hour":7,"minute":0},"next_run_unix":0})",
         kNow - 3 * 3600 + 86400},
        {"a future value stays",
         base + R"("cadence":{"kind":"daily","hour":7,"minute":0},"next_run_unix":1900000000})", 1900000000u},
        {"a past once is due at its time",
         base + R"("cadence":{"kind":"once","at_unix":1000},"next_run_unix":0})", 1000u},
        {"monthly cannot be computed", base + R"("cadence":{"kind":"monthly"},"next_run_unix":0})",
         std::nullopt},
        {"monthly in the future is kept",
         base + R"("cadence":{"kind":"monthly"},"next_run_unix":1900000000})", 1900000000u},
        {"enabled 1",
         R"({"id":"n","prompt":"p","enabled":1,"cadence":{"kind":"once","at_unix":1},"next_run_unix":5})",
         std::nullopt},
        {"not an object", R"(["n"])", std::nullopt},
        {"id not a string",
         R"({"id":5,"prompt":"p","enabled":true,"cadence":{"kind":"once","at_unix":1},"next_run_unix":5})",
         std::nullopt},
        {"not JSON", "{", std::nullopt},
    };
    for (const Case& c : cases) {
        std::filesystem::remove(dir_ / "schedule.json");
        schedules.upsert(c.json);
        if (!c.stored) {
            EXPECT_FALSE(exists()) << c.name;
            continue;
        }
        const auto entries = schedules.entries();
        ASSERT_EQ(entries.size(), 1u) << c.name;
        EXPECT_EQ(entries[0].nextRunUnix, *c.stored) << c.name;
    }
}

TEST_F(ScheduleFileTest, UpsertAppliesTheSaveRulesOfTheActiveProvider) {
    auto schedules = file();
    const std::string refused(ScheduleRules::refusedOutcome);
    const auto entry = [](bool enabled, const std::string& extra = "") {
        return std::string(
                   R"({"id":"e","prompt":"p","cadence":{"kind":"every_hours","hours":2},"next_run_unix":1900000000,"enabled":)") +
               (enabled ? "true" : "false") + extra + "}";
    };
    provider_ = "claude-code";
    // Switched on over a stored false: off, with the refusal.
    schedules.upsert(entry(false));
    schedules.upsert(entry(true));
    auto stored = schedules.entries().at(0);
    EXPECT_FALSE(stored.enabled);
    EXPECT_EQ(stored.lastOutcome, refused);

    // Over a stored true it stays on.
    std::filesystem::remove(dir_ / "schedule.json");
    provider_ = "claude";
    schedules.upsert(entry(true));
    provider_ = "claude-code";
    schedules.upsert(entry(true, R"(,"prompt":"q")"));
    stored = schedules.entries().at(0);
    EXPECT_TRUE(stored.enabled);
    EXPECT_EQ(stored.lastOutcome, std::nullopt);

    // A stale refusal goes once the entry is on under another provider.
    std::filesystem::remove(dir_ / "schedule.json");
    provider_ = "claude";
    schedules.upsert(entry(true, ",\"last_outcome\":\"" + refused + "\""));
    stored = schedules.entries().at(0);
    EXPECT_TRUE(stored.enabled);
    EXPECT_EQ(stored.lastOutcome, std::nullopt);
}

TEST_F(ScheduleFileTest, IdsNameEntriesAfterNormalisationAndDuplicatesAreHandledAsStored) {
    auto schedules = file();
    const std::string composed = "caf\xC3\xA9";
    const std::string decomposed = "cafe\xCC\x81";
    const auto entry = [](const std::string& id, const std::string& prompt) {
        return R"({"id":")" + id + R"(","prompt":")" + prompt +
               R"(","cadence":{"kind":"once","at_unix":1},"enabled":true,"next_run_unix":1900000000})";
    };
    store("[" + entry("x", "first") + "," + entry("x", "second") + "," + entry(composed, "cafe") + "]");
    schedules.upsert(R"({"id":"x","prompt":"changed"})");
    schedules.upsert(R"({"id":")" + decomposed + R"(","prompt":"still one"})");
    auto entries = schedules.entries();
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].prompt, "changed");
    EXPECT_EQ(entries[1].prompt, "second");
    EXPECT_EQ(entries[2].prompt, "still one");

    schedules.remove("x");
    entries = schedules.entries();
    ASSERT_EQ(entries.size(), 1u);
    schedules.remove(decomposed);
    EXPECT_EQ(text(), "[]");
}

TEST_F(ScheduleFileTest, AnySaveDropsUnknownKeysAndWritesCompactOwnerOnlyBytes) {
    auto schedules = file();
    const std::string pretty =
        "[\n  {\"id\": \"k\", \"prompt\": \"p\", \"color\": \"red\",\n"
        "   \"cadence\": {\"kind\": \"once\", \"at_unix\": 1, \"extra\": 2},\n"
        "   \"enabled\": false, \"next_run_unix\": 1}\n]\n";
    store(pretty);
    ::chmod((dir_ / "schedule.json").c_str(), 0644);
    // Removing an id that is not there still rewrites the file.
    schedules.remove("missing");
    EXPECT_EQ(
        text(),
        R"([{"id":"k","prompt":"p","cadence":{"kind":"once","at_unix":1},"enabled":false,"next_run_unix":1}])");
    struct stat info {};
    ASSERT_EQ(::stat((dir_ / "schedule.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
    // A missing file reads as empty; a removal then writes "[]".
    std::filesystem::remove(dir_ / "schedule.json");
    EXPECT_TRUE(schedules.entries().empty());
    schedules.remove("k");
    EXPECT_EQ(text(), "[]");
}

TEST_F(ScheduleFileTest, AnUnreadableFileIsKeptAsideBeforeAChangeIsWritten) {
    platform::ScopedLogSink logs(std::make_shared<platform::FakeLogSink>());
    auto schedules = file();
    const std::string damaged = R"([{"id":"a","prompt":"Back up photos","enabled":1}])";
    for (int round = 0; round < 2; ++round) {
        store(damaged);
        EXPECT_TRUE(schedules.entries().empty());  // nothing in it is due
        if (round == 0) {
            schedules.upsert(
                R"({"id":"n","prompt":"p","cadence":{"kind":"once","at_unix":9},"enabled":true,"next_run_unix":0})");
            ASSERT_EQ(schedules.entries().size(), 1u);
        } else {
            schedules.remove("a");
            EXPECT_EQ(text(), "[]");
        }
    }
    const auto aside = setAside();
    ASSERT_EQ(aside.size(), 2u);
    for (const auto& path : aside) EXPECT_EQ(readFile(path), damaged);
}

TEST_F(ScheduleFileTest, AFileThatCannotBeReadIsLeftExactlyAsItIsAndNothingIsWritten) {
    const auto path = dir_ / "schedule.json";
    const struct {
        const char* name;
        std::function<void()> make;
        std::function<bool()> stillThere;
        std::string why;
    } cases[] = {
        // A regular file whose reading fails (the tests run as root, whom file modes do not stop).
        {"unreadable", [&] { std::filesystem::create_symlink("/proc/self/mem", path); },
         [&] { return std::filesystem::read_symlink(path) == "/proc/self/mem"; }, "Input/output error (os error 5)"},
        // Nothing may wait for a writer.
        {"FIFO", [&] { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         [&] { return std::filesystem::is_fifo(path); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<platform::FakeLogSink>();
        platform::ScopedLogSink logs(sink);
        auto schedules = file();
        c.make();
        EXPECT_TRUE(schedules.entries().empty());
        EXPECT_FALSE(schedules.change([](std::vector<ScheduleEntry>& entries) {
            entries.clear();
            return true;
        }));
        schedules.upsert(
            R"({"id":"n","prompt":"p","cadence":{"kind":"once","at_unix":9},"enabled":true,"next_run_unix":0})");
        schedules.remove("d");
        EXPECT_TRUE(c.stillThere());
        EXPECT_TRUE(setAside().empty());
        EXPECT_EQ(sink->messages("schedule"),
                  std::vector<std::string>(3, "could not read " + path.string() + ": " + c.why +
                                                  "; it is left as it is and the schedules are not changed"));
        std::filesystem::remove(path);
    }
}

TEST_F(ScheduleFileTest, APhonesEntryNestedDeeperThanTheFilesMayIsRefused) {
    auto schedules = file();
    // The entry object is the first level; "extra" (an unknown key, dropped on saving) nests below it.
    const auto entryNesting = [](int levels) {
        const int below = levels - 1;
        return R"({"id":"deep","prompt":"p","cadence":{"kind":"once","at_unix":9},"enabled":true,)"
               R"("next_run_unix":1800000000,"extra":)" +
               std::string(static_cast<std::size_t>(below), '[') + std::string(static_cast<std::size_t>(below), ']') +
               "}";
    };
    const struct {
        int levels;
        bool stored;
    } cases[] = {// The entry reader's limit is the tighter one: fewer than 128 levels.
                 {2, true}, {127, true}, {128, false}, {agent_host::kJsonNestingLimit + 1, false}, {32'700, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.levels);
        std::filesystem::remove(dir_ / "schedule.json");
        schedules.upsert(entryNesting(c.levels));
        EXPECT_EQ(schedules.entries().size(), c.stored ? 1u : 0u);
    }
}

TEST_F(ScheduleFileTest, ChangesFromManyThreadsNeverUndoEachOther) {
    auto schedules = file();
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 10; ++i) {
                const std::string id = std::to_string(t) + "-" + std::to_string(i);
                schedules.upsert(
                    R"({"id":")" + id +
                    R"(","prompt":"p","cadence":{"kind":"every_hours","hours":1},"enabled":true,"next_run_unix":0})");
                if (i % 2 == 1) schedules.remove(std::to_string(t) + "-" + std::to_string(i - 1));
            }
        });
    }
    for (auto& thread : threads) thread.join();
    const auto entries = schedules.entries();
    EXPECT_EQ(entries.size(), 40u);
    for (const auto& entry : entries)
        EXPECT_EQ(std::stoi(entry.id.substr(entry.id.find('-') + 1)) % 2, 1) << entry.id;
}

TEST_F(ScheduleFileTest, DueTimesFollowTheLocalZoneOfThePresentMoment) {
    ScopedTimeZone berlin("Europe/Berlin");
    auto schedules = file();
    const ScheduleEntry::Cadence at0700{"daily", std::nullopt, 7, 0, std::nullopt};
    const ScheduleEntry::Cadence weekdays0700{"weekdays", std::nullopt, 7, 0, std::nullopt};
    struct Case {
        const char* name;
        std::int64_t present;  // the moment whose offset is used
        ScheduleEntry::Cadence cadence;
        std::uint64_t after;
        std::optional<std::uint64_t> next;
    };
    // 2026-03-28 (Saturday) 12:00 CET = 11:00Z; the clocks go forward on Sunday 2026-03-29 at 02:00.
    const std::int64_t saturdayNoon = 1774695600;
    const std::int64_t sunday0600z = 1774764000;  // 07:00 at the offset of Saturday, 08:00 CEST
    const Case cases[] = {
        {"winter: 07:00 CET is 06:00Z", saturdayNoon, at0700, saturdayNoon, sunday0600z},
        // Counted with Saturday's offset, the Sunday run lands at 08:00 CEST: one run shifts.
        {"after the shift: 07:00 CEST is 05:00Z", sunday0600z, at0700, sunday0600z,
         sunday0600z + 86400 - 3600},
        {"weekdays skip the weekend", saturdayNoon, weekdays0700, saturdayNoon, sunday0600z + 86400},
        {"every 0 hours counts as 1",
         saturdayNoon,
         {"every_hours", std::nullopt, std::nullopt, std::nullopt, 0},
         1000,
         4600},
        {"once is its time, past or not",
         saturdayNoon,
         {"once", 5, std::nullopt, std::nullopt, std::nullopt},
         1000,
         5},
        {"hour above 23 counts as 23",
         saturdayNoon,
         {"daily", std::nullopt, 99, 0, std::nullopt},
         saturdayNoon,
         saturdayNoon + 11 * 3600},
        {"a kind the runtime does not know",
         saturdayNoon,
         {"monthly", std::nullopt, std::nullopt, std::nullopt, std::nullopt},
         saturdayNoon,
         std::nullopt},
        {"daily without its hour",
         saturdayNoon,
         {"daily", std::nullopt, std::nullopt, 0, std::nullopt},
         saturdayNoon,
         std::nullopt},
    };
    for (const Case& c : cases) {
        now_ = c.present;
        EXPECT_EQ(schedules.nextRun(c.cadence, c.after), c.next) << c.name;
        // The runtime is given the offset of the present moment: CET before the change, CEST after.
        EXPECT_EQ(runtime_->nextRunCalls().back().utcOffset, c.present == sunday0600z ? 7200 : 3600)
            << c.name;
    }
}

TEST_F(ScheduleFileTest, DefaultBriefingsAreMorningThenEveningAndLeaveOutASlotWithoutADueTime) {
    agent_host::BriefingRunner briefings(dir_.path(), runtime_);
    EXPECT_EQ(
        agent_host::encodeScheduleEntries(briefings.defaultSchedules(kNow)),
        R"([{"id":"briefing-morning","prompt":"Daily morning report","cadence":{"kind":"daily","hour":7,"minute":0},)"
        R"("enabled":true,"next_run_unix":1797577200,"briefing":"morning"},)"
        R"({"id":"briefing-evening","prompt":"Daily evening report","cadence":{"kind":"daily","hour":18,"minute":30},)"
        R"("enabled":true,"next_run_unix":1797532200,"briefing":"evening"}])");
    runtime_->setNextRun(
        [](const agent_core::schedule::Cadence& cadence, std::int64_t now, std::int64_t offset) {
            const auto* daily = std::get_if<agent_core::schedule::Cadence::Daily>(&cadence.value);
            return daily && daily->hour == 7 ? -1 : agent_core::schedule::next_run(cadence, now, offset);
        });
    const auto onlyEvening = briefings.defaultSchedules(kNow);
    ASSERT_EQ(onlyEvening.size(), 1u);
    EXPECT_EQ(onlyEvening[0].id, "briefing-evening");
}

}  // namespace
