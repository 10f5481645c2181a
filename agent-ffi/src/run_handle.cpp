/*
 * Keeps what is known about a run, its waiting approvals and its cancel signal, so that threads
 * other than the running one can reach them. The outcome goes from note_request through
 * record_start and add_usage to record_end, or ends directly in finish_early. An approval is
 * parked under its id and leaves the map through respond, unpark or a later waiter with the same
 * id. Legacy runs are also kept in a process-wide list, and a guard object takes them off again.
 */
#include "agent-ffi/src/run_handle.h"

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace agent_ffi {

namespace {

// Indexed by the numeric value of Status, so the order must match the enum: Status::Cancelled is 4
// and gives "cancelled".
constexpr std::array<std::string_view, 7> kStatusNames = {"new",       "running", "done",  "failed",
                                                          "cancelled", "refused", "halted"};

// The process-wide list of legacy runs, made on first use.
struct LegacyList {
    std::mutex mutex;
    std::vector<std::shared_ptr<RunHandle>> runs;
};

LegacyList& legacy_list() {
    // C++ initialises a function-local static once even when threads race, so two first calls get
    // the same list.
    static LegacyList list;
    return list;
}

}  // namespace

std::string_view status_name(Status status) {
    return kStatusNames[static_cast<std::size_t>(status)];
}

std::shared_ptr<RunHandle> RunHandle::create() {
    // The constructor is private, which std::make_shared could not call.
    return std::shared_ptr<RunHandle>(new RunHandle());
}

bool RunHandle::try_start() {
    // The exchange sets the flag and gives its old value in one step, so of two threads calling
    // together one reads false and wins. Nothing clears the flag again.
    return !started_.exchange(true);
}

void RunHandle::note_request(const RunRequest& request) {
    std::lock_guard lock(outcome_mutex_);
    outcome_.origin = request.origin;
    outcome_.task_id = request.task_id;
}

std::int32_t RunHandle::finish_early(std::int32_t code, std::string_view message) {
    std::lock_guard lock(outcome_mutex_);
    outcome_.status = code == run_code::kRefused     ? Status::Refused
                      : code == run_code::kCancelled ? Status::Cancelled
                                                     : Status::Failed;
    outcome_.rc = code;
    outcome_.text = std::string(message);
    outcome_.error = std::string(message);
    return code;
}

void RunHandle::record_start(std::string model) {
    std::lock_guard lock(outcome_mutex_);
    outcome_.status = Status::Running;
    outcome_.model = std::move(model);
}

void RunHandle::add_usage(const agent_core::Usage& usage) {
    std::lock_guard lock(outcome_mutex_);
    outcome_.usage = agent_core::llm::saturating_add(outcome_.usage, usage);
}

std::int32_t RunHandle::record_end(const agent_core::Result<std::string>& result) {
    std::lock_guard lock(outcome_mutex_);
    if (result.ok()) {
        outcome_.status = Status::Done;
        outcome_.rc = run_code::kDone;
        outcome_.text = result.value();
        outcome_.error.reset();
        return run_code::kDone;
    }
    const agent_core::AgentError& error = result.error();
    switch (error.kind()) {
        case agent_core::AgentError::Cancelled:
            outcome_.status = Status::Cancelled;
            outcome_.rc = run_code::kCancelled;
            break;
        case agent_core::AgentError::Halted:
            outcome_.status = Status::Halted;
            outcome_.rc = run_code::kHalted;
            break;
        default:
            outcome_.status = Status::Failed;
            outcome_.rc = run_code::kFailed;
            break;
    }
    outcome_.text = error.plain_words();
    outcome_.error = error.to_string();
    // Each branch of the switch has set rc, so the optional is not empty here.
    return *outcome_.rc;
}

void RunHandle::cancel() {
    cancel_.cancel();
}

bool RunHandle::is_cancelled() const {
    return cancel_.cancelled();
}

std::optional<std::string> RunHandle::error() const {
    std::lock_guard lock(outcome_mutex_);
    return outcome_.error;
}

RunHandle::OutcomeAccess RunHandle::outcome() {
    // The lock is taken here and held until the returned object is destroyed. A thread still
    // holding it must not call summary_json, error or a recording method on the same handle,
    // because the mutex is not recursive.
    return OutcomeAccess(outcome_mutex_, outcome_);
}

std::string RunHandle::summary_json() const {
    nlohmann::json summary = nlohmann::json::object();
    {
        // Values are copied into the JSON object under the lock and written out as text after it,
        // so other threads wait only for the copying.
        std::lock_guard lock(outcome_mutex_);
        const Outcome& o = outcome_;
        summary["model"] = o.model ? nlohmann::json(*o.model) : nlohmann::json(nullptr);
        summary["origin"] =
            o.origin ? nlohmann::json{{"id", o.origin->id},
                                      {"kind", kOriginKindNames[static_cast<std::size_t>(o.origin->kind)]}}
                     : nlohmann::json(nullptr);
        summary["rc"] = o.rc ? nlohmann::json(*o.rc) : nlohmann::json(nullptr);
        summary["status"] = status_name(o.status);
        summary["taskId"] = o.task_id ? nlohmann::json(*o.task_id) : nlohmann::json(nullptr);
        summary["text"] = o.text;
        summary["usage"] = agent_core::llm::usage_to_value(o.usage);
    }
    // A text that is not UTF-8 (an error quoting raw bytes) is written with replacement
    // characters rather than failing the summary.
    return summary.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

bool RunHandle::respond(std::string_view approval_id, agent_core::Decision decision) {
    std::lock_guard lock(approvals_mutex_);
    auto entry = approvals_.find(std::string(approval_id));
    if (entry == approvals_.end()) return false;
    // The promise is moved out before the erase destroys its entry. With the entry gone, a second
    // answer to the same id finds nothing and gets false.
    agent_core::Promise<agent_core::Decision> promise = std::move(entry->second.promise);
    approvals_.erase(entry);
    // Sent under the lock, so an answer and a waiter that gives up never both act on one entry.
    return promise.set(std::move(decision));
}

std::uint64_t RunHandle::park(const std::string& id, agent_core::Promise<agent_core::Decision> promise) {
    // Declared outside the locked block, so a replaced promise is destroyed, and its waiter
    // released, after the mutex is free.
    std::optional<agent_core::Promise<agent_core::Decision>> replaced;
    std::uint64_t ticket = 0;
    {
        std::lock_guard lock(approvals_mutex_);
        ticket = next_ticket_++;
        auto entry = approvals_.find(id);
        if (entry == approvals_.end()) {
            approvals_.emplace(id, Waiting{ticket, std::move(promise)});
        } else {
            replaced.emplace(std::move(entry->second.promise));
            entry->second = Waiting{ticket, std::move(promise)};
        }
    }
    // Dropping the earlier waiter's promise unkept ends its wait with a decline.
    return ticket;
}

void RunHandle::unpark(const std::string& id, std::uint64_t ticket) {
    std::optional<agent_core::Promise<agent_core::Decision>> removed;
    {
        std::lock_guard lock(approvals_mutex_);
        auto entry = approvals_.find(id);
        // The ticket protects a later waiter. If two park under "a" with tickets 0 and 1, the
        // first one's unpark("a", 0) finds ticket 1 and leaves the entry alone.
        if (entry == approvals_.end() || entry->second.ticket != ticket) return;
        removed.emplace(std::move(entry->second.promise));
        approvals_.erase(entry);
    }
}

LegacyRun LegacyRun::add(std::shared_ptr<RunHandle> handle) {
    LegacyList& list = legacy_list();
    {
        std::lock_guard lock(list.mutex);
        list.runs.push_back(handle);
    }
    return LegacyRun(std::move(handle));
}

LegacyRun& LegacyRun::operator=(LegacyRun&& other) noexcept {
    if (this != &other) {
        // The handle held so far must leave the list first, or its entry would stay with no guard
        // to remove it. The self check keeps a guard assigned to itself from dropping its own
        // entry.
        remove();
        handle_ = std::move(other.handle_);
    }
    return *this;
}

LegacyRun::~LegacyRun() {
    remove();
}

void LegacyRun::remove() {
    // A moved-from guard holds null, so destroying it leaves the entry to the guard that took
    // over.
    if (!handle_) return;
    std::vector<std::shared_ptr<RunHandle>> removed;
    LegacyList& list = legacy_list();
    {
        std::lock_guard lock(list.mutex);
        // Stable, so the remaining runs keep the order in which they were added. With A, B, A, C
        // and this guard on A, the list becomes B, C and both A entries go to `removed`, which
        // lets go of them after the mutex is released.
        auto kept =
            std::stable_partition(list.runs.begin(), list.runs.end(),
                                  [&](const std::shared_ptr<RunHandle>& run) { return run != handle_; });
        std::move(kept, list.runs.end(), std::back_inserter(removed));
        list.runs.erase(kept, list.runs.end());
    }
    handle_.reset();
}

void cancel_legacy_runs() {
    LegacyList& list = legacy_list();
    // Held for the whole walk, so add and remove wait until every listed run is cancelled.
    std::lock_guard lock(list.mutex);
    for (const std::shared_ptr<RunHandle>& run : list.runs) run->cancel();
}

}  // namespace agent_ffi
