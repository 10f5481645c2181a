#pragma once
// The run handle: the shared object behind one run started through the C interface. The caller
// makes it before the run and starts it once; while the run blocks the starting thread, other
// threads may cancel it, answer its approval questions and read its outcome as a summary. Also
// the process-wide list of legacy runs, which one call cancels together.
//
// Threads: any thread may use a handle. The outcome, the pending approvals and the legacy list
// each have a mutex of their own, and no operation holds two of them at once.

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "agent-core/src/cancel.h"
#include "agent-core/src/error.h"
#include "agent-core/src/pending.h"
#include "agent-core/src/policy.h"
#include "agent-core/src/usage.h"
#include "agent-ffi/src/run_request.h"
#include "agent-ffi/src/velmora_agent.h"

namespace agent_ffi {

// The codes a run ends with: the C interface's own.
namespace run_code {
inline constexpr std::int32_t kDone = HC_RUN_DONE;
inline constexpr std::int32_t kFailed = HC_RUN_FAILED;  // also the step limit
inline constexpr std::int32_t kBadRequest = HC_RUN_BAD_ARGUMENTS;
inline constexpr std::int32_t kBackendFailed = HC_RUN_BACKEND_FAILED;
inline constexpr std::int32_t kStoreFailed = HC_RUN_STORE_FAILED;
inline constexpr std::int32_t kRuntimeFailed = HC_RUN_RUNTIME_FAILED;
inline constexpr std::int32_t kNoProvider = HC_RUN_NO_PROVIDER;
inline constexpr std::int32_t kRefused = HC_RUN_REFUSED;
inline constexpr std::int32_t kCancelled = HC_RUN_CANCELLED;
inline constexpr std::int32_t kHalted = HC_RUN_HALTED;
inline constexpr std::int32_t kInternal = HC_RUN_INTERNAL_ERROR;
}  // namespace run_code

// Where a run is. It only moves forward: new, then running, then one of the ends; or from new
// straight to failed, cancelled or refused when the run ends before its turn loop.
enum class Status { New, Running, Done, Failed, Cancelled, Refused, Halted };

// "new", "running", "done", "failed", "cancelled", "refused", "halted".
std::string_view status_name(Status status);

// What is known about a run.
struct Outcome {
    Status status = Status::New;
    std::optional<std::int32_t> rc;    // none until the run has ended
    std::string text;                  // the answer, the error's plain words or an early finish's message
    std::optional<std::string> error;  // the technical text of the run's error
    std::optional<std::string> model;
    std::optional<Origin> origin;        // from the request
    std::optional<std::string> task_id;  // from the request only, never one the store chose
    agent_core::Usage usage;             // summed over every model response of the run

    bool operator==(const Outcome&) const = default;
};

class ChannelApprover;

class RunHandle : public std::enable_shared_from_this<RunHandle> {
public:
    // A fresh handle: status new, nothing recorded, no approval waiting, neither started nor
    // cancelled.
    static std::shared_ptr<RunHandle> create();

    RunHandle(const RunHandle&) = delete;
    RunHandle& operator=(const RunHandle&) = delete;

    // True for the first caller only: a handle runs once.
    bool try_start();

    // Records the request's origin and task id (the first thing a run's start-up does).
    void note_request(const RunRequest& request);

    // Ends a run that never reached its turn loop: status refused for code 7, cancelled for 8,
    // failed for any other; the code, and the message as both text and error. Emits nothing and
    // touches no store. Gives the code back.
    std::int32_t finish_early(std::int32_t code, std::string_view message);

    // The run proper begins: status running, with its model.
    void record_start(std::string model);
    // One model response's tokens, added counter by counter.
    void add_usage(const agent_core::Usage& usage);
    // The run's end: its answer (done, 0), or its error (cancelled 8, halted 9, failed 1 for
    // any other) with the error's plain words as the text. Gives the code.
    std::int32_t record_end(const agent_core::Result<std::string>& result);

    // Stops the run: the flag is set first, then everyone waiting on the token is woken. Any
    // number of times, from any thread, before, during or after the run.
    void cancel();
    bool is_cancelled() const;
    // The run's cancel flag and notification: read at every turn, handed to every model call,
    // polled by the approval wait.
    const agent_core::CancelToken& cancel_token() const { return cancel_; }

    // A copy of the outcome's error.
    std::optional<std::string> error() const;

    // Exclusive access to the outcome for as long as the value is held.
    class OutcomeAccess {
    public:
        Outcome& operator*() const { return *outcome_; }
        Outcome* operator->() const { return outcome_; }

    private:
        friend class RunHandle;
        OutcomeAccess(std::mutex& mutex, Outcome& outcome) : lock_(mutex), outcome_(&outcome) {}
        std::unique_lock<std::mutex> lock_;
        Outcome* outcome_;
    };
    OutcomeAccess outcome();

    // The outcome as compact JSON with sorted keys:
    // {"model","origin":{"id","kind"},"rc","status","taskId","text","usage":{four counts}},
    // null for what is not known. Never fails.
    std::string summary_json() const;

    // Answers the approval `approval_id`. True when its waiter got the decision; false when no
    // approval of that id is waiting (never asked, already answered, given up on) or its waiter
    // let go at that moment.
    bool respond(std::string_view approval_id, agent_core::Decision decision);

private:
    friend class ChannelApprover;

    RunHandle() = default;

    // Puts a waiter's promise under `id`, closing the promise of an earlier waiter of the same
    // id (that waiter reads a decline). Gives the ticket that tells this waiter's entry apart.
    std::uint64_t park(const std::string& id, agent_core::Promise<agent_core::Decision> promise);
    // Removes the entry under `id` when it is still the one of `ticket`.
    void unpark(const std::string& id, std::uint64_t ticket);

    mutable std::mutex outcome_mutex_;
    Outcome outcome_;

    struct Waiting {
        std::uint64_t ticket = 0;
        agent_core::Promise<agent_core::Decision> promise;
    };
    std::mutex approvals_mutex_;
    std::unordered_map<std::string, Waiting> approvals_;
    std::uint64_t next_ticket_ = 0;

    agent_core::CancelToken cancel_;
    std::atomic<bool> started_{false};
};

// A legacy run's place in the process-wide list that cancel_legacy_runs() walks. Holds a
// reference to the handle; dropping it takes every entry of that very handle off the list.
class LegacyRun {
public:
    // Appends the handle to the list and gives the guard.
    static LegacyRun add(std::shared_ptr<RunHandle> handle);

    LegacyRun(LegacyRun&& other) noexcept = default;
    LegacyRun& operator=(LegacyRun&& other) noexcept;
    LegacyRun(const LegacyRun&) = delete;
    LegacyRun& operator=(const LegacyRun&) = delete;
    ~LegacyRun();

    const std::shared_ptr<RunHandle>& handle() const { return handle_; }

private:
    explicit LegacyRun(std::shared_ptr<RunHandle> handle) : handle_(std::move(handle)) {}
    void remove();
    std::shared_ptr<RunHandle> handle_;
};

// Cancels every legacy run in the list now, in the order they were added; later ones are not
// affected.
void cancel_legacy_runs();

}  // namespace agent_ffi
