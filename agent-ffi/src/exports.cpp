// The C interface's exports that run nothing: the last error, string release, briefing
// prompts, schedule times and the policy. Each runs inside the guard; texts handed out are
// the caller's to release with hc_string_free.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "agent-core/src/briefing.h"
#include "agent-core/src/schedule.h"
#include "agent-ffi/src/beside_store.h"
#include "agent-ffi/src/c_args.h"
#include "agent-ffi/src/last_error.h"
#include "agent-ffi/src/velmora_agent.h"
#include "agent-policy/src/store.h"

using agent_ffi::guarded;
using agent_ffi::guarded_void;
using agent_ffi::owned_c_string;
using agent_ffi::set_last_error;
using agent_ffi::text_arg;

extern "C" {

HC_EXPORT const char* hc_agent_last_error(void) {
    return guarded<const char*>("hc_agent_last_error", nullptr,
                                [] { return agent_ffi::borrow_last_error(); });
}

HC_EXPORT char* hc_agent_last_error_copy(void) {
    return guarded<char*>("hc_agent_last_error_copy", nullptr, []() -> char* {
        std::optional<std::string> text = agent_ffi::last_error();
        return text ? owned_c_string(*text) : nullptr;
    });
}

HC_EXPORT void hc_string_free(char* text) {
    guarded_void("hc_string_free", [&] { std::free(text); });
}

HC_EXPORT char* hc_briefing_prompt(const char* store_dir, const char* slot, const char* date,
                                   const char* month) {
    return guarded<char*>("hc_briefing_prompt", nullptr, [&]() -> char* {
        const auto store = text_arg(store_dir);
        const auto slot_text = text_arg(slot);
        const auto date_text = text_arg(date);
        const auto month_text = text_arg(month);
        if (!store || !slot_text || !date_text || !month_text) {
            set_last_error("briefing: store_dir, slot, date and month are required");
            return nullptr;
        }
        if (*slot_text != "morning" && *slot_text != "evening") {
            set_last_error("briefing: unknown slot '" + std::string(*slot_text) + "'");
            return nullptr;
        }
        const std::filesystem::path store_path(*store);
        std::optional<agent_core::vault::Vault> vault = agent_ffi::open_vault(store_path);
        if (!vault) {
            set_last_error("briefing: no vault is configured on this machine");
            return nullptr;
        }
        const agent_core::workspace::Registry registry = agent_ffi::load_registry(store_path);
        const auto briefing = agent_core::briefing::Briefing::collect(
            *vault, registry, *slot_text == "evening", *date_text, *month_text);
        if (briefing.materials.empty() && briefing.outstanding.empty()) {
            set_last_error("briefing: the notes held nothing to report on");
            return nullptr;
        }
        const std::string prompt = briefing.prompt();
        if (prompt.find('\0') != std::string::npos) {
            // Without a reason of its own the caller would log whatever failed before.
            set_last_error("briefing: the prompt holds a NUL byte");
            return nullptr;
        }
        return owned_c_string(prompt);
    });
}

HC_EXPORT char* hc_policy_get(const char* store_dir) {
    return guarded<char*>("hc_policy_get", nullptr, [&]() -> char* {
        const auto store = text_arg(store_dir);
        if (!store) {
            set_last_error("hc_policy_get: store_dir is required");
            return nullptr;
        }
        const std::filesystem::path store_path(*store);
        const agent_policy::FsPolicyStore policy(agent_ffi::policy_store(store_path));
        const double spent = agent_ffi::spent_today_usd(store_path);
        agent_policy::Expected<nlohmann::json> snapshot = policy.snapshot_json(spent);
        if (!snapshot) {
            set_last_error("hc_policy_get: " + snapshot.error());
            return nullptr;
        }
        return owned_c_string(
            snapshot.value().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    });
}

HC_EXPORT int32_t hc_policy_update(const char* store_dir, const char* json) {
    return guarded<int32_t>("hc_policy_update", HC_RUN_INTERNAL_ERROR, [&]() -> int32_t {
        const auto store = text_arg(store_dir);
        const auto text = text_arg(json);
        if (!store || !text) {
            set_last_error("hc_policy_update: store_dir and json are required");
            return 2;
        }
        agent_policy::Expected<agent_policy::Update> update = agent_policy::Update::parse(*text);
        if (!update) {
            set_last_error("hc_policy_update: " + update.error());
            return 2;
        }
        agent_policy::FsPolicyStore policy(agent_ffi::policy_store(std::filesystem::path(*store)));
        std::optional<agent_policy::UpdateError> failed = policy.update(update.value());
        if (!failed) return 0;
        set_last_error("hc_policy_update: " + failed->text);
        return failed->kind == agent_policy::UpdateError::Kind::Store ? 4 : 2;
    });
}

HC_EXPORT int64_t hc_schedule_next_run(const char* cadence_json, int64_t now, int64_t utc_offset) {
    return guarded<int64_t>("hc_schedule_next_run", -1, [&]() -> int64_t {
        const auto text = text_arg(cadence_json);
        if (!text) {
            set_last_error("schedule: cadence is required");
            return -1;
        }
        agent_core::schedule::Cadence cadence;
        if (platform::json::Status s = agent_core::schedule::parse_cadence(*text, cadence); !s) {
            set_last_error("schedule: unreadable cadence: " + s.text());
            return -1;
        }
        return agent_core::schedule::next_run(cadence, now, utc_offset);
    });
}

}  // extern "C"
