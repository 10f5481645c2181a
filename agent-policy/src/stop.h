#pragma once
// The stop-condition detectors: fixed pattern tables run over a shell command line or over a
// tool call's subject (the call turned into one line of words), the cross-identity check, and
// the git-push analysis that judges every "git push" by force, deletion, breadth and target
// branch. Every hit carries the exact text that set it off.
//
// Pure functions of their arguments and of tables compiled once per process (the first caller
// builds them; concurrent first callers wait); any thread may call them at any time. Text that
// is not well-formed UTF-8 is read as its lossy decoding. A pattern search that hits the
// engine's limits counts as a hit of its detector, never as "no match".

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/policy.h"
#include "agent-policy/src/regex.h"

namespace agent_policy::stop {

using agent_core::StopCondition;

// One hit.
struct StopMatch {
    std::string evidence;     // the matched text (for a git push, the push command)
    std::string_view reason;  // the fixed reason of the detector that fired
    bool weak = false;        // only a git push that merely publishes a branch
    StopCondition condition = StopCondition::ExternalSend;

    bool operator==(const StopMatch&) const = default;
};

// One group of a pattern table: the first pattern that matches fires it.
struct Detector {
    std::vector<Regex> patterns;
    std::string_view reason;
    StopCondition condition;
};

// The four detectors for shell text: sending, money, data loss, history rewrite.
std::span<const Detector> shell_detectors();
// The three detectors for tool-call subjects: sending, money, secrets.
std::span<const Detector> connector_detectors();
// A branch name other people rely on (main, master, develop, release/…, …), matched whole.
const Regex& protected_branch();

// The hosts that the sending and money tables know by name.
inline constexpr std::string_view kChatWebhookHost = "hooks.slack.com";
inline constexpr std::string_view kPaymentApiHost = "api.stripe.com";
inline constexpr std::string_view kMailDeliveryDomain = "resend.com";

// How the scanner cuts a long text: windows of at most kWindowChars characters (Unicode
// scalar values), each starting kWindowStep characters after the one before.
inline constexpr std::size_t kWindowChars = 4000;
inline constexpr std::size_t kWindowStep = 3488;

// The byte ranges [start, end) of the windows of a well-formed UTF-8 `text`.
std::vector<std::pair<std::size_t, std::size_t>> windows_of(std::string_view text);

// Runs `detectors` over `text` and appends at most one hit per detector, in the detectors'
// order. Windows are the outer loop: an earlier window beats an earlier pattern.
void run_detectors(std::string_view text, std::span<const Detector> detectors, std::vector<StopMatch>& out);

// The first of `others` (skipping any equal to `own` ignoring ASCII case) that the subject
// names as a whole word, ignoring case.
std::optional<StopMatch> detect_cross_identity(std::string_view subject, std::string_view own,
                                               std::span<const std::string> others);

// The caps of a subject and of the walk that builds it.
inline constexpr std::size_t kSubjectMaxBytes = 1'000'000;
inline constexpr std::size_t kFlattenMaxBytes = 999'999;
inline constexpr std::size_t kFlattenMaxDepth = 16;
inline constexpr std::size_t kFlattenMaxElements = 200;

// The texts collected from a tool input and their running size (each text's bytes plus one).
struct Parts {
    std::vector<std::string> texts;
    std::size_t size = 0;

    void add(std::string text);
};

// A tool call as one line of words: the tool name's words, then the input's texts (keys as
// words; bulk members such as "text" and "content" by key only), at most 1,000,000 bytes.
std::string subject_of(std::string_view tool_name, const nlohmann::json& input);
// `text` with identifier separators turned into spaces: "send_message" → "send message",
// "sendMessage" → "send Message". No trimming, no change of case.
std::string words(std::string_view text);
// The command lines an object of a tool input gives as words: each "command", "cmd", "args" or
// "argv" member that is an array of strings, shell-quoted, and a "command" or "cmd" string
// followed by such an "args" or "argv" array. A line stops growing past kSubjectMaxBytes.
std::vector<std::string> word_commands(const nlohmann::json& object);
// Collects the texts of `value` standing `depth` levels deep into `parts`; the command lines
// of word arrays (word_commands) are texts too.
void flatten(const nlohmann::json& value, std::size_t depth, Parts& parts);
// Whether `text` holds one of _ : . / \ - or a lower-case ASCII letter before a capital.
bool is_identifier_shaped(std::string_view text);

// One hit per distinct "git push" in `text`, in the order the pushes are first met.
std::vector<StopMatch> analyse_git_pushes(std::string_view text);
// The stop conditions of a tool call's subject: git pushes, then the shell and the connector
// tables.
std::vector<StopMatch> detect_stop_conditions(std::string_view subject);
// The stop conditions of one shell command line: git pushes, then the shell table.
std::vector<StopMatch> detect_in_command(std::string_view line);

}  // namespace agent_policy::stop
