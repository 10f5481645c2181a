#include "agent-policy/src/host_policy.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <limits>
#include <variant>

#include "agent-core/src/bounds.h"
#include "agent-core/src/types.h"
#include "agent-policy/src/budget.h"
#include "agent-policy/src/classify.h"
#include "agent-policy/src/stop.h"

namespace agent_policy {

using agent_core::ApprovalClass;
using agent_core::ApprovalRequest;
using agent_core::Proposal;
using agent_core::Verdict;

namespace {

constexpr const auto& kDescriptions = agent_core::policy::kApprovalClassPhrases;

std::string unreadable_text(const std::string& error) {
    return "The agent's policy settings are unreadable (" + error +
           "), so it stays paused until that is fixed.";
}

constexpr std::string_view kNobodyToAsk = ", and nobody is there to approve it";

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
    return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max()
                                                             : a + b;
}

std::string dollars(double amount) {
    char text[64];
    std::snprintf(text, sizeof text, "%.2f", amount);
    return text;
}

// The part of a tool name before its first "__" (the whole name when it has none).
std::string_view server_of(std::string_view tool) {
    const std::size_t cut = tool.find("__");
    return cut == std::string_view::npos ? tool : tool.substr(0, cut);
}

// Calls `visit` with every string member named "command", "cmd" or "script" in a tool call's
// input, and every command line given as words (stop::word_commands): the command line a shell
// tool runs. Bounded as the subject is: 16 levels, the first 200 elements of an array.
template <class Visit>
void for_each_command(const nlohmann::json& value, int depth, Visit&& visit) {
    if (depth > 16) return;
    if (value.is_object()) {
        for (const std::string& line : stop::word_commands(value)) visit(line);
        for (const auto& [key, member] : value.items()) {
            if (member.is_string() && (key == "command" || key == "cmd" || key == "script")) {
                visit(member.template get_ref<const std::string&>());
            } else {
                for_each_command(member, depth + 1, visit);
            }
        }
    } else if (value.is_array()) {
        std::size_t visited = 0;
        for (const nlohmann::json& element : value) {
            if (visited++ == 200) break;
            for_each_command(element, depth + 1, visit);
        }
    }
}

// Actions that only look or move the pointer never count as using an app.
bool merely_looks(const agent_core::Action& action) {
    using A = agent_core::Action;
    return action.is<A::Screenshot>() || action.is<A::Wait>() || action.is<A::CursorPosition>() ||
           action.is<A::MouseMove>() || action.is<A::Scroll>();
}

}  // namespace

std::string_view class_description(ApprovalClass approval_class) {
    return kDescriptions[approval_class.index()];
}

std::string target_name(const Proposal& proposal) {
    if (const auto* call = std::get_if<Proposal::ToolCall>(&proposal.subject)) return std::string(call->name);
    const auto& action = std::get<Proposal::ComputerAction>(proposal.subject);
    if (action.app) return action.app->name;
    return "an unidentified app";
}

HostPolicy::HostPolicy(std::shared_ptr<PolicyStore> store, double spent_today_usd, bool enforcing,
                       std::optional<Identity> identity)
    : identity_(std::move(identity)),
      store_(std::move(store)),
      spent_today_usd_(std::isfinite(spent_today_usd) && spent_today_usd > 0 ? spent_today_usd : 0.0),
      enforcing_(enforcing) {}

HostPolicy HostPolicy::with_scope(std::optional<std::string> scope) && {
    scope_ = std::move(scope);
    return std::move(*this);
}

HostPolicy HostPolicy::with_pending_lines(std::shared_ptr<classify::PendingLines> lines) && {
    if (lines) pending_lines_ = std::move(lines);
    return std::move(*this);
}

ApprovalRequest HostPolicy::request_for(const Proposal& proposal, ApprovalClass approval_class,
                                        std::string_view evidence) {
    std::optional<agent_core::AppIdentity> app;
    std::optional<std::string> tool;
    if (const auto* call = std::get_if<Proposal::ToolCall>(&proposal.subject)) {
        tool = std::string(call->name);
    } else {
        app = std::get<Proposal::ComputerAction>(proposal.subject).app;
    }
    return ApprovalRequest::create(approval_class, std::move(app), std::move(tool), evidence);
}

std::vector<Found> HostPolicy::findings(const Proposal& proposal) const {
    std::vector<Found> found;
    if (const auto* call = std::get_if<Proposal::ToolCall>(&proposal.subject)) {
        if (first_party_tools_.contains(call->name)) return found;
        static const nlohmann::json kNoInput;
        const std::string subject = stop::subject_of(call->name, call->input ? *call->input : kNoInput);
        for (stop::StopMatch& match : stop::detect_stop_conditions(subject)) {
            found.push_back({std::move(match.evidence), ApprovalClass::stop(match.condition)});
        }
        if (identity_) {
            if (auto match = stop::detect_cross_identity(subject, identity_->own, identity_->others)) {
                found.push_back({std::move(match->evidence), ApprovalClass::stop(match->condition)});
            }
        }
        if (call->input) {
            for_each_command(*call->input, 0, [&](const std::string& line) {
                for (classify::Finding& finding : classify::classify_simple_commands(line)) {
                    found.push_back({std::move(finding.text), finding.approval_class()});
                }
            });
        }
        return found;
    }
    const auto& action = std::get<Proposal::ComputerAction>(proposal.subject);
    if (!action.action) return found;
    // The whole line a Return would run comes first; the action's own text is read too, since a
    // line edited with keys between the pieces may not be the one recorded.
    std::vector<classify::Finding> findings = pending_lines_->completed(*action.action, action.app);
    for (classify::Finding& finding : classify::classify_action(*action.action, action.app)) {
        if (std::find(findings.begin(), findings.end(), finding) == findings.end())
            findings.push_back(std::move(finding));
    }
    for (classify::Finding& finding : findings) {
        found.push_back({std::move(finding.text), finding.approval_class()});
    }
    return found;
}

void HostPolicy::passed(const Proposal& proposal) {
    // Followed also when not enforcing: the line outlives this run, and the next run may judge.
    if (const auto* computer = std::get_if<Proposal::ComputerAction>(&proposal.subject)) {
        if (computer->action) pending_lines_->carried_out(*computer->action, computer->app);
    }
}

Verdict HostPolicy::evaluate(const Proposal& proposal) {
    // A window the desktop has just marked for this action starts with an empty line, whatever
    // becomes of the action.
    if (const auto* computer = std::get_if<Proposal::ComputerAction>(&proposal.subject); computer && computer->app)
        pending_lines_->new_window(*computer->app);
    Expected<Settings> settings = store_->settings();
    if (!settings) return Verdict::refuse(unreadable_text(settings.error()));
    if (settings->paused) return Verdict::refuse("the agent is paused on this computer");
    if (proposal.bounds) {
        if (std::optional<std::string> outside = proposal.bounds->permits(proposal)) {
            return Verdict::refuse(std::move(*outside));
        }
    }
    if (!enforcing_) return Verdict::allow();
    // Nobody could approve a key the desktop will not press; the model is told why instead.
    if (const auto* computer = std::get_if<Proposal::ComputerAction>(&proposal.subject); computer && computer->action) {
        if (std::optional<std::string> refused = classify::refused_key(*computer->action))
            return Verdict::refuse(std::move(*refused));
    }

    const bool askable =
        proposal.can_ask && !(proposal.bounds && proposal.bounds->reach == agent_core::Reach::Quiet);
    std::vector<Found> found = findings(proposal);
    // Stop conditions come first; otherwise the order of collection stands.
    std::stable_partition(found.begin(), found.end(),
                          [](const Found& f) { return f.approval_class.stop_condition().has_value(); });
    if (!found.empty()) {
        const Found& first = found.front();
        if (askable) return Verdict::ask(request_for(proposal, first.approval_class, first.text));
        const std::string message =
            std::string(class_description(first.approval_class)) + " (" + target_name(proposal) + ")";
        const std::uint8_t code = first.approval_class.stop_condition()
                                      ? static_cast<std::uint8_t>(first.approval_class.index())
                                      : Verdict::kOtherCause;
        return Verdict::refuse(message + std::string(kNobodyToAsk), code);
    }
    return first_use(proposal, *settings, askable);
}

Verdict HostPolicy::first_use(const Proposal& proposal, const Settings& settings, bool askable) const {
    if (!settings.ask_before_new_apps) return Verdict::allow();
    std::vector<GrantSubject> subjects;
    ApprovalClass approval_class = ApprovalClass::new_app();
    std::string evidence;
    if (const auto* call = std::get_if<Proposal::ToolCall>(&proposal.subject)) {
        if (first_party_tools_.contains(call->name)) return Verdict::allow();
        subjects.push_back(GrantSubject::tool_server(server_of(call->name)));
        subjects.push_back(GrantSubject::tool(call->name));
        approval_class = ApprovalClass::new_tool_server();
        evidence = std::string(call->name);
    } else {
        const auto& action = std::get<Proposal::ComputerAction>(proposal.subject);
        if (!action.app || !action.action) return Verdict::allow();
        if (merely_looks(*action.action) || classify::is_system_ui(*action.app)) return Verdict::allow();
        subjects.push_back(GrantSubject::app(action.app->bundle));
        evidence = std::string(agent_core::types::action_name(*action.action));
    }
    for (const GrantSubject& subject : subjects) {
        if (store_->is_granted(subject)) return Verdict::allow();
    }
    if (askable) return Verdict::ask(request_for(proposal, approval_class, evidence));
    return Verdict::refuse(target_name(proposal) + " has not been allowed on this computer yet" +
                           std::string(kNobodyToAsk));
}

std::optional<std::string> HostPolicy::before_model_call(const agent_core::Usage& usage,
                                                         std::string_view model) {
    Expected<Settings> settings = store_->settings();
    if (!settings) return unreadable_text(settings.error());
    if (settings->paused) return std::string("The agent is paused on this computer. Resume it to run tasks.");
    if (settings->per_run_input_tokens) {
        const std::uint64_t limit = *settings->per_run_input_tokens;
        const std::uint64_t tokens =
            saturating_add(saturating_add(usage.input_tokens, usage.cache_read_input_tokens),
                           usage.cache_creation_input_tokens);
        if (tokens >= limit) {
            return "Stopped: this task has read " + std::to_string(tokens) +
                   " input tokens, and this computer's limit per task is " + std::to_string(limit) + ".";
        }
    }
    if (settings->daily_usd_ceiling) {
        if (std::optional<double> cost = budget::cost_of_model(usage, model)) {
            const double ceiling = *settings->daily_usd_ceiling;
            const double total = *cost + spent_today_usd_;
            if (total >= ceiling) {
                return "Stopped: the agent has spent $" + dollars(total) +
                       " on this computer today, and the daily limit is $" + dollars(ceiling) + ".";
            }
        }
    }
    return std::nullopt;
}

std::optional<std::string> HostPolicy::remember(const ApprovalRequest& request, std::string_view granted_by) {
    const ApprovalClass approval_class = request.approval_class;
    if (approval_class.stop_condition()) {
        return "a stop-condition (" + std::string(approval_class.wire_name()) + ") is never remembered";
    }
    if (!approval_class.rememberable() || !request.rememberable) {
        return std::string(approval_class.wire_name()) + " is asked about every time";
    }
    std::optional<GrantSubject> subject;
    if (request.app) {
        subject = GrantSubject::app(request.app->bundle);
    } else if (std::optional<std::string> server = request.tool_server()) {
        subject = GrantSubject::tool_server(*server);
    } else {
        return std::string("there is nothing to remember it for");
    }
    return store_->grant(std::move(*subject), approval_class, scope_, granted_by);
}

}  // namespace agent_policy
