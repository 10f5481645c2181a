#pragma once
// What the agent runtime and the agent policy exchange: the question put for every computer
// action and tool call (Proposal) and its answer (Verdict), the request that an action needs a
// person (ApprovalRequest, with its class and the card the phone shows), the person's answer
// (Decision), and the Policy and Approver contracts. Records are plain values; one Policy and
// one Approver serve a whole run and may be called from any of its threads.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include <nlohmann/json.hpp>

#include "agent-core/src/bounds.h"
#include "agent-core/src/pending.h"
#include "agent-core/src/types.h"
#include "agent-core/src/usage.h"

namespace agent_core {

// An action that never happens without a person; the index is the order everywhere.
enum class StopCondition : std::uint8_t {
    ExternalSend,
    MoneyMovement,
    IrreversibleDataLoss,
    SharedHistoryRewrite,
    CrossIdentity,
    CredentialEntry,
};

// Why a request needs a person: a stop condition (class index 0-5) or one of five other
// causes (6-10). The class index orders every table of descriptions and phrases.
class ApprovalClass {
public:
    static constexpr std::size_t kCount = 11;

    static constexpr ApprovalClass stop(StopCondition condition) {
        return ApprovalClass(static_cast<std::size_t>(condition));
    }
    static constexpr ApprovalClass sensitive_app() { return ApprovalClass(6); }  // guards settings or secrets
    static constexpr ApprovalClass destructive_key() {
        return ApprovalClass(7);
    }  // a key that deletes or quits
    static constexpr ApprovalClass destructive_command() {
        return ApprovalClass(8);
    }                                                                      // deletes or takes admin rights
    static constexpr ApprovalClass new_app() { return ApprovalClass(9); }  // first use of an app
    static constexpr ApprovalClass new_tool_server() {
        return ApprovalClass(10);
    }  // first use of a tool server
    // The class of an index below kCount.
    static constexpr std::optional<ApprovalClass> from_index(std::size_t index) {
        if (index >= kCount) return std::nullopt;
        return ApprovalClass(index);
    }

    constexpr std::size_t index() const { return index_; }
    // The stop condition, for classes 0-5.
    constexpr std::optional<StopCondition> stop_condition() const {
        if (index_ >= 6) return std::nullopt;
        return static_cast<StopCondition>(index_);
    }
    // "external_send" … "credential_entry", "sensitive_app", "destructive_key",
    // "destructive_command", "new_app", "new_tool_server".
    std::string_view wire_name() const;
    // Only a first use of an app or a tool server may be remembered beyond a run.
    constexpr bool rememberable() const { return index_ > 8; }

    constexpr bool operator==(const ApprovalClass&) const = default;

private:
    constexpr explicit ApprovalClass(std::size_t index) : index_(index) {}
    std::size_t index_;
};

namespace policy {

inline constexpr std::array<std::string_view, ApprovalClass::kCount> kApprovalClassNames = {
    "external_send",       "money_movement",   "irreversible_data_loss", "shared_history_rewrite",
    "cross_identity",      "credential_entry", "sensitive_app",          "destructive_key",
    "destructive_command", "new_app",          "new_tool_server"};

// What each class of request does, in words for people ("uses an app for the first time").
inline constexpr std::array<std::string_view, ApprovalClass::kCount> kApprovalClassPhrases = {
    "sends something outside this computer",
    "moves money",
    "destroys data that cannot be recovered",
    "rewrites history other people rely on",
    "acts for a different identity",
    "enters a password or secret",
    "acts in an app that guards settings or secrets",
    "presses a key combination that deletes or quits",
    "runs a command that deletes or takes admin rights",
    "uses an app for the first time",
    "uses a tool server for the first time",
};

std::string_view stop_condition_name(StopCondition condition);

// A new random (version 4) UUID, lower-case hyphenated, from the system's random source.
std::string new_uuid_v4();

// The longest evidence a request keeps, in Unicode scalar values.
inline constexpr std::size_t kEvidenceLimit = 200;
// The card format's version.
inline constexpr int kCardVersion = 2;

}  // namespace policy

// One action waiting for a person's yes or no.
struct ApprovalRequest {
    std::string id;  // a random version-4 UUID, lower-case hyphenated; the phone answers by it
    ApprovalClass approval_class = ApprovalClass::sensitive_app();
    std::optional<AppIdentity> app;   // the app a computer action targets
    std::optional<std::string> tool;  // the full tool name of a tool call
    std::string evidence;             // what was found, at most 200 characters
    bool rememberable = false;        // the class is new_app or new_tool_server

    // A new request with a fresh id; the evidence is cut to its first 200 characters.
    static ApprovalRequest create(ApprovalClass approval_class, std::optional<AppIdentity> app,
                                  std::optional<std::string> tool, std::string_view evidence);

    // The tool's server: the part of the tool name before its first "__" (a name without one is
    // its own server); none without a tool.
    std::optional<std::string> tool_server() const;
    // What people are shown as the target: the app's name, else the tool name, else
    // "this computer".
    std::string target() const;
    // The compact card for the phone: {"app","bundle","class","evidence","expires","id",
    // "rememberable","tool","v":2}, with nulls for what the request lacks.
    std::string card_json(std::uint64_t expires) const;
    // The key under which an allowance holds for the rest of the run: "app:{bundle}", else
    // "tool_server:{server}"; none unless rememberable.
    std::optional<std::string> grant_key() const;

    bool operator==(const ApprovalRequest&) const = default;
};

// A person's answer. The note names who answered. TimedOut is made only by the run's gate, when
// nobody answered within the approval timeout.
struct Decision {
    enum class Kind { AllowOnce, AllowAndRemember, Decline, TimedOut };
    Kind kind = Kind::Decline;
    std::string note;  // empty for Decline

    static Decision allow_once(std::string note) { return {Kind::AllowOnce, std::move(note)}; }
    static Decision allow_and_remember(std::string note) { return {Kind::AllowAndRemember, std::move(note)}; }
    static Decision decline() { return {Kind::Decline, {}}; }
    static Decision timed_out() { return {Kind::TimedOut, {}}; }

    bool operator==(const Decision&) const = default;
};

// Waits for a person's answer to a request.
class Approver {
public:
    virtual ~Approver() = default;
    // The answer to come. The caller keeps the request alive while it waits, stops waiting at
    // its own deadline or cancel, and then drops the pending answer.
    virtual Pending<Decision> decide(const ApprovalRequest& request) = 0;
};

// The approver that always says no, at once.
class NoApprover final : public Approver {
public:
    Pending<Decision> decide(const ApprovalRequest&) override {
        return Pending<Decision>::ready(Decision::decline());
    }
};

// The question put to the policy before a computer action or a tool call is carried out.
struct Proposal {
    // A computer action and the app it targets.
    struct ComputerAction {
        const Action* action = nullptr;  // lent
        std::optional<AppIdentity> app;
    };
    // A tool call by its full name.
    struct ToolCall {
        std::string_view name;                  // lent
        const nlohmann::json* input = nullptr;  // lent
    };

    std::variant<ComputerAction, ToolCall> subject;
    const Bounds* bounds = nullptr;  // the run's bounds, lent
    bool can_ask = false;            // a person can be asked: attended, and the reach is not quiet

    static Proposal computer_action(const Action& action, std::optional<AppIdentity> app,
                                    const Bounds& bounds, bool can_ask);
    static Proposal tool_call(std::string_view name, const nlohmann::json& input, const Bounds& bounds,
                              bool can_ask);

    // "computer" for a computer action, else the tool's name.
    std::string_view subject_name() const;
};

// The policy's answer.
struct Verdict {
    struct Allow {
        bool operator==(const Allow&) const = default;
    };
    struct Ask {
        ApprovalRequest request;
        bool operator==(const Ask&) const = default;
    };
    struct Refuse {
        std::string reason;               // one sentence for people and for the model
        std::uint8_t code = kOtherCause;  // the stop condition's index (0-5), or 6 for every other cause
        bool operator==(const Refuse&) const = default;
    };
    static constexpr std::uint8_t kOtherCause = 6;

    std::variant<Allow, Ask, Refuse> value;

    static Verdict allow() { return {Allow{}}; }
    static Verdict ask(ApprovalRequest request) { return {Ask{std::move(request)}}; }
    static Verdict refuse(std::string reason, std::uint8_t code = kOtherCause) {
        return {Refuse{std::move(reason), code}};
    }

    bool operator==(const Verdict&) const = default;
};

// What a run may do, asked about every action, tool call and model call. Every operation
// answers at once.
class Policy {
public:
    virtual ~Policy() = default;
    // The verdict on a computer action or tool call that the run's bounds admit.
    virtual Verdict evaluate(const Proposal& proposal) = 0;
    // Before every model call, with the run's usage so far and its model: a text means stop
    // (the run ends halted with that text).
    virtual std::optional<std::string> before_model_call(const Usage& usage, std::string_view model) = 0;
    // After "allow and remember", with the answer's note as `granted_by`: stores the approval.
    // Gives none on success, else the sentence saying why it could not be remembered.
    virtual std::optional<std::string> remember(const ApprovalRequest& request,
                                                std::string_view granted_by) = 0;
    // The gate let `proposal` through (the policy or a person allowed it) and it is carried out
    // next: a policy that judges an action by those before it notes it here.
    virtual void passed(const Proposal& /*proposal*/) {}
};

}  // namespace agent_core
