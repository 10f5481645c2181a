/*
 * Turns the JSON text of a request into a checked RunRequest, and that into the settings of a run.
 * RunRequest::parse lets the strict reader finish before it looks at any value, so a wrong key or
 * type is reported ahead of an empty prompt. config is called later, once start-up has settled the
 * model.
 */
#include "agent-ffi/src/run_request.h"

#include <utility>

#include "agent-core/src/task.h"
#include "platform/unicode.h"

namespace agent_ffi {

namespace json = platform::json;

json::Status read_origin_kind(const json::Cursor& value, OriginKind& out) {
    return json::readUnitEnum(value, kOriginKindNames, "enum OriginKind", out);
}

json::Status Origin::read(const json::Cursor& value, Origin& out) {
    // Filled apart from `out`, so a failure at a later key leaves the caller's value untouched.
    Origin origin;
    json::Status status =
        json::Record("struct Origin")
            .required("kind", [&](const json::Cursor& c) { return read_origin_kind(c, origin.kind); })
            .required("id", origin.id)
            .denyUnknown()
            .read(value);
    if (!status) return status;
    out = std::move(origin);
    return {};
}

json::Status RunRequest::read(const json::Cursor& value, RunRequest& out) {
    RunRequest request;
    json::Status status =
        json::Record("struct RunRequest")
            .required("prompt", request.prompt)
            .required("store_dir", request.store_dir)
            .required("origin", [&](const json::Cursor& c) { return Origin::read(c, request.origin); })
            .defaulted("persona", request.persona)
            .defaulted("scope", request.scope)
            .defaulted("allowed_tools", request.allowed_tools)
            .defaulted("headless", request.headless)
            .defaulted("attended", request.attended)
            .defaulted("model", request.model)
            .defaulted("max_input_tokens", request.max_input_tokens)
            .defaulted("task_id", request.task_id)
            .defaulted("reach",
                       [&](const json::Cursor& c) -> json::Status {
                           // Null means the same as leaving the key out. It is handled here
                           // because read_reach fills a plain Reach, which cannot stand for
                           // absence.
                           if (c.isNull()) {
                               request.reach.reset();
                               return {};
                           }
                           agent_core::Reach reach{};
                           if (json::Status s = agent_core::bounds::read_reach(c, reach); !s) return s;
                           request.reach = reach;
                           return {};
                       })
            .denyUnknown()
            .read(value);
    if (!status) return status;
    out = std::move(request);
    return {};
}

ParsedRequest RunRequest::parse(std::string_view request_json) {
    RunRequest request;
    if (json::Status status = json::readText(request_json, request, RunRequest::read); !status) {
        return "request_json: " + status.text();
    }
    // Trimming serves the test only: a prompt of three spaces is refused, while " hi " passes and
    // keeps its spaces.
    if (platform::trimWhiteSpace(request.prompt).empty())
        return std::string("request_json: prompt is required");
    if (platform::trimWhiteSpace(request.store_dir).empty()) {
        return std::string("request_json: store_dir is required");
    }
    // A request without a task id skips this check. As the last check, it reports a bad id only
    // when the prompt and store folder have passed.
    if (request.task_id && !agent_core::task::is_valid_task_id(*request.task_id)) {
        return "request_json: task_id '" + *request.task_id +
               "' must be 1–128 letters, digits, '-', '_' or '.'";
    }
    return request;
}

// Origin can overrule the attended flag: a request with attended true stays attended from "peer"
// or "mcp", but becomes unattended from "schedule" or "briefing".
agent_core::AgentConfig RunRequest::config(std::string model) const {
    // Starting from the defaults gives a value to settings the request has no key for, such as the
    // approval timeout.
    agent_core::AgentConfig config = agent_core::AgentConfig::defaults();
    config.model = std::move(model);
    config.persona = persona;
    config.allowed_tools = allowed_tools;
    config.scope = scope;
    config.task_id = task_id;
    config.headless = headless;
    // Nobody watches a schedule or a briefing, whatever the request claims.
    config.attended = attended && origin.kind != OriginKind::Schedule && origin.kind != OriginKind::Briefing;
    config.reach = reach;
    config.max_input_tokens = max_input_tokens;
    return config;
}

}  // namespace agent_ffi
