#pragma once
// The run request: the JSON document that describes one run started through the C interface
// (the prompt, the task store folder, who started the run and the run's optional settings), its
// strict reader, the checks of `parse` and the run's settings made from it. The reader checks
// keys and JSON types only, with exact error texts and positions; `parse` adds the checks of the
// prompt, the store folder and the task id. Plain values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-core/src/bounds.h"
#include "agent-core/src/config.h"
#include "platform/json_reader.h"

namespace agent_ffi {

// Who started a run, in declared order.
enum class OriginKind { Peer, Schedule, Briefing, Mcp };

inline constexpr std::array<std::string_view, 4> kOriginKindNames = {"peer", "schedule", "briefing", "mcp"};

struct Origin {
    OriginKind kind = OriginKind::Peer;
    std::string id;

    // {"kind", "id"}, both required, no other key; or the array form [kind, id].
    static platform::json::Status read(const platform::json::Cursor& value, Origin& out);

    bool operator==(const Origin&) const = default;
};

// One of "peer", "schedule", "briefing", "mcp" (or the one-member object form); errors name
// "enum OriginKind".
platform::json::Status read_origin_kind(const platform::json::Cursor& value, OriginKind& out);

struct RunRequest;

// A request as `RunRequest::parse` gives it: the request, or the text that refuses it.
using ParsedRequest = std::variant<RunRequest, std::string>;

struct RunRequest {
    std::string prompt;
    std::string store_dir;  // the task store folder
    Origin origin;
    std::optional<std::string> persona;
    std::optional<std::string> scope;  // the workspace slug
    std::optional<std::vector<std::string>> allowed_tools;
    bool headless = false;  // the run works without the screen
    bool attended = false;  // a person is there to answer approval questions
    std::optional<std::string> model;
    std::optional<std::uint64_t> max_input_tokens;
    std::optional<std::string> task_id;
    std::optional<agent_core::Reach> reach;

    // The keys in declared order (also the order of the array form).
    static constexpr std::array<std::string_view, 12> kKeys = {
        "prompt",   "store_dir", "origin", "persona",          "scope",   "allowed_tools",
        "headless", "attended",  "model",  "max_input_tokens", "task_id", "reach"};

    // The object form: the keys above in any order, each at most once, no other key; "prompt",
    // "store_dir" and "origin" required, the optional texts, the tool list, the token limit and
    // the reach also accept null for absent, "headless" and "attended" default to false. The
    // array form: the values in declared order, the first three required, the rest may be
    // left off from the end. Anything else fails with "invalid type: ..., expected struct
    // RunRequest". The first failure ends the reading and nothing of the record is kept.
    static platform::json::Status read(const platform::json::Cursor& value, RunRequest& out);

    // The request in `request_json`, stopping at the first failure:
    //   "request_json: " and the reader's error text (with its position);
    //   "request_json: prompt is required" (empty after trimming white space);
    //   "request_json: store_dir is required" (the same);
    //   "request_json: task_id '<id>' must be 1–128 letters, digits, '-', '_' or '.'".
    // The prompt and the store folder are kept exactly as written.
    static ParsedRequest parse(std::string_view request_json);

    // The run's settings: the defaults, with `model` (the start-up's final choice, not the
    // request's "model") and the request's persona, tools, scope, task id, headless flag, reach
    // and input-token cap. A run started by a schedule or a briefing is never attended, whatever
    // the request says.
    agent_core::AgentConfig config(std::string model) const;

    bool operator==(const RunRequest&) const = default;
};

}  // namespace agent_ffi
