/*
 * The agent runtime's C interface: the application starts, cancels and observes agent runs,
 * reads the runtime's last error, asks for briefing prompts and schedule times, and reads or
 * changes the computer's agent policy through these 17 functions of libvelmora_agent.so. Plain
 * C (C11 and C++), no other symbol of the library is visible.
 *
 * What the caller must do (the library cannot check it):
 *  - Strings passed in are NUL-terminated; they are only read, and only during the call. A NULL
 *    pointer or bytes that are not UTF-8 count as missing (required arguments) or absent
 *    (optional ones), as each function says.
 *  - Every `char*` this library returns belongs to the caller and is released with
 *    hc_string_free, and with nothing else, exactly once. The one exception is the pointer of
 *    hc_agent_last_error, which the library owns: the caller never frees it and stops using it
 *    at the next hc_agent_last_error call on the same thread or when that thread ends.
 *  - hc_string_free takes only strings of this library (or NULL).
 *  - A run handle from hc_run_new is freed with hc_run_free exactly once; after that the
 *    pointer is not used again, by any thread. hc_run_free must not race an hc_run_start on the
 *    same handle that has not yet taken its own reference: free a handle only before starting
 *    it on any thread, or once hc_run_start has returned, or while it is known to be running
 *    (its callback has been called). hc_run_cancel, hc_run_respond, hc_run_summary and
 *    hc_run_error may come from any thread at any time before hc_run_free.
 *  - The event callback is called on the thread blocked in the run function, one event at a
 *    time and in order; its two strings live only during the call (copy what you keep); the run
 *    waits while it runs, so it should return soon. It must not free the run's handle. NULL
 *    means that the caller wants no events.
 *
 * Any function may be called from any thread; several runs may execute at once on different
 * threads. No failure inside the library crosses into the caller: it becomes the last error
 * "<function>: internal error (a panic was caught): <message>" and the function returns
 * nothing, NULL, -1 or 11.
 */
#ifndef VELMORA_AGENT_H
#define VELMORA_AGENT_H

#include <stdint.h>

#if defined(__GNUC__)
#define HC_EXPORT __attribute__((visibility("default")))
#else
#define HC_EXPORT
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Run codes of hc_agent_run_scoped, hc_agent_run and hc_run_start. */
enum {
    HC_RUN_DONE = 0,           /* the run finished */
    HC_RUN_FAILED = 1,         /* the run failed, also at its step limit */
    HC_RUN_BAD_ARGUMENTS = 2,  /* bad arguments or an unreadable run request */
    HC_RUN_BACKEND_FAILED = 3, /* the computer could not be controlled (no X display) */
    HC_RUN_STORE_FAILED = 4,   /* the task store folder could not be opened */
    HC_RUN_RUNTIME_FAILED = 5, /* a thread the run needs could not be started */
    HC_RUN_NO_PROVIDER = 6,    /* no usable model provider */
    HC_RUN_REFUSED = 7,        /* refused by the workspace registry */
    HC_RUN_CANCELLED = 8,      /* cancelled (hc_run_start only) */
    HC_RUN_HALTED = 9,         /* halted by the policy (hc_run_start only) */
    HC_RUN_INTERNAL_ERROR = 11 /* an internal failure was caught */
};

/* Decisions of hc_run_respond. */
enum { HC_DECISION_DECLINE = 0, HC_DECISION_ALLOW_ONCE = 1, HC_DECISION_ALLOW_AND_REMEMBER = 2 };

/* One event of a run: kind is "started", "thinking", "action", "needs_pin", "done" or "error";
 * for "needs_pin" the text is the approval card's JSON, whose "id" hc_run_respond answers. */
typedef void (*hc_event_callback)(const char* kind, const char* text, void* ctx);

/* A run handle: one run started with hc_run_start. Opaque. */
typedef struct hc_run hc_run;

/* Runs one task for the application and blocks until it ends. prompt and api_key are required
 * (an empty text is accepted); store_dir NULL means the per-user temporary folder's
 * "halcyrine-tasks"; persona and scope are optional; allowed_tools_json, when it is a JSON array
 * of strings, is the only tools the run may use (anything else: no list); headless non-zero
 * keeps the run off the screen. Returns the run code, 8 and 9 reported as 1; after a non-zero
 * code the last error says why. hc_agent_cancel stops it. */
HC_EXPORT int32_t hc_agent_run_scoped(const char* prompt, const char* api_key, const char* store_dir,
                                      const char* persona, const char* scope, const char* allowed_tools_json,
                                      uint32_t headless, hc_event_callback callback, void* ctx);
/* hc_agent_run_scoped without scope, tool list or headless flag. */
HC_EXPORT int32_t hc_agent_run(const char* prompt, const char* api_key, const char* store_dir,
                               const char* persona, hc_event_callback callback, void* ctx);
/* Cancels every run of hc_agent_run_scoped and hc_agent_run in progress, whoever started it. */
HC_EXPORT void hc_agent_cancel(void);

/* The last error of any function or run of this process, owned by the library (see above), or
 * NULL when nothing ever failed. A success never clears it. */
HC_EXPORT const char* hc_agent_last_error(void);
/* The same as a new string of the caller's, or NULL. */
HC_EXPORT char* hc_agent_last_error_copy(void);

/* The instruction text of a "morning" or "evening" briefing from the notes folder named by
 * "vault.json" beside store_dir, or NULL with the last error set. All four are required. */
HC_EXPORT char* hc_briefing_prompt(const char* store_dir, const char* slot, const char* date,
                                   const char* month);

/* Why the model choice in "provider.json" beside store_dir cannot be used, as a new string of the
 * caller's (a sentence naming the file and what is wrong with it, which a run started now would
 * end with, or saying that the check itself failed), or NULL when the file is missing or usable
 * and when store_dir is missing. */
HC_EXPORT char* hc_provider_problem(const char* store_dir);

/* The policy snapshot beside store_dir as compact JSON {"approvals","hostId","settings",
 * "spentTodayUsd"}, or NULL with the last error set. */
HC_EXPORT char* hc_policy_get(const char* store_dir);
/* Applies one policy change ({"op":"set"|"revoke"|"pause"|"resume",...}): 0 applied, 2 bad or
 * rejected, 4 the policy files could not be read or written, 11 internal failure. */
HC_EXPORT int32_t hc_policy_update(const char* store_dir, const char* json);

/* A new run handle (the caller's one reference), or NULL after an internal failure. */
HC_EXPORT hc_run* hc_run_new(void);
/* Runs the JSON run request on the handle and blocks until it ends; returns the run code as it
 * is. A handle runs at most once (a second start: 2). The outcome is read with hc_run_summary
 * and hc_run_error, not the last error. */
HC_EXPORT int32_t hc_run_start(hc_run* run, const char* request_json, const char* api_key,
                               hc_event_callback callback, void* ctx);
/* Answers the approval whose card "id" is approval_id with a decision (0 decline, 1 allow once,
 * 2 allow and remember) and a note saying who answered (NULL: none). 0 delivered, 1 no such
 * approval is waiting, 2 bad arguments, 11 internal failure. */
HC_EXPORT int32_t hc_run_respond(hc_run* run, const char* approval_id, int32_t decision, const char* note);
/* Cancels the run (also before it starts: it then ends at once with 8). NULL does nothing. */
HC_EXPORT void hc_run_cancel(hc_run* run);
/* The run's summary JSON {"model","origin","rc","status","taskId","text","usage"}; NULL for NULL. */
HC_EXPORT char* hc_run_summary(hc_run* run);
/* The run's technical error text, or NULL when it has none (or for NULL). */
HC_EXPORT char* hc_run_error(hc_run* run);
/* Cancels the run and gives the caller's reference back; a run in progress ends as cancelled and
 * the handle goes when it returns. NULL does nothing. */
HC_EXPORT void hc_run_free(hc_run* run);

/* The next due time (Unix seconds) of a cadence JSON ({"kind":"daily","hour":7,"minute":0},
 * "weekdays", "every_hours", or "once" with its "at_unix" returned as it is) after now, with
 * utc_offset the local zone's seconds east of UTC; -1 with the last error set. */
HC_EXPORT int64_t hc_schedule_next_run(const char* cadence_json, int64_t now, int64_t utc_offset);

/* Releases a string this library returned. NULL does nothing. */
HC_EXPORT void hc_string_free(char* text);

#ifdef __cplusplus
}
#endif

#endif /* VELMORA_AGENT_H */
