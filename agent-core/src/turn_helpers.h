#pragma once
// The small operations one run's turn loop and gate call: the system prompt, the tool list
// offered to the model, the door before every model request (the run's own input-token limit,
// then the policy), the pruning of old screenshots, and the texts of events. Plain functions of
// their arguments (door asks the policy); they run on the thread that drives the run.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/bounds.h"
#include "agent-core/src/config.h"
#include "agent-core/src/error.h"
#include "agent-core/src/llm.h"
#include "agent-core/src/policy.h"
#include "agent-core/src/types.h"
#include "agent-core/src/usage.h"

namespace agent_core::agent {

// Characters (Unicode scalar values) of a thinking event, of the done event, and of typed text
// quoted in an action event.
inline constexpr std::size_t kThinkingChars = 240;
inline constexpr std::size_t kDoneChars = 8000;
inline constexpr std::size_t kTypedChars = 40;
// Screenshots beyond the kept ones that gather before pruning cuts them back.
inline constexpr std::size_t kPruneSlack = 3;
inline constexpr std::string_view kElidedScreenshot = "[screenshot elided]";

// The run's system text: the persona and two line feeds (when the run has a persona, even an
// empty one), the fixed instructions with the screen size, then "This machine:" and
// `environment`, then `recall`, each only when not empty. No line feed at the end.
std::string system_prompt(const AgentConfig& config, std::uint32_t width, std::uint32_t height,
                          std::string_view environment, std::string_view recall);

// The tools offered to the model: the computer tool unless the bounds are screenless, then every
// schema whose "name" is a text the bounds permit, in order.
std::vector<nlohmann::json> tool_definitions(const Bounds& bounds, std::uint32_t width, std::uint32_t height,
                                             const std::vector<nlohmann::json>& schemas);

// Before every model request: halted when the run has read its own input-token limit (input,
// cache-read and cache-creation tokens, saturating; the policy is then not asked), else halted
// with the policy's sentence when it has one.
Result<void> door(const AgentConfig& config, Policy& policy, const Usage& usage);

// Replaces the oldest screenshots of the user messages after the first with
// "[screenshot elided]" once more than keep + 3 have gathered, leaving the newest `keep`.
// Images directly in a tool result count and are replaced inside it; the first message,
// assistant messages and deeper images are left alone.
void prune_images(std::vector<Message>& messages, std::size_t keep);

// Bytes of text one tool result keeps in the conversation. Every later request carries every
// earlier result, so a tool that answers megabytes at each step would make each request larger
// than the last; this keeps a whole run's worth of results to a few megabytes.
inline constexpr std::size_t kToolResultBytes = 32 * 1024;

// Keeps the text blocks of one tool result's `content` within `max_bytes` together: the text up
// to the bound stays (cut between user-perceived characters), later text blocks go, and the
// last text kept ends with a sentence saying how many bytes were left out. Other blocks (images)
// stay; a result within the bound is left as it is. What is cut is freed.
void bound_tool_result(std::vector<ContentBlock>& content, std::size_t max_bytes = kToolResultBytes);

// The sentence that ends a result cut by bound_tool_result: `left_out` of its `total` text
// bytes were left out.
std::string tool_result_cut_note(std::size_t left_out, std::size_t total);

// The first `max` characters of `text` (all of it when shorter), with nothing marking the cut.
std::string truncate(std::string_view text, std::size_t max);

// An action as its event says it: "took a screenshot", "clicked [420, 300]", "scrolled down",
// "pressed cmd+c", "typed \"hello\"" (40 characters at most), else its debug form.
std::string describe(const Action& action);

// " by {note}" for a note with anything but white space in it, else empty.
std::string by_whom(std::string_view note);

}  // namespace agent_core::agent
