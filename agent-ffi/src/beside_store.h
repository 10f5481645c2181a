#pragma once
// The agent's files beside a run's task store folder (in its parent folder): the notes folder
// named by "vault.json", the workspace registry, the policy files and the spend of the task
// records. Read anew by every run and by the C interface's briefing and policy calls; nothing
// here is kept between calls. Any thread may call these.

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/src/tool.h"
#include "agent-core/src/vault.h"
#include "agent-core/src/workspace.h"

namespace agent_ffi {

// The folder that holds the task store folder `store_dir` ("." for a single relative name);
// none for the empty path and a file-system root. "a/tasks/" is "a/tasks".
std::optional<std::filesystem::path> store_parent(const std::filesystem::path& store_dir);

// Why `store_dir` cannot be the task store folder of a run or call, or none. An empty or relative
// folder would be read against the caller's working folder, wherever that happens to be, and put
// the policy and the agent's files there.
std::optional<std::string> store_dir_problem(const std::filesystem::path& store_dir);

// The task store folder of a run or call that names none: "halcyrine-tasks" in this user's
// private temporary folder (0700), never in the shared temporary directory, where another user
// could plant the files a run reads beside it ("mcp.json" names programs a run starts).
std::filesystem::path default_store_dir();

// The notes folder of "vault.json" beside `store_dir`, or none. A missing or unreadable file is
// none without a word; a file that is not JSON, holds no non-empty "root" text, or names a
// folder that does not open writes one "halcyrine: " line to standard error saying so.
std::optional<agent_core::vault::Vault> open_vault(const std::filesystem::path& store_dir);

// The non-empty "root" text of "vault.json" beside `store_dir`, or none; says nothing.
std::optional<std::string> vault_json_root(const std::filesystem::path& store_dir);

// The workspace registry beside `store_dir`; empty when it cannot be read or understood.
agent_core::workspace::Registry load_registry(const std::filesystem::path& store_dir);

// The folder of the policy files: beside `store_dir`, or `store_dir` itself when it has no parent.
std::filesystem::path policy_store(const std::filesystem::path& store_dir);

// Adds the notes tools of `open_vault(store_dir)` to `registry`, writes
// "halcyrine: vault registered {n} tool(s)" and gives their names; nothing without a vault.
std::vector<std::string> register_vault(agent_core::ToolRegistry& registry,
                                        const std::filesystem::path& store_dir);

// The dollars the task records in `store_dir` spent in the 24 hours before `now` (records
// created at or after now - 86400 s count). The folder is created when missing; a folder that
// cannot be made or listed gives 0.
double spent_today_usd(const std::filesystem::path& store_dir,
                       std::chrono::system_clock::time_point now = std::chrono::system_clock::now());
// The cut-off of that sum: `now` in whole Unix seconds minus 86400, at least 0.
std::uint64_t spend_cutoff(std::chrono::system_clock::time_point now);

// Nothing when a run scoped to `scope` may proceed, else the refusal text. An unscoped run
// never reads "workspaces.json".
std::optional<std::string> workspace_permits(const std::filesystem::path& store_dir,
                                             std::optional<std::string_view> scope);

}  // namespace agent_ffi
