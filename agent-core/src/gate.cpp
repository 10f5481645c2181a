/*
 * Decides whether a computer action or tool call may go ahead. consult puts the item to the policy
 * and, if the verdict is to ask, looks for a grant given earlier in the run before it parks a
 * question with the approver, emits the card and waits in wait_bounded. Permission comes back as
 * an empty optional and a refusal as text for the model, so the error side of the result is left
 * for a cancelled wait. The allowances gathered along the way last as long as the gate.
 */
#include "agent-core/src/gate.h"

#include <array>
#include <limits>
#include <utility>

#include "agent-core/src/turn_helpers.h"

namespace agent_core::agent {

namespace gate {

namespace {

std::string decline_text(std::string_view description, std::string_view reason) {
    return "The user declined this action (" + std::string(description) + "; " + std::string(reason) +
           "). It was not done. Do not try to do the same thing another way; carry on with the rest of the "
           "task if you can, or say what you could not do.";
}

}  // namespace

std::chrono::steady_clock::time_point saturating_deadline(std::chrono::steady_clock::time_point now,
                                                          std::chrono::nanoseconds timeout) {
    using Clock = std::chrono::steady_clock;
    // With no time to wait the deadline is already reached, yet wait_bounded still polls once
    // before it gives up.
    if (timeout <= std::chrono::nanoseconds::zero()) return now;
    const auto room = Clock::time_point::max() - now;
    const auto step = std::chrono::duration_cast<Clock::duration>(timeout);
    // Compared with the room left before adding, because the addition itself is what would
    // overflow.
    if (step >= room) return Clock::time_point::max();
    return now + step;
}

std::uint64_t expires_at(std::chrono::system_clock::time_point now, std::chrono::nanoseconds timeout) {
    using std::chrono::nanoseconds;
    const std::int64_t since_epoch = std::chrono::duration_cast<nanoseconds>(now.time_since_epoch()).count();
    const std::int64_t wait = std::max<std::int64_t>(timeout.count(), 0);
    if (since_epoch < 0 || wait > std::numeric_limits<std::int64_t>::max() - since_epoch) return 0;
    // The division drops the part second: 10.6 s plus 120 s gives 130.
    return static_cast<std::uint64_t>((since_epoch + wait) / 1'000'000'000);
}

std::string_view class_phrase(ApprovalClass approval_class) {
    // The index of the class picks the phrase, so the table must keep the order of the class's
    // alternatives.
    return policy::kApprovalClassPhrases[approval_class.index()];
}

std::string request_description(const ApprovalRequest& request) {
    return std::string(class_phrase(request.approval_class)) + " (" + request.target() + ")";
}

}  // namespace gate

// `bounds` is kept by reference and must outlive the gate.
Gate::Gate(std::chrono::nanoseconds approval_timeout, std::shared_ptr<Policy> policy,
           std::shared_ptr<Approver> approver, const Bounds& bounds, bool attended)
    : approval_timeout_(approval_timeout),
      policy_(std::move(policy)),
      approver_(std::move(approver)),
      bounds_(bounds),
      attended_(attended) {}

bool Gate::askable() const {
    // A run without a reach compares unequal to Quiet, so there `attended_` alone decides.
    return attended_ && bounds_.reach != Reach::Quiet;
}

void Gate::allow_for_this_run(const ApprovalRequest& request) {
    if (std::optional<std::string> key = request.grant_key()) allowances_.insert(std::move(*key));
}

Result<std::optional<std::string>> Gate::consult(const GateItem& item, const Ctx& ctx,
                                                 const CancelToken& cancel) {
    const bool can_ask = askable();
    const Proposal proposal = std::visit(
        [&](const auto& subject) {
            return Proposal{subject, &bounds_, can_ask};
        },
        item);
    Verdict verdict = policy_->evaluate(proposal);
    // Each path that permits the item ends here, so the policy hears of it through passed() before
    // the caller carries it out.
    auto let_through = [&] {
        policy_->passed(proposal);
        return std::optional<std::string>();
    };

    if (std::holds_alternative<Verdict::Allow>(verdict.value)) return let_through();
    if (const auto* refuse = std::get_if<Verdict::Refuse>(&verdict.value)) {
        ctx.emit(EventKind::Action, "Refused — " + refuse->reason);
        return std::optional<std::string>("This computer's policy refused that action: " + refuse->reason +
                                          ". Do not try to do the same thing another way.");
    }

    const ApprovalRequest request = std::move(std::get<Verdict::Ask>(verdict.value).request);
    const std::string description = gate::request_description(request);
    // The policy was told through the proposal that nobody can be asked; if it still answers Ask,
    // the item is turned down here without parking a question.
    if (!can_ask) {
        ctx.emit(EventKind::Action, "Refused — " + description + ": nobody is there to approve it");
        return std::optional<std::string>("That action " + description +
                                          " and needs a person's approval, and this task is running without "
                                          "anyone to ask. It was not done.");
    }
    // Looked up only after the policy has ruled, so an earlier grant spares a repeated question
    // but cannot override a refusal.
    if (const std::optional<std::string> key = request.grant_key(); key && allowances_.contains(*key)) {
        return let_through();
    }

    // The question is parked before its card goes out, so an answer sent as soon as the card
    // arrives finds it waiting.
    Pending<Decision> answer = approver_->decide(request);
    ctx.emit(EventKind::NeedsPin,
             request.card_json(gate::expires_at(std::chrono::system_clock::now(), approval_timeout_)));
    // The card's expiry comes from the wall clock, but the wait itself runs on the steady clock,
    // so setting the system time neither shortens nor stretches it.
    const auto deadline = gate::saturating_deadline(std::chrono::steady_clock::now(), approval_timeout_);
    Result<Decision> outcome = wait_bounded(std::move(answer), deadline, cancel, Ticker::start());
    if (!outcome) return outcome.error();

    const Decision& decision = *outcome;
    const std::string by = by_whom(decision.note);
    switch (decision.kind) {
        case Decision::Kind::AllowOnce:
            allow_for_this_run(request);
            ctx.emit(EventKind::Action, "Allowed once" + by + " — " + description);
            return let_through();
        case Decision::Kind::AllowAndRemember:
            // remember gives back a failure text or nothing. If it fails, the person's yes still
            // counts, but only for this run, and the event says why.
            if (std::optional<std::string> failure = policy_->remember(request, decision.note)) {
                allow_for_this_run(request);
                ctx.emit(EventKind::Action,
                         "Allowed once" + by + " — " + description + " (not remembered: " + *failure + ")");
            } else {
                ctx.emit(EventKind::Action, "Allowed" + by + " and remembered — " + description);
            }
            return let_through();
        case Decision::Kind::Decline:
        case Decision::Kind::TimedOut: {
            const std::string reason =
                decision.kind == Decision::Kind::Decline
                    ? std::string("the user said no")
                    : "nobody answered within " +
                          std::to_string(
                              std::chrono::duration_cast<std::chrono::seconds>(approval_timeout_).count()) +
                          " s";
            ctx.emit(EventKind::Action, "Declined — " + description + ": " + reason);
            return std::optional<std::string>(gate::decline_text(description, reason));
        }
    }
    // Reached only by a kind outside the four above, which is treated as a no.
    return std::optional<std::string>(gate::decline_text(description, "the user said no"));
}

Result<Decision> wait_bounded(Pending<Decision> answer, std::chrono::steady_clock::time_point deadline,
                              const CancelToken& cancel, Ticker ticker) {
    // Shared because the cancel hook, the approver's side and the ticker are each handed it.
    auto waker = std::make_shared<Waker>();
    // A cancel wakes the wait at once rather than at the next tick.
    const platform::Cancellation::Hook on_cancel = cancel.on_cancel([waker] { waker->wake(); });
    for (;;) {
        if (cancel.cancelled()) return AgentError(AgentError::Cancelled);
        // Polled before the deadline is checked, so an answer that is there when time runs out
        // still counts.
        if (std::optional<Decision> decision = answer.poll(waker)) return std::move(*decision);
        if (answer.finished()) return Decision::decline();  // the approver went away unanswered
        if (std::chrono::steady_clock::now() >= deadline) return Decision::timed_out();
        // The tick brings the loop back to the deadline check even if neither an answer nor a
        // cancel ever comes.
        ticker.wake_with(waker);
        waker->wait();
    }
}

}  // namespace agent_core::agent
