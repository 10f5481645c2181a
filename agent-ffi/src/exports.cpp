// The C interface's exports that run nothing: the last error, string release, briefing
// prompts, schedule times, the provider choice's soundness and the policy. Each runs inside the guard; texts handed out are
// the caller's to release with hc_string_free.

#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "agent-core/src/schedule.h"
#include "agent-ffi/src/beside_store.h"
#include "agent-ffi/src/c_args.h"
#include "agent-ffi/src/host.h"
#include "agent-ffi/src/last_error.h"
#include "agent-ffi/src/velmora_agent.h"
#include "agent-providers/src/provider.h"

using agent_ffi::guarded;
using agent_ffi::guarded_void;
using agent_ffi::owned_c_string;
using agent_ffi::set_last_error;
using agent_ffi::text_arg;

extern "C" {

// The pointer stays owned by this thread's lent copy: it must not go to hc_string_free, and the
// next call on the same thread replaces it.
HC_EXPORT const char* hc_agent_last_error(void) {
    return guarded<const char*>("hc_agent_last_error", nullptr,
                                [] { return agent_ffi::borrow_last_error(); });
}

// Unlike the lent pointer, this copy outlasts later calls and the thread's end, and the caller
// frees it. Null means that nothing has failed yet or that the copy could not be made.
HC_EXPORT char* hc_agent_last_error_copy(void) {
    return guarded<char*>("hc_agent_last_error_copy", nullptr, []() -> char* {
        std::optional<std::string> text = agent_ffi::last_error();
        return text ? owned_c_string(*text) : nullptr;
    });
}

// Pairs with the malloc in owned_c_string. free ignores null, so a caller may pass on a null
// result unchecked.
HC_EXPORT void hc_string_free(char* text) {
    guarded_void("hc_string_free", [&] { std::free(text); });
}

// Null is the sign of failure, and each path that returns it stores its reason in the last error
// first.
HC_EXPORT char* hc_briefing_prompt(const char* store_dir, const char* slot, const char* date,
                                   const char* month) {
    return guarded<char*>("hc_briefing_prompt", nullptr, [&]() -> char* {
        const auto store = text_arg(store_dir);
        const auto slot_text = text_arg(slot);
        const auto date_text = text_arg(date);
        const auto month_text = text_arg(month);
        // NULL or bytes that are not UTF-8 stop here. An empty slot passes and is left to the host
        // function, which accepts just two names.
        if (!store || !slot_text || !date_text || !month_text) {
            set_last_error("briefing: store_dir, slot, date and month are required");
            return nullptr;
        }
        agent_policy::Expected<std::string> prompt = agent_ffi::host::briefing_prompt(
            std::filesystem::path(*store), *slot_text, *date_text, *month_text);
        if (!prompt) {
            set_last_error("briefing: " + prompt.error());
            return nullptr;
        }
        // Has to come before owned_c_string, which would turn the NUL into a space and hand out an
        // altered prompt.
        if (prompt->find('\0') != std::string::npos) {
            // Without a reason of its own the caller would log whatever failed before.
            set_last_error("briefing: the prompt holds a NUL byte");
            return nullptr;
        }
        return owned_c_string(*prompt);
    });
}

// The text returned is the problem itself, not a reason kept in the last error. Null stands for no
// problem found, and also for a store_dir that is NULL or not UTF-8.
HC_EXPORT char* hc_provider_problem(const char* store_dir) {
    return guarded<char*>("hc_provider_problem", nullptr, [&]() -> char* {
        const auto store = text_arg(store_dir);
        if (!store) return nullptr;
        // A run started with that folder would end on it.
        if (auto refused = agent_ffi::store_dir_problem(std::filesystem::path(*store)))
            return owned_c_string(*refused);
        std::string problem;
        // Caught here and not left to the guard: the guard answers null, which the caller would
        // read as a usable choice.
        try {
            const agent_providers::LoadResult loaded = agent_providers::ProviderConfig::load(*store);
            const auto* damage = std::get_if<agent_providers::DamagedChoice>(&loaded);
            // Just the damaged alternative of the load result counts as a problem; any other gives
            // null.
            if (!damage) return nullptr;
            problem = damage->text;
        } catch (const std::exception& error) {
            // A check that failed is no sign that the choice can be used.
            problem = std::string("provider.json could not be checked (") + error.what() + ")";
        } catch (...) {
            problem = "provider.json could not be checked";
        }
        return owned_c_string(problem);
    });
}

HC_EXPORT char* hc_policy_get(const char* store_dir) {
    return guarded<char*>("hc_policy_get", nullptr, [&]() -> char* {
        const auto store = text_arg(store_dir);
        if (!store) {
            set_last_error("hc_policy_get: store_dir is required");
            return nullptr;
        }
        agent_policy::Expected<std::string> snapshot =
            agent_ffi::host::policy_snapshot(std::filesystem::path(*store));
        if (!snapshot) {
            set_last_error("hc_policy_get: " + snapshot.error());
            return nullptr;
        }
        return owned_c_string(*snapshot);
    });
}

// 0 means applied, 2 a missing argument or a rejected change, 4 a failure of the store, and
// HC_RUN_INTERNAL_ERROR an exception.
HC_EXPORT int32_t hc_policy_update(const char* store_dir, const char* json) {
    return guarded<int32_t>("hc_policy_update", HC_RUN_INTERNAL_ERROR, [&]() -> int32_t {
        const auto store = text_arg(store_dir);
        const auto text = text_arg(json);
        if (!store || !text) {
            set_last_error("hc_policy_update: store_dir and json are required");
            return 2;
        }
        std::optional<agent_policy::UpdateError> failed =
            agent_ffi::host::apply_policy_update(std::filesystem::path(*store), *text);
        if (!failed) return 0;
        set_last_error("hc_policy_update: " + failed->text);
        return failed->kind == agent_policy::UpdateError::Kind::Store ? 4 : 2;
    });
}

// -1 tells of a failure, with the reason in the last error; otherwise the result is next_run's
// answer unchanged.
HC_EXPORT int64_t hc_schedule_next_run(const char* cadence_json, int64_t now, int64_t utc_offset) {
    return guarded<int64_t>("hc_schedule_next_run", -1, [&]() -> int64_t {
        const auto text = text_arg(cadence_json);
        if (!text) {
            set_last_error("schedule: cadence is required");
            return -1;
        }
        agent_core::schedule::Cadence cadence;
        // The status is tested in the same condition, so cadence is used only after it was parsed.
        if (platform::json::Status s = agent_core::schedule::parse_cadence(*text, cadence); !s) {
            set_last_error("schedule: unreadable cadence: " + s.text());
            return -1;
        }
        return agent_core::schedule::next_run(cadence, now, utc_offset);
    });
}

}  // extern "C"
