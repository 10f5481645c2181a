/*
 * Checks the host helpers against throwaway data folders in which the store path is `tasks` and
 * its settings are siblings such as vault.json and policy.json. Each test passes only the store
 * path, so a helper has to find those siblings itself. Failures come back as values, an empty
 * optional or a text, and the assertions read these instead of catching exceptions.
 */
#include "agent-ffi/src/host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "tests/support/temp_dir.h"

namespace {

using test_support::TempDir;
using test_support::writeFile;
namespace fs = std::filesystem;
namespace host = agent_ffi::host;

TEST(HostVaultRoot, NamesTheRootOnlyWhenTheNotesFolderOpens) {
    TempDir dir;
    const fs::path store = dir / "tasks";
    EXPECT_EQ(std::nullopt, host::vault_root(store));  // no vault.json

    fs::create_directories(dir / "notes");
    writeFile(dir / "vault.json", "{\"root\": \"" + (dir / "notes").string() + "\"}");
    EXPECT_EQ((dir / "notes").string(), host::vault_root(store));

    // The JSON is still valid, but its root names a folder that was never created. Standard error
    // is captured only to keep the test output quiet; its text is not compared.
    writeFile(dir / "vault.json", "{\"root\": \"" + (dir / "gone").string() + "\"}");
    testing::internal::CaptureStderr();
    EXPECT_EQ(std::nullopt, host::vault_root(store));
    testing::internal::GetCapturedStderr();
}

TEST(HostBriefingPrompt, RefusesAnUnknownSlotBeforeLookingForNotes) {
    TempDir dir;
    // Both errors apply here, as the folder has no vault.json, so getting the slot error shows
    // which check runs first. The capital E is enough to make the slot unknown.
    auto prompt = host::briefing_prompt(dir / "tasks", "Evening", "d", "m");
    ASSERT_FALSE(prompt);
    EXPECT_EQ("unknown slot 'Evening'", prompt.error());
    prompt = host::briefing_prompt(dir / "tasks", "evening", "d", "m");
    ASSERT_FALSE(prompt);
    EXPECT_EQ("no vault is configured on this machine", prompt.error());
}

TEST(HostPolicy, UpdatesAndSnapshotsTheFilesBesideTheStore) {
    TempDir dir;
    const fs::path store = dir / "tasks";
    // An empty result means success here; a value is the failure text.
    EXPECT_EQ(std::nullopt, host::policy_update(store, R"({"op":"set","approval_timeout_s":45})"));
    EXPECT_TRUE(fs::exists(dir / "policy.json"));
    const auto snapshot = host::policy_snapshot(store);
    ASSERT_TRUE(snapshot) << snapshot.error();
    EXPECT_NE(std::string::npos, snapshot->find("\"approval_timeout_s\":45"));
    EXPECT_TRUE(fs::is_directory(store));  // the spend was read from a store made for it

    const auto refused = host::policy_update(store, R"({"op":"fly"})");
    ASSERT_TRUE(refused);
    // Searching backwards from position 0 can match only at the start, which makes this a prefix
    // test.
    EXPECT_EQ(0u, refused->rfind("update: ", 0));

    // A regular file stands where the parent folder should be, so nothing can be created below it.
    writeFile(dir / "plain", "x");
    EXPECT_TRUE(host::policy_update(dir / "plain" / "tasks", R"({"op":"pause"})"));  // store failure, as text
    EXPECT_EQ("'x' is not a known workspace", host::workspace_permits(store, "x"));
}

}  // namespace
