/*
 * Checks the policy store from outside: each test drives it through its public calls, then
 * compares what the store reads back and, for the file-backed kind, often the raw bytes, names and
 * modes of the files too. Settings live in policy.json, approvals in approvals.json, and changes
 * to either go through policy.lock in the same folder. Both update() and grant() return an empty
 * optional on success and the error otherwise, so ASSERT_FALSE around them means "this must work".
 * One test starts this same executable twice as child processes, with environment variables
 * telling each child which writer to be. Stamps are made predictable by handing the store a clock
 * that moves only when the test moves it.
 */
#include "agent-policy/src/store.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <limits>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/file_lock.h"
#include "platform/json_reader.h"
#include "tests/support/process.h"
#include "tests/support/scenario_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace {

namespace fs = std::filesystem;
using agent_core::ApprovalClass;
using agent_core::StopCondition;
using agent_policy::Approvals;
using agent_policy::FsPolicyStore;
using agent_policy::GrantKind;
using agent_policy::GrantSubject;
using agent_policy::Hlc;
using agent_policy::MemoryPolicyStore;
using agent_policy::Settings;
using agent_policy::Update;
using agent_policy::UpdateError;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

using TimePoint = std::chrono::system_clock::time_point;

// A clock the test moves by hand.
struct ManualClock {
    // Shared, so a store that already holds the callback sees later changes to the value. The
    // start value has 123 ms beyond the full second, which lets tests tell a millisecond stamp
    // (1700000000123) from a time in seconds (1700000000).
    std::shared_ptr<std::atomic<std::int64_t>> ms =
        std::make_shared<std::atomic<std::int64_t>>(1'700'000'000'123);
    // The callback holds its own reference to the counter instead of pointing at this object, so
    // it stays valid even if it outlives the ManualClock.
    FsPolicyStore::Clock clock() const {
        auto held = ms;
        return [held] { return TimePoint(std::chrono::milliseconds(held->load())); };
    }
};

// Sorted because a directory iterator gives no particular order, while the tests compare against
// fixed lists and by index. A folder that does not exist gives an empty list, so an empty result
// alone does not prove that the folder is there.
std::vector<std::string> folder_names(const fs::path& dir) {
    std::vector<std::string> names;
    if (!fs::exists(dir)) return names;
    for (const auto& entry : fs::directory_iterator(dir)) names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

// The mask drops the file type bits and keeps the permission, set-id and sticky bits, so a
// comparison with 0600 is exact. If stat fails, the failure is recorded and the zeroed struct
// makes the result 0.
mode_t mode_of(const fs::path& path) {
    struct stat info {};
    EXPECT_EQ(::stat(path.c_str(), &info), 0);
    return info.st_mode & 07777;
}

// A failed read is recorded as a test failure and answered with an empty list, so the test runs on
// without touching a value that is not there. The streamed error() is evaluated only when the
// expectation fails.
Approvals approvals_in(const FsPolicyStore& store) {
    auto read = store.read_approvals();
    EXPECT_TRUE(read.ok()) << read.error();
    return read.ok() ? read.value() : Approvals{};
}

// Text that does not parse fails the test but still yields a Pause, since the caller needs some
// Update to go on with. Texts expected to be refused by the parser go to Update::parse directly
// instead.
Update parsed(std::string_view text) {
    auto update = Update::parse(text);
    EXPECT_TRUE(update.ok()) << text << ": " << update.error();
    return update.ok() ? update.value() : Update{Update::Pause{}};
}

// ---- Two processes changing one store -------------------------------------------------------

constexpr const char* kWriterScenario = "VELMORA_TEST_POLICY_WRITER";
// Tells a child process which folder holds the store. The parent has to set it together with the
// scenario variable.
constexpr const char* kWriterDir = "VELMORA_TEST_POLICY_DIR";
// Shared by parent and children: the parent creates "old-a-0" to "old-a-24" and the same for "b",
// and each child looks up every one of its own to revoke it. The expected end state is also worked
// out from this number.
constexpr int kChangesEach = 25;

// One of two processes ("a" or "b") changing the store in the folder the test named, each its
// own settings and approvals, and reading every change back right after it was acknowledged:
// "a" sets the ceiling and pauses and resumes, "b" sets the token limit and ask_before_new_apps;
// each grants "new-{me}-{i}" and revokes the entry of "old-{me}-{i}" that the test made.
int changeTheStoreBesideAnother() {
    // Both variables must be set when this runs, because a std::string cannot be built from the
    // null that getenv gives for a missing one.
    const std::string me = std::getenv(kWriterScenario);
    const fs::path dir = std::getenv(kWriterDir);
    FsPolicyStore store(dir);
    // Taken before this process announces itself. Neither process changes anything until both
    // ready files exist, so this read never meets a half-done round. One read is enough, because
    // revoking an entry does not change its id.
    const Approvals old = approvals_in(store);
    // Both start changing at once.
    writeFile(dir / ("ready-" + me), "");
    // Whichever process arrives first waits here for the other. Without this meeting point one
    // could finish all its rounds before the other starts, and the two would never compete.
    SCENARIO_CHECK(test_support::waitUntil(
        [&] { return fs::exists(dir / "ready-a") && fs::exists(dir / "ready-b"); }, std::chrono::seconds(60)));

    // Counts changes the store reported as done but did not show on the next read. The loop
    // carries on after a loss, so one run reports all of them on stderr.
    int lost = 0;
    const auto report = [&](const std::string& what, int i) {
        std::fprintf(stderr, "%s: %s %d is not there after its acknowledgement\n", me.c_str(), what.c_str(), i);
        ++lost;
    };
    for (int i = 0; i < kChangesEach; ++i) {
        // True in even rounds and false in odd ones. The flag therefore flips from one round to
        // the next, and a lost write shows up as the value of the round before.
        const bool on = i % 2 == 0;
        // Each process writes only its own fields, although all settings share one file. A wrong
        // value here would thus point to the other process writing back a copy it had read before
        // this change.
        const std::string limit = me == "a" ? "daily_usd_ceiling" : "per_run_input_tokens";
        // The pieces join to a JSON text: for "a" in round 3 it is
        // {"op":"set","daily_usd_ceiling":3}.
        SCENARIO_CHECK(!store.update(parsed(R"({"op":"set",")" + limit + "\":" + std::to_string(i) + "}")));
        const Settings limited = store.settings().value();
        // Both limits are optional, and an unset one compares unequal to any number, so a limit
        // that has vanished counts as lost just like one with an old value.
        if (me == "a" ? limited.daily_usd_ceiling != double(i) : limited.per_run_input_tokens != std::uint64_t(i))
            report(limit, i);

        if (me == "a") {
            SCENARIO_CHECK(!store.update(parsed(on ? R"({"op":"pause"})" : R"({"op":"resume"})")));
            if (store.settings()->paused != on) report("pause state", i);
        } else {
            SCENARIO_CHECK(!store.update(parsed(R"({"op":"set","ask_before_new_apps":)" +
                                                std::string(on ? "true" : "false") + "}")));
            if (store.settings()->ask_before_new_apps != on) report("ask_before_new_apps", i);
        }

        const GrantSubject granted = GrantSubject::app("new-" + me + "-" + std::to_string(i));
        SCENARIO_CHECK(!store.grant(granted, ApprovalClass::new_app(), std::nullopt, me));
        if (!store.is_granted(granted)) report("grant", i);

        const GrantSubject revoked = GrantSubject::app("old-" + me + "-" + std::to_string(i));
        // A revocation names the entry by id, not by subject, so the id has to be looked up in the
        // list read at the start.
        const auto entry = std::find_if(old.entries.begin(), old.entries.end(),
                                        [&](const auto& e) { return e.subject == revoked; });
        SCENARIO_CHECK(entry != old.entries.end());
        SCENARIO_CHECK(!store.update(parsed(R"({"op":"revoke","id":")" + entry->id + "\"}")));
        if (store.is_granted(revoked)) report("revocation", i);
    }
    // The parent sees only this exit code and expects 0; which change was lost is told on stderr.
    return lost == 0 ? 0 : 3;
}

// Initialised at namespace scope so that a child is recognised before the tests run. Both names
// lead to the same function, which reads the variable again to learn whether it is "a" or "b".
const int writerRun = test_support::runScenarioIfAsked(
    kWriterScenario, {{"a", changeTheStoreBesideAnother}, {"b", changeTheStoreBesideAnother}});

// ---- Reading and writing the files -----------------------------------------------------------

TEST(PolicyFiles, WithoutFilesReadersSeeDefaultsAndCreateNothing) {
    TempDir dir;
    // The folder "agent" is deliberately not created. Building the store, reading settings, asking
    // for a grant and taking a snapshot must all work without it, and the last line checks that
    // none of them made it.
    FsPolicyStore store(dir.path() / "agent");
    auto settings = store.settings();
    ASSERT_TRUE(settings.ok()) << settings.error();
    EXPECT_EQ(settings.value(), Settings{});
    EXPECT_FALSE(settings->paused);
    EXPECT_FALSE(settings->daily_usd_ceiling);
    EXPECT_FALSE(settings->per_run_input_tokens);
    EXPECT_TRUE(settings->ask_before_new_apps);
    EXPECT_EQ(settings->approval_timeout_s, 120u);
    EXPECT_FALSE(store.is_granted(GrantSubject::app("com.example.notes")));
    ASSERT_TRUE(store.snapshot_json(0).ok());
    EXPECT_FALSE(fs::exists(dir.path() / "agent"));
}

// A field left out takes its default, and null unsets the two optional limits but is an error for
// a boolean. Reading does not apply the limits of the "set" operation: a timeout of 5 is accepted
// from the file here, while SetTable expects the same value to be refused.
TEST(PolicyFiles, ReadsPolicyTable) {
    struct Case {
        const char* text;
        bool ok;
        Settings expected;
        // A piece that must occur somewhere in the error; looked at only when ok is false, just as
        // expected is looked at only when ok is true.
        const char* error_part;
    };
    Settings paused;
    paused.paused = true;
    // Filled by position: paused, daily ceiling, token limit, ask before new apps, timeout.
    // Reordering the fields of Settings would change what this line means.
    Settings everything{true, 5.0, 1000, false, 5};
    const Case cases[] = {
        {R"({"paused": true})", true, paused, ""},
        {R"({"approval_timeout_s": 5, "ask_before_new_apps": false, "per_run_input_tokens": 1000,
             "daily_usd_ceiling": 5, "paused": true})",
         true, everything, ""},
        {R"({"paused": false, "daily_usd_ceiling": null, "per_run_input_tokens": null})", true, Settings{},
         ""},
        {"  {}  \n", true, Settings{}, ""},
        {R"({"paused": true, "theme": "dark"})",
         false,
         {},
         "unknown field `theme`, expected one of `paused`"},
        {R"({"paused": null})", false, {}, "invalid type: null, expected a boolean at line 1 column 15"},
        {R"({"paused": true, "paused": false})", false, {}, "duplicate field `paused`"},
        {R"({"per_run_input_tokens": -1})", false, {}, "invalid value: integer `-1`"},
        {R"({"approval_timeout_s": 60.0})", false, {}, "invalid type: floating point `60.0`"},
        {R"({"paused": true} x)", false, {}, "trailing characters"},
        {R"({"paused": tru})", false, {}, "expected ident"},
        {R"([true])", false, {}, "invalid type: sequence, expected struct Settings"},
    };
    // Every case gets its own folder, so no file is carried over from the case before. Positions
    // in errors point at the last character read: in {"paused": null} the word null fills columns
    // 12 to 15, hence "column 15".
    for (const Case& c : cases) {
        TempDir dir;
        writeFile(dir / "policy.json", c.text);
        FsPolicyStore store(dir.path());
        auto settings = store.settings();
        ASSERT_EQ(settings.ok(), c.ok) << c.text;
        if (c.ok) {
            EXPECT_EQ(settings.value(), c.expected) << c.text;
        } else {
            EXPECT_TRUE(settings.error().starts_with((dir / "policy.json").string() + ": "))
                << settings.error();
            EXPECT_NE(settings.error().find(c.error_part), std::string::npos) << settings.error();
        }
    }
}

TEST(PolicyFiles, FolderInPlaceOfPolicyIsUnreadableWithSystemText) {
    TempDir dir;
    // Something that exists but cannot be read must give an error, not the defaults that a missing
    // file gives. Otherwise a damaged policy would quietly count as no limits and no pause.
    fs::create_directory(dir / "policy.json");
    FsPolicyStore store(dir.path());
    auto settings = store.settings();
    ASSERT_FALSE(settings.ok());
    EXPECT_EQ(settings.error(), (dir / "policy.json").string() + ": Is a directory (os error 21)");
}

TEST(PolicyFiles, PolicyIsWrittenByteExactPrivateAndWithoutTemporaries) {
    TempDir dir;
    // The file starts with one setting and a wider mode than the store uses. The update must keep
    // the ceiling of 5, spell out every default, and leave the file at 0600 instead of keeping
    // 0644.
    writeFile(dir / "policy.json", R"({"daily_usd_ceiling": 5})");
    ::chmod((dir / "policy.json").c_str(), 0644);
    FsPolicyStore store(dir.path());
    ASSERT_FALSE(store.update(parsed(R"({"op":"set","per_run_input_tokens":250000})")));
    // The ceiling was read as the integer 5 and comes back as 5.0, because it is held as a
    // floating-point number. The text ends right after the brace, with no newline.
    EXPECT_EQ(readFile(dir / "policy.json"),
              "{\n"
              "  \"paused\": false,\n"
              "  \"daily_usd_ceiling\": 5.0,\n"
              "  \"per_run_input_tokens\": 250000,\n"
              "  \"ask_before_new_apps\": true,\n"
              "  \"approval_timeout_s\": 120\n"
              "}");
    EXPECT_EQ(mode_of(dir / "policy.json"), 0600u);
    // The lock file stays behind after the change. Any other name here would be a leftover of the
    // write.
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"policy.json", "policy.lock"}));
}

TEST(PolicyFiles, FirstGrantCreatesApprovalsByteExact) {
    TempDir dir;
    ManualClock clock;
    // Two folder levels are missing, and the first grant has to create both.
    FsPolicyStore store(dir.path() / "nested" / "agent", clock.clock());
    ASSERT_FALSE(
        store.grant(GrantSubject::app("com.example.Notes"), ApprovalClass::new_app(), "work", "phone"));
    const Approvals first = approvals_in(store);
    ASSERT_EQ(first.entries.size(), 1u);
    EXPECT_EQ(first.version, 1u);
    EXPECT_EQ(first.host_id.size(), 36u);
    // With no earlier entry the stamp is the clock's time with counter 0, and its node is the host
    // id created by this same write.
    EXPECT_EQ(first.entries[0].hlc, (Hlc{1'700'000'000'123, 0, first.host_id}));
    EXPECT_EQ(approvals_in(store).host_id, first.host_id);  // fixed by the first write

    // The clock has not moved, so this second stamp can differ from the first only in its counter,
    // 1 instead of 0.
    ASSERT_FALSE(
        store.grant(GrantSubject::tool_server("github"), ApprovalClass::new_tool_server(), std::nullopt, ""));
    const Approvals both = approvals_in(store);
    const std::string& host = both.host_id;
    // Ids and the host id are generated, so they are spliced in from what was read back;
    // everything else is fixed. granted_at is in whole seconds (1700000000123 ms gives
    // 1700000000). A missing scope leaves its key out, while an empty granted_by is still written
    // as "".
    EXPECT_EQ(readFile(store.approvals_path()),
              "{\n"
              "  \"version\": 1,\n"
              "  \"host_id\": \"" +
                  host +
                  "\",\n"
                  "  \"entries\": [\n"
                  "    {\n"
                  "      \"id\": \"" +
                  both.entries[0].id +
                  "\",\n"
                  "      \"subject\": {\n"
                  "        \"kind\": \"app\",\n"
                  "        \"id\": \"com.example.Notes\"\n"
                  "      },\n"
                  "      \"class\": \"new_app\",\n"
                  "      \"scope\": \"work\",\n"
                  "      \"granted_by\": \"phone\",\n"
                  "      \"granted_at\": 1700000000,\n"
                  "      \"hlc\": {\n"
                  "        \"wall_ms\": 1700000000123,\n"
                  "        \"counter\": 0,\n"
                  "        \"node\": \"" +
                  host +
                  "\"\n"
                  "      },\n"
                  "      \"tombstone\": false\n"
                  "    },\n"
                  "    {\n"
                  "      \"id\": \"" +
                  both.entries[1].id +
                  "\",\n"
                  "      \"subject\": {\n"
                  "        \"kind\": \"tool_server\",\n"
                  "        \"id\": \"github\"\n"
                  "      },\n"
                  "      \"class\": \"new_tool_server\",\n"
                  "      \"granted_by\": \"\",\n"
                  "      \"granted_at\": 1700000000,\n"
                  "      \"hlc\": {\n"
                  "        \"wall_ms\": 1700000000123,\n"
                  "        \"counter\": 1,\n"
                  "        \"node\": \"" +
                  host +
                  "\"\n"
                  "      },\n"
                  "      \"tombstone\": false\n"
                  "    }\n"
                  "  ]\n"
                  "}");
    EXPECT_EQ(mode_of(store.approvals_path()), 0600u);
    // A grant creates no policy.json, since settings and approvals are written separately.
    EXPECT_EQ(folder_names(store.dir()), (std::vector<std::string>{"approvals.json", "policy.lock"}));
}

TEST(PolicyFiles, ApprovalsUnknownKeysAreReadAndDroppedAtTheNextWrite) {
    TempDir dir;
    // Unknown keys sit at each level: document, entry, subject and stamp. The class is a word the
    // store does not define, and a null scope counts as no scope.
    writeFile(dir / "approvals.json", R"({"version": 7, "host_id": "h", "extra": 1, "entries": [
        {"id": "a1", "subject": {"kind": "app", "id": "x", "note": 1}, "class": "hand-edited",
         "scope": null, "granted_by": "me", "granted_at": 5, "hlc": {"wall_ms": 9, "counter": 2, "node": "n", "z": 0},
         "color": "red"}]})");
    ::chmod((dir / "approvals.json").c_str(), 0644);
    ManualClock clock;
    FsPolicyStore store(dir.path(), clock.clock());
    EXPECT_TRUE(store.is_granted(GrantSubject::app("x")));  // any class counts
    // A subject matches only when kind and id are both equal, and the id is compared with upper
    // and lower case kept apart.
    EXPECT_FALSE(store.is_granted(GrantSubject::tool_server("x")));
    EXPECT_FALSE(store.is_granted(GrantSubject::app("X")));
    ASSERT_FALSE(
        store.grant(GrantSubject::tool_server("x"), ApprovalClass::new_tool_server(), std::nullopt, "me"));
    // The grant concerned another subject, yet the whole file was written anew from the fields the
    // store knows. That is why the unknown keys are gone, while the version 7 and the unknown
    // class, being known fields, survive.
    const std::string text = readFile(dir / "approvals.json");
    for (const char* dropped : {"extra", "note", "\"z\"", "color"}) {
        EXPECT_EQ(text.find(dropped), std::string::npos) << dropped;
    }
    EXPECT_NE(text.find("\"version\": 7"), std::string::npos);
    EXPECT_NE(text.find("\"class\": \"hand-edited\""), std::string::npos);
    EXPECT_EQ(mode_of(dir / "approvals.json"), 0600u);
    EXPECT_EQ(approvals_in(store).entries.size(), 2u);  // a different kind is a different subject
}

TEST(PolicyFiles, UnreadableApprovalsAnswerNoAndRefuseGrants) {
    // In turn: a kind spelled with a capital, a missing host_id, a version of 2^32 (one more than
    // an unsigned 32-bit number holds), a host_id given twice, and text that is not JSON.
    const char* documents[] = {
        R"({"version": 1, "host_id": "h", "entries": [{"id": "a", "subject": {"kind": "App", "id": "x"},
            "class": "new_app", "granted_by": "", "granted_at": 1, "hlc": {"wall_ms": 1, "counter": 0, "node": "h"}}]})",
        R"({"version": 1, "entries": []})",
        R"({"version": 4294967296, "host_id": "h"})",
        R"({"version": 1, "host_id": "h", "host_id": "i"})",
        "not json",
    };
    for (const char* document : documents) {
        TempDir dir;
        writeFile(dir / "approvals.json", document);
        FsPolicyStore store(dir.path());
        // is_granted() can only say yes or no, so an unreadable file has to mean no. The grant
        // that follows can report the error and must do so without writing, because replacing the
        // file would throw away the approvals in it.
        EXPECT_FALSE(store.is_granted(GrantSubject::app("x"))) << document;
        auto failure = store.grant(GrantSubject::app("x"), ApprovalClass::new_app(), std::nullopt, "");
        ASSERT_TRUE(failure) << document;
        EXPECT_TRUE(failure->starts_with((dir / "approvals.json").string() + ": ")) << *failure;
        EXPECT_EQ(readFile(dir / "approvals.json"), document);
    }
    TempDir dir;
    writeFile(dir / "approvals.json", documents[0]);
    EXPECT_NE(FsPolicyStore(dir.path())
                  .read_approvals()
                  .error()
                  .find("unknown variant `App`, expected one of `app`, "
                        "`tool_server`, `tool`"),
              std::string::npos);
}

TEST(PolicyFiles, WriteFailuresNameTheTargetAndLeaveNothingBehind) {
    TempDir dir;
    writeFile(dir / "file", "x");
    // "file" is a regular file, so it cannot serve as a folder. The error carries no path here
    // because write_atomically() returns the bare system text; write_settings() further down is
    // expected to put the target's path in front.
    auto failure = agent_policy::write_atomically(dir / "file" / "policy.json", "{}");
    ASSERT_TRUE(failure);
    EXPECT_EQ(*failure, "Not a directory (os error 20)");  // the folder cannot be made: system text alone
    EXPECT_EQ(*agent_policy::write_atomically("/", "{}"), "no directory to write into");

    fs::create_directory(dir / "locked");
    writeFile(dir / "locked" / "policy.json", "{}");
    ::chmod((dir / "locked").c_str(), 0500);
    // Root may write whatever the mode says, so under root the write would succeed and these
    // expectations would not hold. For everyone else mode 0500 allows listing and entering the
    // folder but not creating files in it.
    if (::access((dir / "locked" / "probe").c_str(), F_OK) != 0 && ::geteuid() != 0) {
        failure = FsPolicyStore::write_settings(dir / "locked", Settings{});
        ASSERT_TRUE(failure);
        // The message names policy.json, the file the caller meant to write, and not any helper
        // file of the atomic write.
        EXPECT_EQ(*failure, (dir / "locked" / "policy.json").string() + ": Permission denied (os error 13)");
        EXPECT_EQ(readFile(dir / "locked" / "policy.json"), "{}");
    }
    ::chmod((dir / "locked").c_str(), 0700);
    // The folder was made writable again just before, so its contents can be removed later. The
    // listing shows that the failed write left no extra file.
    EXPECT_EQ(folder_names(dir / "locked"), std::vector<std::string>{"policy.json"});
}

// ---- Stamps and grants ------------------------------------------------------------------------

TEST(PolicyStamps, TickTable) {
    // The counter is 32 bits wide and stops at this value instead of wrapping to 0, which would
    // make a newer stamp sort before an older one.
    constexpr std::uint32_t kMax = std::numeric_limits<std::uint32_t>::max();
    struct Case {
        std::optional<Hlc> previous;
        std::uint64_t now;
        Hlc expected;
    };
    // When the clock is ahead of the previous stamp, its time is taken and the counter restarts:
    // 900/7 at time 1000 gives 1000/0. When the clock is level or behind, the old time stays and
    // the counter grows: 5000/3 at time 1000 gives 5000/4. The node is always that of the caller,
    // not of the previous stamp.
    const Case cases[] = {
        {std::nullopt, 1000, {1000, 0, "me"}},
        {Hlc{900, 7, "other"}, 1000, {1000, 0, "me"}},
        {Hlc{1000, 0, "other"}, 1000, {1000, 1, "me"}},
        {Hlc{5000, 3, "me"}, 1000, {5000, 4, "me"}},
        {Hlc{5000, kMax, "me"}, 1000, {5000, kMax, "me"}},
        {std::nullopt, 0, {0, 0, "me"}},
    };
    for (const Case& c : cases) EXPECT_EQ(Hlc::tick(c.previous, c.now, "me"), c.expected);
    // Stamps compare by time, then counter, then node. "a" sorts before "ab" when the rest is
    // equal, and counter 2 sorts before 3 even though node "b" comes after "a".
    EXPECT_LT((Hlc{1, 2, "a"}), (Hlc{1, 2, "ab"}));
    EXPECT_LT((Hlc{1, 2, "b"}), (Hlc{1, 3, "a"}));
}

TEST(PolicyStamps, GrantsCountWithinOneMillisecondAndAfterTheClockGoesBack) {
    TempDir dir;
    ManualClock clock;
    FsPolicyStore store(dir.path(), clock.clock());
    ASSERT_FALSE(store.grant(GrantSubject::app("a"), ApprovalClass::new_app(), std::nullopt, ""));
    ASSERT_FALSE(store.grant(GrantSubject::app("b"), ApprovalClass::new_app(), std::nullopt, ""));
    *clock.ms -= 3'600'000;
    // The clock now stands one hour before the first two grants. The stamp must still move
    // forward, so it keeps their time and takes the next counter, 2.
    ASSERT_FALSE(store.grant(GrantSubject::app("c"), ApprovalClass::new_app(), std::nullopt, ""));
    const Approvals approvals = approvals_in(store);
    ASSERT_EQ(approvals.entries.size(), 3u);
    for (std::uint32_t i = 0; i < 3; ++i) {
        EXPECT_EQ(approvals.entries[i].hlc.wall_ms, 1'700'000'000'123u);
        EXPECT_EQ(approvals.entries[i].hlc.counter, i);
    }
    // 1700000000123 less 3600000 is 1699996400123 ms, which is 1699996400 in whole seconds. Only
    // the stamp keeps the order of changes; granted_at merely shows the clock's time.
    EXPECT_EQ(approvals.entries[2].granted_at, 1'699'996'400u);  // granted_at follows the clock back
}

TEST(PolicyStamps, CounterAtItsLimitStays) {
    TempDir dir;
    // The stored stamp lies ahead of the test clock and its counter is already at the 32-bit
    // limit. The next grant can thus neither take the clock's time nor count further. The entry
    // also has no tombstone key, and the file must still be readable.
    writeFile(dir / "approvals.json",
              R"({"version":1,"host_id":"h","entries":[{"id":"a","subject":{"kind":"app","id":"x"},
                  "class":"new_app","granted_by":"","granted_at":1,
                  "hlc":{"wall_ms":9999999999999,"counter":4294967295,"node":"h"}}]})");
    ManualClock clock;
    FsPolicyStore store(dir.path(), clock.clock());
    ASSERT_FALSE(store.grant(GrantSubject::app("y"), ApprovalClass::new_app(), std::nullopt, ""));
    // The grant succeeds and repeats the stored stamp. Two entries can therefore carry equal
    // stamps in this one case.
    EXPECT_EQ(approvals_in(store).entries[1].hlc, (Hlc{9999999999999, 4294967295u, "h"}));
}

TEST(PolicyGrants, GrantTwiceKeepsOneEntryAndRevokedEntriesRevive) {
    TempDir dir;
    ManualClock clock;
    FsPolicyStore store(dir.path(), clock.clock());
    ASSERT_FALSE(store.grant(GrantSubject::app("x"), ApprovalClass::new_app(), "s1", "alice"));
    // The subject alone decides which entry a grant belongs to, so repeating it updates the entry
    // and adds none.
    ASSERT_FALSE(store.grant(GrantSubject::app("x"), ApprovalClass::new_app(), "s1", "alice"));
    Approvals approvals = approvals_in(store);
    ASSERT_EQ(approvals.entries.size(), 1u);
    const std::string id = approvals.entries[0].id;

    *clock.ms += 5000;
    // Revoking marks the entry and gives it a new stamp, 1700000000123 + 5000 ms. Who granted it
    // and its scope remain readable.
    ASSERT_FALSE(store.update(parsed(R"({"op":"revoke","id":")" + id + "\"}")));
    EXPECT_FALSE(store.is_granted(GrantSubject::app("x")));
    approvals = approvals_in(store);
    EXPECT_TRUE(approvals.entries[0].tombstone);
    EXPECT_EQ(approvals.entries[0].granted_by, "alice");
    EXPECT_EQ(approvals.entries[0].scope, "s1");
    EXPECT_EQ(approvals.entries[0].hlc.wall_ms, 1'700'000'005'123u);

    *clock.ms += 5000;
    // Granting a revoked subject again brings the old entry back under the same id and replaces
    // class, scope, grantor and time. The scope "s1" must disappear here, not linger from the
    // first grant.
    ASSERT_FALSE(store.grant(GrantSubject::app("x"), ApprovalClass::new_tool_server(), std::nullopt, "bob"));
    EXPECT_TRUE(store.is_granted(GrantSubject::app("x")));
    approvals = approvals_in(store);
    ASSERT_EQ(approvals.entries.size(), 1u);
    const auto& entry = approvals.entries[0];
    EXPECT_EQ(entry.id, id);
    EXPECT_FALSE(entry.tombstone);
    EXPECT_EQ(entry.approval_class, "new_tool_server");
    EXPECT_EQ(entry.scope, std::nullopt);
    EXPECT_EQ(entry.granted_by, "bob");
    EXPECT_EQ(entry.granted_at, 1'700'000'010u);
    // The clock has moved 10 seconds past the first grant and 5 past the revocation, so the stamp
    // takes the new time and the counter starts again at 0.
    EXPECT_EQ(entry.hlc, (Hlc{1'700'000'010'123, 0, approvals.host_id}));
}

TEST(PolicyGrants, ClassesOtherThanFirstUseAreNeverStored) {
    TempDir dir;
    FsPolicyStore store(dir.path());
    // A class that may not be stored is turned down before the disk is touched: the folder stays
    // empty, without even policy.lock. A refused update, by contrast, does leave the lock file.
    EXPECT_EQ(store.grant(GrantSubject::app("x"), ApprovalClass::destructive_command(), std::nullopt, ""),
              "destructive_command is never stored as an approval");
    EXPECT_EQ(store.grant(GrantSubject::app("x"), ApprovalClass::stop(StopCondition::ExternalSend),
                          std::nullopt, ""),
              "external_send is never stored as an approval");
    EXPECT_TRUE(folder_names(dir.path()).empty());
}

TEST(PolicyGrants, ManyThreadsGrantingAtOnceLoseNothing) {
    TempDir dir;
    constexpr int kThreads = 6;
    constexpr int kEach = 8;
    std::vector<std::thread> threads;
    // Threads only count failures here; the checks on the result wait until all of them have been
    // joined.
    std::atomic<int> failures{0};
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            FsPolicyStore store(dir.path());  // a store object per thread, as separate runs have
            for (int i = 0; i < kEach; ++i) {
                auto subject =
                    GrantSubject::tool_server("server-" + std::to_string(t) + "-" + std::to_string(i));
                if (store.grant(subject, ApprovalClass::new_tool_server(), std::nullopt, "")) ++failures;
            }
        });
    }
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(failures.load(), 0);
    FsPolicyStore store(dir.path());
    const Approvals approvals = approvals_in(store);
    // 6 threads with 8 grants each make 48 entries. Fewer would mean that one store wrote back a
    // list it had read before another's grant.
    EXPECT_EQ(approvals.entries.size(), static_cast<std::size_t>(kThreads * kEach));
    // Stored order must equal stamp order, strictly rising. Each grant has to read the newest
    // stamp and write its own as one locked step; two grants starting from the same list could end
    // up with equal stamps.
    for (std::size_t i = 1; i < approvals.entries.size(); ++i) {
        EXPECT_LT(approvals.entries[i - 1].hlc, approvals.entries[i].hlc);
    }
    EXPECT_EQ(folder_names(dir.path()), (std::vector<std::string>{"approvals.json", "policy.lock"}));
}

TEST(PolicyGrants, TwoProcessesChangingOneStoreLoseNothingTheyWereToldWasDone) {
    TempDir dir;
    {
        FsPolicyStore store(dir.path());
        // Makes 50 entries, 25 for each child, before any child starts. The children need them to
        // exist when they read the list at the beginning.
        for (const char* me : {"a", "b"})
            for (int i = 0; i < kChangesEach; ++i)
                ASSERT_FALSE(store.grant(GrantSubject::app(std::string("old-") + me + "-" + std::to_string(i)),
                                         ApprovalClass::new_app(), std::nullopt, "test"));
    }
    std::vector<std::unique_ptr<test_support::BackgroundProcess>> writers;
    for (const char* me : {"a", "b"}) {
        // Each child is this same test executable; the scenario variable makes it a writer, and
        // the folder variable points it to the store.
        writers.push_back(std::make_unique<test_support::BackgroundProcess>(
            std::vector<std::string>{test_support::selfExecutable()},
            std::map<std::string, std::string>{{kWriterScenario, me}, {kWriterDir, dir.path().string()}}));
    }
    // Waiting begins only after both children have been started. Each child waits for the other's
    // ready file, so waiting for "a" before starting "b" would stall "a" until its own 60 seconds
    // ran out.
    for (auto& writer : writers) EXPECT_EQ(writer->waitForExit(std::chrono::minutes(4)), 0);

    FsPolicyStore store(dir.path());
    // The state after the last round, i = 24: both limits are 24, and since 24 is even, paused and
    // ask_before_new_apps are both true. Each child wrote only half of these fields, so both
    // halves must have survived in the one file.
    Settings expected;
    expected.daily_usd_ceiling = kChangesEach - 1;
    expected.per_run_input_tokens = kChangesEach - 1;
    expected.paused = (kChangesEach - 1) % 2 == 0;
    expected.ask_before_new_apps = (kChangesEach - 1) % 2 == 0;
    EXPECT_EQ(store.settings().value(), expected);
    const Approvals approvals = approvals_in(store);
    // 4 times 25: 50 old entries and 50 new ones. Revoked entries stay in the list, so the count
    // never drops, and just the old ones carry the tombstone.
    EXPECT_EQ(approvals.entries.size(), 4u * kChangesEach);
    for (const auto& entry : approvals.entries)
        EXPECT_EQ(entry.tombstone, entry.subject.id.starts_with("old-")) << entry.subject.id;
}

TEST(PolicyGrants, AChangeWaitsForAnotherProcessAndGivesUpWithTheLockAndTheWait) {
    TempDir dir;
    {
        // Both files must exist beforehand, so that their bytes can be compared after the refused
        // changes.
        FsPolicyStore store(dir.path());
        ASSERT_FALSE(store.update(parsed(R"({"op":"set","daily_usd_ceiling":5})")));
        ASSERT_FALSE(store.grant(GrantSubject::app("x"), ApprovalClass::new_app(), std::nullopt, ""));
    }
    const std::string policy = readFile(dir / "policy.json");
    const std::string approvals = readFile(dir / "approvals.json");
    // The last argument is how long a change waits for the lock. It is short to keep the test
    // quick, and it appears in the expected message as "300 ms".
    FsPolicyStore store(dir.path(), {}, std::chrono::milliseconds(300));
    const std::string busy =
        (dir / "policy.lock").string() + ": another process kept the policy files locked for more than 300 ms";
    {
        test_support::BackgroundProcess holder({"flock", (dir / "policy.lock").string(), "sleep", "60"});
        // The holder needs a moment to start and take the lock; without this wait the update below
        // could get there first and succeed. Each probe tries once without waiting, and being a
        // temporary it is gone before the next try.
        ASSERT_TRUE(test_support::waitUntil([&] {
            return platform::FileLock(dir / "policy.lock", std::chrono::milliseconds(0)).state() ==
                   platform::FileLock::State::Busy;
        }));
        // update() wraps the message in an error of kind Store, which sets it apart from a request
        // that was itself wrong, while grant() returns the same text bare. Neither file may change
        // when the lock was not obtained.
        EXPECT_EQ(store.update(parsed(R"({"op":"pause"})")), (UpdateError{UpdateError::Kind::Store, busy}));
        EXPECT_EQ(store.grant(GrantSubject::app("y"), ApprovalClass::new_app(), std::nullopt, ""), busy);
        EXPECT_EQ(readFile(dir / "policy.json"), policy);
        EXPECT_EQ(readFile(dir / "approvals.json"), approvals);
    }
    // Once the holder has gone (its process ended) a change goes ahead.
    EXPECT_FALSE(store.update(parsed(R"({"op":"pause"})")));
    EXPECT_TRUE(store.settings()->paused);

    // A lock file that cannot be made or locked keeps no change from the files.
    fs::remove(dir / "policy.lock");
    fs::create_directory(dir / "policy.lock");
    EXPECT_FALSE(store.update(parsed(R"({"op":"resume"})")));
    EXPECT_FALSE(store.settings()->paused);
}

TEST(PolicyGrants, MemoryStoreKeepsSortedSubjects) {
    MemoryPolicyStore store;
    Settings paused;
    paused.paused = true;
    store.set_settings(paused);
    EXPECT_TRUE(store.settings()->paused);
    // The memory store accepts a class that is neither new_app nor new_tool_server, whereas
    // FsPolicyStore refuses such classes as destructive_command.
    EXPECT_FALSE(store.grant(GrantSubject::tool("b__x"), ApprovalClass::destructive_key(), std::nullopt, ""));
    EXPECT_FALSE(store.grant(GrantSubject::app("z"), ApprovalClass::new_app(), std::nullopt, ""));
    EXPECT_FALSE(store.grant(GrantSubject::tool_server("b"), ApprovalClass::new_tool_server(), "s", "me"));
    EXPECT_FALSE(store.grant(GrantSubject::app("a"), ApprovalClass::new_app(), std::nullopt, ""));
    // Sorted by kind first and id second, not in the order granted: app "z" comes before tool
    // server "b". Kinds do not follow the alphabet either, as tool_server precedes tool.
    EXPECT_EQ(store.grants(),
              (std::vector<GrantSubject>{GrantSubject::app("a"), GrantSubject::app("z"),
                                         GrantSubject::tool_server("b"), GrantSubject::tool("b__x")}));
    EXPECT_TRUE(store.is_granted(GrantSubject::app("z")));
    // Here true means that something was revoked, so the second call returns false. This is the
    // opposite sense of grant() and update(), where an empty result means success.
    EXPECT_TRUE(store.revoke(GrantSubject::app("z")));
    EXPECT_FALSE(store.revoke(GrantSubject::app("z")));
    EXPECT_FALSE(store.is_granted(GrantSubject::app("z")));
}

TEST(PolicyGrants, ApprovalTimeoutSaturatesAsADuration) {
    Settings settings;
    EXPECT_EQ(settings.approval_timeout(), std::chrono::seconds(120));
    settings.approval_timeout_s = 5;
    EXPECT_EQ(settings.approval_timeout(), std::chrono::seconds(5));
    // A 64-bit count of nanoseconds ends at about 9223372036.85 seconds. Anything longer must
    // become the largest duration, because an overflow could turn a very long wait into a negative
    // one.
    settings.approval_timeout_s = std::numeric_limits<std::uint64_t>::max();
    EXPECT_EQ(settings.approval_timeout(), std::chrono::nanoseconds::max());
    settings.approval_timeout_s = 9'223'372'037;  // just past what nanoseconds can hold
    EXPECT_EQ(settings.approval_timeout(), std::chrono::nanoseconds::max());
    TempDir dir;
    // The same through a file: reading takes the largest unsigned 64-bit value as it stands, and
    // only the conversion to a duration caps it.
    writeFile(dir / "policy.json", R"({"approval_timeout_s": 18446744073709551615})");
    auto read = FsPolicyStore(dir.path()).settings();
    ASSERT_TRUE(read.ok()) << read.error();
    EXPECT_EQ(read->approval_timeout(), std::chrono::nanoseconds::max());
}

TEST(PolicyGrants, BesideTakesTheParentFolder) {
    EXPECT_EQ(FsPolicyStore::beside("/data/agent/tasks").dir(), fs::path("/data/agent"));
    // The standard path type treats the part after a trailing slash as an empty name, so its plain
    // parent would still be /data/agent/tasks. beside() has to give the same folder with and
    // without the slash.
    EXPECT_EQ(FsPolicyStore::beside("/data/agent/tasks/").dir(), fs::path("/data/agent"));
    // The root has no folder above it and stands for itself.
    EXPECT_EQ(FsPolicyStore::beside("/").dir(), fs::path("/"));
    EXPECT_EQ(FsPolicyStore::beside("/data/agent/tasks").policy_path(), fs::path("/data/agent/policy.json"));
}

// ---- Updates ---------------------------------------------------------------------------------

TEST(PolicyUpdates, ParseTable) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: parses
    };
    // Parsing checks the shape of a request, not its settings: {"op":"set","anything":[1,2]}
    // passes here and is judged only by update(). A revoke is checked for its id before its extra
    // fields, so "id":5 with "a":1 is reported as a missing id. With several extra fields the
    // alphabetically first is named, "a" rather than "b".
    const Case cases[] = {
        {R"({"op":"pause"})", nullptr},
        {R"({"op":"resume"})", nullptr},
        {R"({"op":"set"})", nullptr},
        {R"({"op":"set","anything":[1,2]})", nullptr},
        {R"({"op":"revoke","id":"a"})", nullptr},
        {R"({"op":"pause","why":"x"})", "update: 'pause' takes no field 'why'"},
        {R"({"op":"resume","b":1,"a":2})", "update: 'resume' takes no field 'a'"},
        {R"({"op":"revoke","id":"a","b":1})", "update: 'revoke' takes no field 'b'"},
        {R"({"op":"revoke"})", "update: revoke needs an 'id'"},
        {R"({"op":"revoke","id":5,"a":1})", "update: revoke needs an 'id'"},
        {R"({"op":"Pause"})", "update: unknown op 'Pause' (set, revoke, pause, resume)"},
        {R"([1])", "update: expected a JSON object"},
        {R"("pause")", "update: expected a JSON object"},
        {R"({"op":7})", "update: 'op' is required"},
        {R"({})", "update: 'op' is required"},
        {R"({"op":"pause"} {})", "update: trailing characters at line 1 column 16"},
        {R"({"op":)", "update: EOF while parsing a value at line 1 column 6"},
    };
    for (const Case& c : cases) {
        auto update = Update::parse(c.text);
        if (!c.error) {
            EXPECT_TRUE(update.ok()) << c.text << ": " << update.error();
        } else {
            ASSERT_FALSE(update.ok()) << c.text;
            EXPECT_EQ(update.error(), c.error) << c.text;
        }
    }
    // The values of a Set are kept by name without "op", so the order in the text does not matter.
    EXPECT_EQ(parsed(R"({"op":"revoke","id":"x1"})"), (Update{Update::Revoke{"x1"}}));
    EXPECT_EQ(parsed(R"({"paused":true,"op":"set","approval_timeout_s":30})"),
              (Update{Update::Set{{{"approval_timeout_s", 30}, {"paused", true}}}}));
}

TEST(PolicyUpdates, SetTable) {
    struct Case {
        const char* text;
        const char* error;  // nullptr: accepted
        Settings expected;  // when accepted, starting from the defaults
    };
    // Builds the expected result from the defaults plus one change, so each accepted row shows
    // only what its request alters.
    auto with = [](auto change) {
        Settings settings;
        change(settings);
        return settings;
    };
    // Limits are inclusive: 10 and 3600 pass, 9 and 3601 do not. The JSON type counts as well as
    // the value, so 60.0 is refused where an integer is needed, while the ceiling takes both 0 and
    // 12.5. Messages show the value as it was parsed, not as typed: 6e1 appears as 60.0, and [1,
    // {"a": 2}] loses its spaces.
    const Case cases[] = {
        {R"({"op":"set","approval_timeout_s":10})", nullptr,
         with([](Settings& s) { s.approval_timeout_s = 10; })},
        {R"({"op":"set","approval_timeout_s":3600})", nullptr,
         with([](Settings& s) { s.approval_timeout_s = 3600; })},
        {R"({"op":"set","approval_timeout_s":9})",
         "set: 'approval_timeout_s' must be between 10 and 3600 seconds, not 9",
         {}},
        {R"({"op":"set","approval_timeout_s":3601})",
         "set: 'approval_timeout_s' must be between 10 and 3600 seconds, not 3601",
         {}},
        {R"({"op":"set","approval_timeout_s":-5})",
         "set: 'approval_timeout_s' must be between 10 and 3600 seconds, not -5",
         {}},
        {R"({"op":"set","approval_timeout_s":60.0})",
         "set: 'approval_timeout_s' must be between 10 and 3600 seconds, not 60.0",
         {}},
        {R"({"op":"set","approval_timeout_s":6e1})",
         "set: 'approval_timeout_s' must be between 10 and 3600 seconds, not 60.0",
         {}},
        {R"({"op":"set","approval_timeout_s":"60"})",
         "set: 'approval_timeout_s' must be between 10 and 3600 seconds, not \"60\"",
         {}},
        {R"({"op":"set","paused":"yes"})", "set: 'paused' cannot be \"yes\"", {}},
        {R"({"op":"set","ask_before_new_apps":null})", "set: 'ask_before_new_apps' cannot be null", {}},
        {R"({"op":"set","ask_before_new_apps":false})", nullptr,
         with([](Settings& s) { s.ask_before_new_apps = false; })},
        {R"({"op":"set","daily_usd_ceiling":0})", nullptr,
         with([](Settings& s) { s.daily_usd_ceiling = 0.0; })},
        {R"({"op":"set","daily_usd_ceiling":12.5})", nullptr,
         with([](Settings& s) { s.daily_usd_ceiling = 12.5; })},
        {R"({"op":"set","daily_usd_ceiling":-1})", "set: 'daily_usd_ceiling' cannot be -1", {}},
        {R"({"op":"set","daily_usd_ceiling":[1, {"a": 2}]})",
         "set: 'daily_usd_ceiling' cannot be [1,{\"a\":2}]",
         {}},
        {R"({"op":"set","per_run_input_tokens":1000.0})", "set: 'per_run_input_tokens' cannot be 1000.0", {}},
        {R"({"op":"set","per_run_input_tokens":18446744073709551615})", nullptr,
         with([](Settings& s) { s.per_run_input_tokens = std::numeric_limits<std::uint64_t>::max(); })},
        {R"({"op":"set","per_run_input_tokens":null,"daily_usd_ceiling":null})", nullptr, Settings{}},
        {R"({"op":"set","theme":"dark"})", "set: unknown setting 'theme'", {}},
        {R"({"op":"set","paused":true,"approval_timeout_s":5})",
         "set: 'approval_timeout_s' must be between 10 and 3600 seconds, not 5",
         {}},
        {R"({"op":"set","zzz":1,"paused":true})", "set: unknown setting 'zzz'", {}},
        {R"({"op":"set"})", nullptr, Settings{}},
    };
    for (const Case& c : cases) {
        TempDir dir;
        FsPolicyStore store(dir.path());
        auto outcome = store.update(parsed(c.text));
        if (!c.error) {
            EXPECT_FALSE(outcome) << c.text << ": " << outcome->text;
            auto settings = store.settings();
            ASSERT_TRUE(settings.ok());
            EXPECT_EQ(settings.value(), c.expected) << c.text;
            // Holds for {"op":"set"} too: a request that changes nothing is still accepted and
            // writes the file with the current settings.
            EXPECT_TRUE(fs::exists(store.policy_path())) << c.text;
        } else {
            ASSERT_TRUE(outcome) << c.text;
            // Rejected means that the request was at fault; trouble with the files or the lock is
            // reported as Store.
            EXPECT_EQ(*outcome, (UpdateError{UpdateError::Kind::Rejected, c.error})) << c.text;
            // A refused update writes neither file.
            EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"policy.lock"}) << c.text;
        }
    }
}

TEST(PolicyUpdates, RefusedSetLeavesTheFileAsItWas) {
    TempDir dir;
    FsPolicyStore store(dir.path());
    ASSERT_FALSE(store.update(parsed(R"({"op":"set","daily_usd_ceiling":5})")));
    const std::string before = readFile(store.policy_path());
    EXPECT_NE(before.find("\"daily_usd_ceiling\": 5.0"), std::string::npos);
    // A set is all or nothing. "paused" is valid here, but because the timeout is not, neither may
    // reach the file.
    ASSERT_TRUE(store.update(parsed(R"({"op":"set","paused":true,"approval_timeout_s":5})")));
    EXPECT_EQ(readFile(store.policy_path()), before);
    // null removes the limit again; it does not set it to zero.
    ASSERT_FALSE(store.update(parsed(R"({"op":"set","daily_usd_ceiling":null})")));
    EXPECT_FALSE(store.settings()->daily_usd_ceiling);
}

TEST(PolicyUpdates, PauseAndResume) {
    TempDir dir;
    FsPolicyStore store(dir.path());
    ASSERT_FALSE(store.update(parsed(R"({"op":"pause"})")));
    Settings paused;
    paused.paused = true;
    // Comparing the whole settings shows that pausing changes nothing but the flag.
    EXPECT_EQ(store.settings().value(), paused);
    ASSERT_FALSE(store.update(parsed(R"({"op":"set","per_run_input_tokens":7})")));
    ASSERT_FALSE(store.update(parsed(R"({"op":"resume"})")));
    // Resuming when not paused is no error, so a caller may repeat the request.
    ASSERT_FALSE(store.update(parsed(R"({"op":"resume"})")));
    EXPECT_FALSE(store.settings()->paused);
    EXPECT_EQ(store.settings()->per_run_input_tokens, 7u);
}

TEST(PolicyUpdates, UnreadablePolicyIsKeptAsideByPauseAndStopsResume) {
    TempDir dir;
    // One field of the wrong type makes the whole file unreadable, including the valid ceiling of
    // 3 beside it.
    const std::string broken = R"({"daily_usd_ceiling": 3, "per_run_input_tokens": "lots"})";
    writeFile(dir / "policy.json", broken);
    FsPolicyStore store(dir.path());
    const std::string read_error = store.settings().error();

    // Both ways to end a pause must fail with the same text as a plain read and leave the file
    // alone. Continuing from defaults instead would drop the ceiling and let work go on without
    // it.
    for (const char* text : {R"({"op":"resume"})", R"({"op":"set","paused":false})"}) {
        auto refused = store.update(parsed(text));
        ASSERT_TRUE(refused) << text;
        EXPECT_EQ(*refused, (UpdateError{UpdateError::Kind::Store, read_error})) << text;
        EXPECT_EQ(readFile(dir / "policy.json"), broken);
    }

    // Pausing must work even now, because it only makes things stricter. The broken text is kept
    // under another name, and a new policy.json with the pause takes its place.
    ASSERT_FALSE(store.update(parsed(R"({"op":"pause"})")));
    EXPECT_TRUE(store.settings()->paused);
    const auto names = folder_names(dir.path());
    // The order is by name: "policy.json" is a prefix of the kept copy's name, and both come
    // before "policy.lock" because "j" sorts before "l". The end of the copy's name is not fixed,
    // so only its beginning is checked.
    ASSERT_EQ(names.size(), 3u);
    EXPECT_EQ(names[0], "policy.json");
    EXPECT_TRUE(names[1].starts_with("policy.json.unreadable-")) << names[1];
    EXPECT_EQ(readFile(dir / names[1]), broken);
    EXPECT_EQ(names[2], "policy.lock");
}

TEST(PolicyUpdates, RevokeUnknownIdsAndTwice) {
    TempDir dir;
    FsPolicyStore store(dir.path());
    EXPECT_EQ(store.update(parsed(R"({"op":"revoke","id":"nope"})")),
              (UpdateError{UpdateError::Kind::Rejected, "revoke: no approval with id 'nope'"}));
    // The lock was taken to look up the id, but no approvals.json was created for a revocation
    // that found nothing.
    EXPECT_EQ(folder_names(dir.path()), std::vector<std::string>{"policy.lock"});

    ASSERT_FALSE(store.grant(GrantSubject::app("x"), ApprovalClass::new_app(), std::nullopt, ""));
    const std::string id = approvals_in(store).entries[0].id;
    const std::string before = readFile(store.approvals_path());
    EXPECT_TRUE(store.update(parsed(R"({"op":"revoke","id":"nope"})")));
    EXPECT_EQ(readFile(store.approvals_path()), before);
    ASSERT_FALSE(store.update(parsed(R"({"op":"revoke","id":")" + id + "\"}")));
    const Hlc first = approvals_in(store).entries[0].hlc;
    // Revoking a revoked entry succeeds and stamps it again, so its stamp rises even though the
    // tombstone was already set.
    ASSERT_FALSE(store.update(parsed(R"({"op":"revoke","id":")" + id + "\"}")));
    EXPECT_LT(first, approvals_in(store).entries[0].hlc);
    EXPECT_TRUE(approvals_in(store).entries[0].tombstone);

    // With an unreadable list the store cannot tell whether the id exists, so the same kind of
    // request now fails as Store and not as Rejected.
    writeFile(store.approvals_path(), "[");
    auto failure = store.update(parsed(R"({"op":"revoke","id":"x"})"));
    ASSERT_TRUE(failure);
    EXPECT_EQ(failure->kind, UpdateError::Kind::Store);
    EXPECT_TRUE(failure->text.starts_with(store.approvals_path().string() + ": ")) << failure->text;
}

// ---- Snapshot --------------------------------------------------------------------------------

TEST(PolicySnapshot, KeysSortedAndSpendRounded) {
    TempDir dir;
    ManualClock clock;
    FsPolicyStore store(dir.path(), clock.clock());
    ASSERT_FALSE(store.grant(GrantSubject::app("x"), ApprovalClass::new_app(), "work", "me"));
    ASSERT_FALSE(
        store.grant(GrantSubject::tool_server("s"), ApprovalClass::new_tool_server(), std::nullopt, ""));
    const Approvals approvals = approvals_in(store);
    // The clock stands still through all three changes: the grants take counters 0 and 1, and this
    // revocation takes 2. The second entry in the snapshot therefore shows counter 2.
    ASSERT_FALSE(store.update(parsed(R"({"op":"revoke","id":")" + approvals.entries[1].id + "\"}")));
    ASSERT_FALSE(store.update(parsed(R"({"op":"set","daily_usd_ceiling":5})")));

    auto snapshot = store.snapshot_json(1.23456);
    ASSERT_TRUE(snapshot.ok()) << snapshot.error();
    const std::string& host = approvals.host_id;
    // The snapshot sorts its keys and has no spaces, unlike the files, which keep a fixed field
    // order with indentation. A missing scope is left out, but an unset limit appears as null.
    // Revoked entries are listed too, with their tombstone set.
    EXPECT_EQ(
        platform::json::write(snapshot.value()),
        R"({"approvals":[{"class":"new_app","granted_at":1700000000,"granted_by":"me","hlc":{"counter":0,"node":")" +
            host + R"(","wall_ms":1700000000123},"id":")" + approvals.entries[0].id +
            R"(","scope":"work","subject":{"id":"x","kind":"app"},"tombstone":false},)" +
            R"({"class":"new_tool_server","granted_at":1700000000,"granted_by":"","hlc":{"counter":2,"node":")" +
            host + R"(","wall_ms":1700000000123},"id":")" + approvals.entries[1].id +
            R"(","subject":{"id":"s","kind":"tool_server"},"tombstone":true}],"hostId":")" + host +
            R"(","settings":{"approval_timeout_s":120,"ask_before_new_apps":true,"daily_usd_ceiling":5.0,)" +
            R"("paused":false,"per_run_input_tokens":null},"spentTodayUsd":1.2346})");

    struct Case {
        double spend;
        const char* shown;
    };
    // Spend is rounded to four decimals and keeps a decimal point even when whole, so 2 shows as
    // 2.0. JSON has no way to write NaN or infinity, so both become null.
    const Case cases[] = {{0.12345, "0.1235"},    {1.23456, "1.2346"},
                          {0.0, "0.0"},           {2.0, "2.0"},
                          {std::nan(""), "null"}, {std::numeric_limits<double>::infinity(), "null"}};
    for (const Case& c : cases) {
        auto shot = store.snapshot_json(c.spend);
        ASSERT_TRUE(shot.ok());
        EXPECT_EQ(platform::json::write(shot.value()["spentTodayUsd"]), c.shown) << c.spend;
    }
}

TEST(PolicySnapshot, WithoutApprovalsEachShowsANewHostAndNothingIsWritten) {
    TempDir dir;
    FsPolicyStore store(dir.path());
    auto first = store.snapshot_json(0);
    auto second = store.snapshot_json(0);
    ASSERT_TRUE(first.ok() && second.ok());
    // The host id becomes fixed only when the first grant writes it. Until then each snapshot
    // makes up a new one and does not save it, since reading must leave the folder untouched, lock
    // file included.
    EXPECT_NE(first.value()["hostId"], second.value()["hostId"]);
    EXPECT_EQ(first.value()["approvals"], nlohmann::json::array());
    EXPECT_TRUE(folder_names(dir.path()).empty());

    // With both files broken the error names policy.json, so the settings are the first to be
    // reported.
    writeFile(dir / "policy.json", "{");
    writeFile(dir / "approvals.json", "{");
    auto failed = store.snapshot_json(0);
    ASSERT_FALSE(failed.ok());
    EXPECT_TRUE(failed.error().starts_with((dir / "policy.json").string() + ": ")) << failed.error();
}

}  // namespace
