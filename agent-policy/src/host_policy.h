#pragma once
// This computer's answers to a run's questions: whether a computer action or tool call may
// proceed, must wait for a person, or is refused (the pause switch, the run's bounds, the
// classification of actions and commands, the stop-condition detectors, the first use of an
// app or a tool server); whether the run must stop before its next model call (pause, the
// per-task token limit, the daily dollar ceiling); and storing a person's "allow and remember".
// One policy serves one run and answers at once on the caller's thread; it holds no lock of its
// own and changes nothing after it is built but the line typed so far into each terminal, which
// the runs of every process that uses one policy store share.
// Settings and approvals are read from the shared store on every question, never cached.

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/src/policy.h"
#include "agent-policy/src/classify.h"
#include "agent-policy/src/store.h"

namespace agent_policy {

// The identity a run works for and those it must not act for (nothing in this system gives a
// run one yet).
struct Identity {
    std::string own;
    std::vector<std::string> others;
};

// One finding of the classification or of the detectors, flattened: the class a request for it
// carries and the evidence shown to the person.
struct Found {
    std::string text;
    agent_core::ApprovalClass approval_class;
};

// "sends something outside this computer", … "uses a tool server for the first time".
std::string_view class_description(agent_core::ApprovalClass approval_class);

// What people are told the proposal acts on: the tool name, the target app's name, or
// "an unidentified app".
std::string target_name(const agent_core::Proposal& proposal);

class HostPolicy final : public agent_core::Policy {
public:
    // `spent_today_usd`: the dollars spent in the 24 hours before the run (anything but a
    // finite number ≥ 0 counts as 0). `enforcing` false: only the settings, the pause and the
    // bounds are checked and everything else is allowed.
    HostPolicy(std::shared_ptr<PolicyStore> store, double spent_today_usd, bool enforcing,
               std::optional<Identity> identity = std::nullopt);

    // The run's workspace scope, written on every approval `remember` stores.
    HostPolicy with_scope(std::optional<std::string> scope) &&;
    // The lines typed into terminals that this policy follows, shared with the other runs of
    // the same policy store (PendingLines::of_store); kept in this policy alone by default.
    HostPolicy with_pending_lines(std::shared_ptr<classify::PendingLines> lines) &&;
    // Tools that are never gated (no findings, no first-use question).
    template <class Names>
    HostPolicy with_first_party_tools(const Names& names) && {
        for (const auto& name : names) first_party_tools_.insert(std::string(name));
        return std::move(*this);
    }

    agent_core::Verdict evaluate(const agent_core::Proposal& proposal) override;
    std::optional<std::string> before_model_call(const agent_core::Usage& usage,
                                                 std::string_view model) override;
    std::optional<std::string> remember(const agent_core::ApprovalRequest& request,
                                        std::string_view granted_by) override;
    // Keeps the line typed so far into each terminal, judged whole when its Return comes.
    void passed(const agent_core::Proposal& proposal) override;

    // The request a person sees for `proposal`: its target app (computer actions) or tool name
    // (tool calls), the class and the evidence.
    static agent_core::ApprovalRequest request_for(const agent_core::Proposal& proposal,
                                                   agent_core::ApprovalClass approval_class,
                                                   std::string_view evidence);

    const std::optional<std::string>& scope() const { return scope_; }
    double spent_today_usd() const { return spent_today_usd_; }
    bool enforcing() const { return enforcing_; }

private:
    std::vector<Found> findings(const agent_core::Proposal& proposal) const;
    agent_core::Verdict first_use(const agent_core::Proposal& proposal, const Settings& settings,
                                  bool askable) const;

    std::optional<Identity> identity_;
    std::optional<std::string> scope_;
    std::shared_ptr<PolicyStore> store_;
    std::set<std::string, std::less<>> first_party_tools_;
    double spent_today_usd_ = 0;
    bool enforcing_ = true;
    std::shared_ptr<classify::PendingLines> pending_lines_ = std::make_shared<classify::PendingLines>();
};

}  // namespace agent_policy
