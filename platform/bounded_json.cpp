#include "platform/bounded_json.h"

namespace platform {

namespace {
struct TooDeep {};
}  // namespace

nlohmann::ordered_json parseBoundedJson(std::string_view text, int nestingLimit) {
    using Json = nlohmann::ordered_json;
    try {
        return Json::parse(
            text,
            [nestingLimit](int depth, Json::parse_event_t, Json&) {
                if (depth > nestingLimit) throw TooDeep{};
                return true;
            },
            false);
    } catch (const TooDeep&) {
        return Json(Json::value_t::discarded);
    }
}

}  // namespace platform
