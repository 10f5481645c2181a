/*
 * Carries out the policy and briefing operations on the files beside a store folder and returns
 * results and errors as values. The policy and briefing functions first ask store_dir_problem
 * about the folder and stop with its text before they touch the policy or the notes. Both update
 * forms share one path: the change is parsed completely before the store is opened, so an
 * unreadable change alters nothing.
 */
#include "agent-ffi/src/host.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "agent-core/src/briefing.h"
#include "agent-ffi/src/beside_store.h"

namespace agent_ffi::host {

std::optional<std::string> vault_root(const std::filesystem::path& store_dir) {
    // The notes folder has to open first; a root that is merely named in the file gives none.
    if (!open_vault(store_dir)) return std::nullopt;
    return vault_json_root(store_dir);
}

std::optional<agent_policy::UpdateError> apply_policy_update(const std::filesystem::path& store_dir,
                                                             std::string_view update_json) {
    if (auto problem = store_dir_problem(store_dir))
        return agent_policy::UpdateError{agent_policy::UpdateError::Kind::Rejected, std::move(*problem)};
    agent_policy::Expected<agent_policy::Update> update = agent_policy::Update::parse(update_json);
    if (!update) return agent_policy::UpdateError{agent_policy::UpdateError::Kind::Rejected, update.error()};
    agent_policy::FsPolicyStore store(policy_store(store_dir));
    return store.update(update.value());
}

// The same change for callers that need just the text: the kind of failure is dropped.
agent_policy::Failure policy_update(const std::filesystem::path& store_dir, std::string_view update_json) {
    if (auto failed = apply_policy_update(store_dir, update_json)) return std::move(failed->text);
    return std::nullopt;
}

agent_policy::Expected<std::string> briefing_prompt(const std::filesystem::path& store_dir,
                                                    std::string_view slot, std::string_view date,
                                                    std::string_view month) {
    if (auto problem = store_dir_problem(store_dir)) return agent_policy::Error{std::move(*problem)};
    // The match is exact, so "Morning" is refused. Past this check, a slot that is not "evening"
    // can only be "morning".
    if (slot != "morning" && slot != "evening")
        return agent_policy::Error{"unknown slot '" + std::string(slot) + "'"};
    std::optional<agent_core::vault::Vault> vault = open_vault(store_dir);
    if (!vault) return agent_policy::Error{"no vault is configured on this machine"};
    const agent_core::workspace::Registry registry = load_registry(store_dir);
    const auto briefing =
        agent_core::briefing::Briefing::collect(*vault, registry, slot == "evening", date, month);
    // Either materials or outstanding items are enough for a prompt; it is refused when both are
    // empty.
    if (briefing.materials.empty() && briefing.outstanding.empty())
        return agent_policy::Error{"the notes held nothing to report on"};
    return briefing.prompt();
}

agent_policy::Expected<std::string> policy_snapshot(const std::filesystem::path& store_dir) {
    if (auto problem = store_dir_problem(store_dir)) return agent_policy::Error{std::move(*problem)};
    const double spent = spent_today_usd(store_dir);
    const agent_policy::FsPolicyStore store(policy_store(store_dir));
    agent_policy::Expected<nlohmann::json> snapshot = store.snapshot_json(spent);
    if (!snapshot) return agent_policy::Error{snapshot.error()};
    // The replace handler puts U+FFFD where bytes are not UTF-8; the default handler would throw
    // instead.
    return snapshot.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

std::optional<std::string> workspace_permits(const std::filesystem::path& store_dir,
                                             std::optional<std::string_view> scope) {
    // The namespace has to be spelled out: the bare name would find this function itself and
    // recurse without end.
    return agent_ffi::workspace_permits(store_dir, scope);
}

}  // namespace agent_ffi::host
