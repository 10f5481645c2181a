// The C interface's run exports: the application's runs (hc_agent_run_scoped, hc_agent_run,
// hc_agent_cancel) and runs on handles (hc_run_*). Each but hc_agent_run runs inside the guard.

#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "agent-ffi/src/beside_store.h"
#include "agent-ffi/src/c_args.h"
#include "agent-ffi/src/callback_emitter.h"
#include "agent-ffi/src/last_error.h"
#include "agent-ffi/src/run_handle.h"
#include "agent-ffi/src/run_request.h"
#include "agent-ffi/src/start_run.h"
#include "agent-ffi/src/velmora_agent.h"
#include "platform/json_reader.h"

// What the C caller holds: its own reference to the shared run handle. A run in progress holds
// another, so freeing this one during the run leaves the handle to the run.
struct hc_run {
    std::shared_ptr<agent_ffi::RunHandle> handle;
};

using agent_ffi::guarded;
using agent_ffi::guarded_void;
using agent_ffi::owned_c_string;
using agent_ffi::RunHandle;
using agent_ffi::set_last_error;
using agent_ffi::text_arg;
namespace run_code = agent_ffi::run_code;

namespace {

// The tool list of allowed_tools_json: a JSON array of strings, else none.
std::optional<std::vector<std::string>> allowed_tools(const char* json) {
    const auto text = text_arg(json);
    if (!text) return std::nullopt;
    std::vector<std::string> names;
    if (!platform::json::readText(
            *text, names,
            [](const platform::json::Cursor& c, std::vector<std::string>& out) { return c.readArray(out); }))
        return std::nullopt;
    return names;
}

// Keeps absent apart from empty: "" gives an empty string, while NULL gives none.
std::optional<std::string> optional_text(const char* arg) {
    const auto text = text_arg(arg);
    if (!text) return std::nullopt;
    return std::string(*text);
}

}  // namespace

extern "C" {

// Blocks until the run ends. The run's handle is made here and never given out, so hc_run_respond
// cannot answer a question of this run, and hc_agent_cancel is the export that stops it.
HC_EXPORT int32_t hc_agent_run_scoped(const char* prompt, const char* api_key, const char* store_dir,
                                      const char* persona, const char* scope, const char* allowed_tools_json,
                                      uint32_t headless, hc_event_callback callback, void* ctx) {
    return guarded<int32_t>("hc_agent_run_scoped", run_code::kInternal, [&]() -> int32_t {
        const auto prompt_text = text_arg(prompt);
        if (!prompt_text) {
            set_last_error("prompt is required");
            return run_code::kBadRequest;
        }
        const auto key = text_arg(api_key);
        if (!key) {
            set_last_error("api_key is required");
            return run_code::kBadRequest;
        }
        agent_ffi::RunRequest request;
        request.prompt = std::string(*prompt_text);
        const auto store = text_arg(store_dir);
        request.store_dir = store ? std::string(*store) : agent_ffi::default_store_dir().string();
        request.origin = agent_ffi::Origin{agent_ffi::OriginKind::Peer, ""};
        request.persona = optional_text(persona);
        request.scope = optional_text(scope);
        request.allowed_tools = allowed_tools(allowed_tools_json);
        request.headless = headless != 0;
        request.attended = false;

        std::int32_t code = 0;
        {
            std::shared_ptr<RunHandle> handle = RunHandle::create();
            // The result can go unread: the handle was made on the line above and nobody else
            // holds it yet, so this is its first start.
            handle->try_start();
            // Registered before the run begins, so that hc_agent_cancel can reach it while
            // start_run blocks; the object stays alive to the end of the block.
            const agent_ffi::LegacyRun legacy = agent_ffi::LegacyRun::add(handle);
            code = agent_ffi::start_run(handle, request, *key,
                                        std::make_shared<agent_ffi::CallbackEmitter>(callback, ctx), true);
            if (code != run_code::kDone)
                set_last_error(handle->error().value_or("the run ended with code " + std::to_string(code)));
        }
        // Cancelled and halted runs are both reported as kFailed here. The last error was written
        // with the code before this change, so a cancelled run without a text of its own reads
        // "the run ended with code " and then kCancelled's number, not kFailed's.
        return code == run_code::kCancelled || code == run_code::kHalted ? run_code::kFailed : code;
    });
}

// Passes no scope, no tool list and headless 0. It needs no guard because it just hands plain
// values to an export that has one.
HC_EXPORT int32_t hc_agent_run(const char* prompt, const char* api_key, const char* store_dir,
                               const char* persona, hc_event_callback callback, void* ctx) {
    return hc_agent_run_scoped(prompt, api_key, store_dir, persona, nullptr, nullptr, 0, callback, ctx);
}

// Takes no handle: it reaches the runs that hc_agent_run_scoped registered, while a run on an
// hc_run is stopped with hc_run_cancel.
HC_EXPORT void hc_agent_cancel(void) {
    guarded_void("hc_agent_cancel", [] { agent_ffi::cancel_legacy_runs(); });
}

HC_EXPORT hc_run* hc_run_new(void) {
    return guarded<hc_run*>("hc_run_new", nullptr, [] { return new hc_run{RunHandle::create()}; });
}

// Blocks for the whole run. Once the handle is claimed, each refusal goes through finish_early, so
// the reason ends up on the handle as the run's outcome.
HC_EXPORT int32_t hc_run_start(hc_run* run, const char* request_json, const char* api_key,
                               hc_event_callback callback, void* ctx) {
    // There is no handle to finish here, so the last error alone carries the reason.
    if (run == nullptr) {
        return guarded<int32_t>("hc_run_start", run_code::kInternal, [] {
            set_last_error("hc_run_start: run is required");
            return run_code::kBadRequest;
        });
    }
    // This call's own reference: the caller may free theirs while the run goes on.
    const std::shared_ptr<RunHandle> handle = run->handle;
    // The guard would not be enough: an exception also has to finish the handle, or it would stay
    // started without an outcome.
    try {
        // Claims the handle before any argument is read. One that has run before is turned away
        // without finish_early, so this call leaves the earlier run's outcome alone.
        if (!handle->try_start()) {
            set_last_error("hc_run_start: this handle has already run; create a new one");
            return run_code::kBadRequest;
        }
        const auto request_text = text_arg(request_json);
        if (!request_text)
            return handle->finish_early(run_code::kBadRequest, "request_json is required (UTF-8 JSON)");
        agent_ffi::ParsedRequest parsed = agent_ffi::RunRequest::parse(*request_text);
        if (auto* refusal = std::get_if<std::string>(&parsed))
            return handle->finish_early(run_code::kBadRequest, *refusal);
        const auto key = text_arg(api_key);
        if (!key) return handle->finish_early(run_code::kBadRequest, "api_key is required");
        return agent_ffi::start_run(handle, std::get<agent_ffi::RunRequest>(parsed), *key,
                                    std::make_shared<agent_ffi::CallbackEmitter>(callback, ctx), false);
    } catch (...) {
        try {
            const std::string report =
                agent_ffi::panic_report("hc_run_start", agent_ffi::current_exception_message());
            set_last_error(report);
            handle->finish_early(run_code::kInternal, report);
        } catch (...) {
            // Out of memory while reporting: the code alone has to tell.
        }
        return run_code::kInternal;
    }
}

// 0 means delivered, 1 that no such question is waiting, 2 a bad argument and kInternal an
// exception. Call it from another thread, since the one that started the run is blocked.
HC_EXPORT int32_t hc_run_respond(hc_run* run, const char* approval_id, int32_t decision, const char* note) {
    return guarded<int32_t>("hc_run_respond", run_code::kInternal, [&]() -> int32_t {
        if (run == nullptr) {
            set_last_error("hc_run_respond: run is required");
            return 2;
        }
        const auto id = text_arg(approval_id);
        if (!id || id->empty()) {
            set_last_error("hc_run_respond: approval_id is required");
            return 2;
        }
        // A missing note becomes an empty one. It travels with both allowing answers; a decline
        // carries none.
        std::string note_text(text_arg(note).value_or(""));
        agent_core::Decision answer;
        switch (decision) {
            case HC_DECISION_DECLINE:
                answer = agent_core::Decision::decline();
                break;
            case HC_DECISION_ALLOW_ONCE:
                answer = agent_core::Decision::allow_once(std::move(note_text));
                break;
            case HC_DECISION_ALLOW_AND_REMEMBER:
                answer = agent_core::Decision::allow_and_remember(std::move(note_text));
                break;
            default:
                set_last_error("hc_run_respond: decision must be 0, 1 or 2, not " + std::to_string(decision));
                return 2;
        }
        // False also for a question that was already answered or that the waiting side has let go.
        if (run->handle->respond(*id, std::move(answer))) return 0;
        set_last_error("hc_run_respond: no approval '" + std::string(*id) + "' is waiting");
        return 1;
    });
}

HC_EXPORT void hc_run_cancel(hc_run* run) {
    guarded_void("hc_run_cancel", [&] {
        if (run != nullptr) run->handle->cancel();
    });
}

HC_EXPORT char* hc_run_summary(hc_run* run) {
    return guarded<char*>("hc_run_summary", nullptr, [&]() -> char* {
        return run == nullptr ? nullptr : owned_c_string(run->handle->summary_json());
    });
}

// This run's own error. The last-error slot is shared by the whole process, so another run may
// have replaced the text there.
HC_EXPORT char* hc_run_error(hc_run* run) {
    return guarded<char*>("hc_run_error", nullptr, [&]() -> char* {
        if (run == nullptr) return nullptr;
        std::optional<std::string> error = run->handle->error();
        return error ? owned_c_string(*error) : nullptr;
    });
}

HC_EXPORT void hc_run_free(hc_run* run) {
    guarded_void("hc_run_free", [&] {
        if (run == nullptr) return;
        // Deleting drops just the caller's reference, and a run inside hc_run_start keeps its own;
        // without the cancel it would go on after the caller has lost the means to stop it. The
        // pointer must not be used again.
        run->handle->cancel();
        delete run;
    });
}

}  // extern "C"
