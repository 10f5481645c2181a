#pragma once
// The runtime's interface for a host that links it and calls it directly instead of through the
// C functions: the same operations as the policy, briefing and run exports, with results and
// error texts returned as values. Nothing here touches the last-error slot, takes C strings or
// puts an export's name before its messages. Any thread may call these; `start` blocks its
// thread for the whole run.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "agent-core/src/backend.h"
#include "agent-core/src/emitter.h"
#include "agent-core/src/policy.h"
#include "agent-ffi/src/run_request.h"
#include "agent-policy/src/store.h"

namespace agent_ffi {
class RunHandle;
}

namespace agent_ffi::host {

// The notes root that "vault.json" beside `store_dir` names, when that notes folder opens.
std::optional<std::string> vault_root(const std::filesystem::path& store_dir);

// Applies one policy change to the files beside `store_dir`; none when done, else why not (a
// refused change and an unwritable file alike).
agent_policy::Failure policy_update(const std::filesystem::path& store_dir, std::string_view update_json);

// The instruction text of a "morning" or "evening" briefing, or "unknown slot '<slot>'", "no
// vault is configured on this machine" or "the notes held nothing to report on".
agent_policy::Expected<std::string> briefing_prompt(const std::filesystem::path& store_dir,
                                                    std::string_view slot, std::string_view date,
                                                    std::string_view month);

// The policy snapshot beside `store_dir` as compact JSON, with today's spend.
agent_policy::Expected<std::string> policy_snapshot(const std::filesystem::path& store_dir);

// None when a run scoped to `scope` may proceed, else the refusal text.
std::optional<std::string> workspace_permits(const std::filesystem::path& store_dir,
                                             std::optional<std::string_view> scope);

// Runs `request` on `handle` with an enforcing policy and gives the run code: 2 (outcome
// untouched) when the handle has run before; the caller's backend, or this computer's display
// when none is given. An internal failure finishes the handle with 11 and
// "host::start: internal error (a panic was caught): <message>".
std::int32_t start(const std::shared_ptr<RunHandle>& handle, const RunRequest& request,
                   std::string_view api_key, std::shared_ptr<agent_core::Emitter> emitter,
                   std::shared_ptr<agent_core::ComputerBackend> backend = nullptr);

// Answers a waiting approval; true when the decision reached it.
bool respond(RunHandle& handle, std::string_view approval_id, agent_core::Decision decision);

// The policy change in `update_json` applied beside `store_dir`: none when done, else a
// rejection (also an unreadable change) or a store failure, with its text.
std::optional<agent_policy::UpdateError> apply_policy_update(const std::filesystem::path& store_dir,
                                                             std::string_view update_json);

}  // namespace agent_ffi::host
