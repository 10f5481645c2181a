#pragma once
// The run's policy gate: every computer action and tool call passes it before it is carried
// out. It asks the policy, and when the policy wants a person it shows the card, waits for the
// approver's answer (bounded by the approval timeout and the run's cancel signal) and acts on
// it. One per run, used only on the thread that drives the run.

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent-core/src/bounds.h"
#include "agent-core/src/cancel.h"
#include "agent-core/src/error.h"
#include "agent-core/src/pending.h"
#include "agent-core/src/policy.h"
#include "agent-core/src/run_context.h"
#include "agent-core/src/ticker.h"
#include "agent-core/src/types.h"

namespace agent_core::agent {

// What the gate is asked about: a computer action with the app it targets, or a tool call by
// its full name. Both lend their action, name and input for the consultation.
using GateItem = std::variant<Proposal::ComputerAction, Proposal::ToolCall>;

class Gate {
public:
    Gate(std::chrono::nanoseconds approval_timeout, std::shared_ptr<Policy> policy,
         std::shared_ptr<Approver> approver, const Bounds& bounds, bool attended);

    // Puts `item` to the policy and, when a person must be asked, asks and waits. Gives none when
    // the item may be carried out, else the text the model is told; the only error is
    // AgentError::Cancelled (the cancel signal seen while waiting for an answer).
    Result<std::optional<std::string>> consult(const GateItem& item, const Ctx& ctx,
                                               const CancelToken& cancel);

    // Lets later requests with the same grant key through for the rest of the run; a request
    // without a grant key (not a rememberable first use of an app or tool server) adds nothing.
    void allow_for_this_run(const ApprovalRequest& request);

    // A person may be asked: the run is attended and its reach is not quiet.
    bool askable() const;
    const std::unordered_set<std::string>& allowances() const { return allowances_; }

private:
    std::chrono::nanoseconds approval_timeout_;
    std::shared_ptr<Policy> policy_;
    std::shared_ptr<Approver> approver_;
    const Bounds& bounds_;
    std::unordered_set<std::string> allowances_;
    bool attended_;
};

// Waits for the approver's answer. Each time it wakes, in this order: the cancel signal set →
// AgentError::Cancelled; the answer there → that answer (the promise dropped unkept → a
// decline); `deadline` reached → Decision::timed_out(); otherwise it hands its waker to
// `ticker` and sleeps until the answer, the next tick or a cancel. When it returns, `answer`
// (the approver's side forgets the question) and `ticker` (its thread stops) are dropped.
Result<Decision> wait_bounded(Pending<Decision> answer, std::chrono::steady_clock::time_point deadline,
                              const CancelToken& cancel, Ticker ticker);

namespace gate {

// `now` plus `timeout`, stopping at the clock's last instant instead of overflowing; a negative
// timeout counts as none.
std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::chrono::nanoseconds timeout);
// The card's "expires": whole seconds since 1970 of `now` plus `timeout`; 0 when that cannot be
// computed (before 1970, or beyond the range of the clock's count).
std::uint64_t expires_at(std::chrono::system_clock::time_point now, std::chrono::nanoseconds timeout);

// "uses an app for the first time" and the other phrases, by class.
std::string_view class_phrase(ApprovalClass approval_class);
// "{phrase} ({target})": how every event and model text names a request.
std::string request_description(const ApprovalRequest& request);

}  // namespace gate

}  // namespace agent_core::agent
