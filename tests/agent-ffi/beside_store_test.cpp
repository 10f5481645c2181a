/*
 * Checks the functions that start from a task store's path and look at what lies beside or inside
 * it: the vault and workspace files in the parent folder, the policy folder, and the task files
 * whose costs make up the day's spending. Tests that need real files write them into a temporary
 * DataFolder and pass its store path to the function under test. Most run through a table of cases
 * and print the case's input on a mismatch. The root path "/" recurs because it has no parent
 * folder, so nothing can lie beside it.
 */
#include "agent-ffi/src/beside_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/src/task.h"
#include "platform/paths.h"
#include "tests/support/temp_dir.h"

namespace {

using agent_ffi::open_vault;
using agent_ffi::register_vault;
using agent_ffi::spent_today_usd;
using agent_ffi::store_parent;
using agent_ffi::workspace_permits;
using test_support::TempDir;
using test_support::writeFile;
namespace fs = std::filesystem;

// A trailing slash must not count as an empty last part: "/data/tasks/" gives "/data", just like
// "/data/tasks". A bare relative name gives ".", so that callers can still join a file name to the
// result.
TEST(StoreParent, IsTheFolderAboveTheTaskStoreAndNoneAtTheTop) {
    struct Case {
        const char* store_dir;
        std::optional<fs::path> parent;
    } cases[] = {
        {"/data/tasks", fs::path("/data")},
        {"/data/tasks/", fs::path("/data")},
        {"tasks", fs::path(".")},
        {"a/tasks", fs::path("a")},
        {"/tasks", fs::path("/")},
        {"/", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(c.parent, store_parent(c.store_dir)) << c.store_dir;
}

// The folder's name is fixed, so its privacy rests on the parent: mode 0700 and owned by the user
// running the test.
TEST(DefaultStoreDir, LiesInThisUsersPrivateFolder) {
    const fs::path dir = agent_ffi::default_store_dir();
    EXPECT_EQ("halcyrine-tasks", dir.filename());
    EXPECT_EQ(platform::privateTempFolder(), dir.parent_path());
    struct stat info {};
    // An assertion that ends the test, because the two checks below would read an unfilled struct
    // if stat failed.
    ASSERT_EQ(0, stat(dir.parent_path().c_str(), &info));
    // The mask drops the file type bits, which st_mode holds along with the permissions.
    EXPECT_EQ(0700u, info.st_mode & 0777);
    EXPECT_EQ(getuid(), info.st_uid);
}

// A data folder: "tasks" is the store, the agent's files lie beside it.
struct DataFolder {
    // Declared before store_dir, whose initializer reads it; members are initialized in the order
    // of declaration.
    TempDir dir;
    fs::path store_dir = dir / "tasks";
};

TEST(OpenVault, SaysWhyAVaultJsonIsOfNoUseAndStaysQuietWithoutOne) {
    struct Case {
        std::optional<std::string> vault_json;  // none: no file
        std::string diagnostic;                 // what standard error gets
        bool opens;
    };
    // One folder serves the whole table, so each case has to replace the vault.json of the case
    // before it.
    DataFolder data;
    fs::create_directories(data.dir / "notes");
    const std::string notes = (data.dir / "notes").string();
    const std::string plain_file = (data.dir / "plain").string();
    writeFile(plain_file, "x");
    const Case cases[] = {
        {std::nullopt, "", false},
        {"{\"root\": \"" + notes + "\"}", "", true},
        {"{\"root\": \"" + notes + "\", \"other\": 1}", "", true},
        {"{\"root\": \"\"}", "halcyrine: vault.json has no 'root'\n", false},
        {"{\"root\": 5}", "halcyrine: vault.json has no 'root'\n", false},
        {"[\"" + notes + "\"]", "halcyrine: vault.json has no 'root'\n", false},
        {"{}", "halcyrine: vault.json has no 'root'\n", false},
        {"{\"root\": ", "halcyrine: vault.json is unreadable: EOF while parsing a value at line 1 column 9\n",
         false},
        {"{\"root\": \"" + plain_file + "\"}",
         "halcyrine: vault at '" + plain_file + "' unavailable: tool error: vault root is not a directory\n",
         false},
    };
    for (const Case& c : cases) {
        // Without this the case with no file would find a leftover one. Removing a file that does
        // not exist is no error.
        fs::remove(data.dir / "vault.json");
        if (c.vault_json) writeFile(data.dir / "vault.json", *c.vault_json);
        // Capture begins just before the call and ends just after it, so the comparison also
        // proves silence where the expected text is empty.
        testing::internal::CaptureStderr();
        const auto vault = open_vault(data.store_dir);
        EXPECT_EQ(c.diagnostic, testing::internal::GetCapturedStderr()) << c.vault_json.value_or("(none)");
        EXPECT_EQ(c.opens, vault.has_value()) << c.vault_json.value_or("(none)");
    }
    // The root has no parent folder, so there is no place for a vault.json and the result is
    // empty.
    EXPECT_FALSE(open_vault("/").has_value());
}

TEST(RegisterVault, AddsTheThreeNotesToolsInOrderAndNamesThem) {
    DataFolder data;
    fs::create_directories(data.dir / "notes");
    writeFile(data.dir / "vault.json", "{\"root\": \"" + (data.dir / "notes").string() + "\"}");
    agent_core::ToolRegistry registry;
    testing::internal::CaptureStderr();
    const std::vector<std::string> names = register_vault(registry, data.store_dir);
    EXPECT_EQ("halcyrine: vault registered 3 tool(s)\n", testing::internal::GetCapturedStderr());
    EXPECT_EQ((std::vector<std::string>{"vault__list", "vault__read", "vault__search"}), names);
    // Must stop the test on failure, since the next line indexes the third tool.
    ASSERT_EQ(3u, registry.size());
    EXPECT_EQ("vault__search", registry.tools()[2]->name());

    writeFile(data.dir / "vault.json", "{\"root\": \"\"}");
    // A second registry shows that a refused vault adds nothing; the first one already holds three
    // tools.
    agent_core::ToolRegistry empty;
    testing::internal::CaptureStderr();
    EXPECT_TRUE(register_vault(empty, data.store_dir).empty());
    EXPECT_EQ("halcyrine: vault.json has no 'root'\n", testing::internal::GetCapturedStderr());
    EXPECT_TRUE(empty.empty());
}

// A task file created `age` seconds before `now` that cost `dollars` at claude-opus-4-8's price
// of $5 per million input tokens.
void write_record(const fs::path& store, const std::string& id, std::uint64_t created, double dollars) {
    agent_core::TaskRecord record;
    record.id = id;
    record.prompt = "p";
    record.created_at_unix = created;
    record.model = "claude-opus-4-8";
    // At $5 per million tokens one dollar buys 200000 of them, so 0.5 becomes 100000 input tokens.
    record.usage.input_tokens = static_cast<std::uint64_t>(dollars * 200000);
    fs::create_directories(store);
    writeFile(store / (id + ".json"), agent_core::task::write_task_record(record));
}

// The window includes its far edge: a record exactly 86400 seconds old counts and one a second
// older does not. The sum is therefore 1.0 + 0.5 = 1.5, without the 10.0 of "old".
TEST(SpentToday, CountsTheRecordsOfTheLast86400Seconds) {
    DataFolder data;
    const auto now = std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'000));
    write_record(data.store_dir, "edge", 1'800'000'000 - 86400, 1.0);
    write_record(data.store_dir, "old", 1'800'000'000 - 86401, 10.0);
    write_record(data.store_dir, "new", 1'800'000'000 - 5, 0.5);
    // A task file that cannot be parsed is passed over and does not spoil the sum of the others.
    writeFile(data.store_dir / "broken.json", "{");
    EXPECT_DOUBLE_EQ(1.5, spent_today_usd(data.store_dir, now));

    // 100 - 86400 would be below zero, which an unsigned time cannot hold, so the cutoff stops at
    // 0.
    EXPECT_EQ(0u, agent_ffi::spend_cutoff(std::chrono::system_clock::time_point(std::chrono::seconds(100))));
}

TEST(SpentToday, MakesAMissingStoreFolderAndGivesZeroWhereNoneCanBeMade) {
    DataFolder data;
    EXPECT_EQ(0.0, spent_today_usd(data.store_dir));
    EXPECT_TRUE(fs::is_directory(data.store_dir));

    // A regular file stands where a folder is needed, so the store cannot be made below it; the
    // answer is still zero.
    writeFile(data.dir / "file", "x");
    EXPECT_EQ(0.0, spent_today_usd(data.dir / "file" / "tasks"));
}

// The refusal is empty when the run may go on. Otherwise it is the workspace's own reason if it
// has one, or a sentence built from its display name, as "Quiet Co" for the slug "quiet". Slugs
// are matched exactly, so "Open" does not find "open".
TEST(WorkspacePermits, RefusesScopedRunsWithTheRegistrysOwnWords) {
    struct Case {
        std::optional<std::string> registry;  // none: no file
        std::optional<std::string> scope;
        std::optional<std::string> refusal;
    };
    const std::string registry =
        R"({"workspaces":[{"slug":"open","name":"Open","automation":true},)"
        R"({"slug":"quiet","name":"Quiet Co","automation":false},)"
        R"({"slug":"why","name":"Why","automation":false,"reason":"Clients only — by hand."}]})";
    const Case cases[] = {
        {std::nullopt, std::nullopt, std::nullopt},
        {"not json", std::nullopt, std::nullopt},  // an unscoped run never reads the file
        {std::nullopt, "open", "'open' is not a known workspace"},
        {registry, "open", std::nullopt},
        {registry, "quiet", "automation is disabled for Quiet Co"},
        {registry, "why", "Clients only — by hand."},
        {registry, "", "'' is not a known workspace"},
        {registry, "Open", "'Open' is not a known workspace"},
        {"{\"workspaces\": 3}", "open",
         "workspaces.json is unreadable: invalid type: integer `3`, expected a sequence at line 1 column 16"},
    };
    for (const Case& c : cases) {
        // A new folder for each case keeps an earlier registry from answering a case that has
        // none.
        DataFolder data;
        if (c.registry) writeFile(data.dir / "workspaces.json", *c.registry);
        EXPECT_EQ(c.refusal, workspace_permits(data.store_dir, c.scope)) << c.scope.value_or("(none)");
    }
    // With no parent folder a scoped run is refused, while an unscoped one passes because it needs
    // no registry.
    EXPECT_EQ("no workspace registry on this machine", workspace_permits("/", "open"));
    EXPECT_EQ(std::nullopt, workspace_permits("/", std::nullopt));
}

// Unlike the vault and the registry, the policy has a place even for a store at the root: the root
// itself.
TEST(PolicyStore, LiesBesideTheStoreOrInARootStoreItself) {
    EXPECT_EQ(fs::path("/data"), agent_ffi::policy_store("/data/tasks"));
    EXPECT_EQ(fs::path("/"), agent_ffi::policy_store("/"));
}

}  // namespace
