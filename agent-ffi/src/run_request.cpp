#include "agent-ffi/src/run_request.h"

#include <utility>

namespace agent_ffi {

namespace json = platform::json;

json::Status read_origin_kind(const json::Cursor& value, OriginKind& out) {
    return json::readUnitEnum(value, kOriginKindNames, "enum OriginKind", out);
}

json::Status Origin::read(const json::Cursor& value, Origin& out) {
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

}  // namespace agent_ffi
