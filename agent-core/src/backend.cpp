/*
 * Sorts actions for the app lookup and builds the computer tool's definition. Ask `targets_app`
 * before `app_point`: the latter gives none both for typed keys, where the frontmost app is meant,
 * and for actions that touch no app.
 */
#include "agent-core/src/backend.h"

namespace agent_core::backend {

bool targets_app(const Action& action) {
    // An exclusion list, so a new kind of action counts as targeting an app until it is named
    // here.
    return !(action.is<Action::Screenshot>() || action.is<Action::Wait>() ||
             action.is<Action::CursorPosition>());
}

std::optional<Point> app_point(const Action& action) {
    return std::visit(
        [](const auto& v) -> std::optional<Point> {
            using T = std::decay_t<decltype(v)>;
            // Types derived from Click match as well; the other three must match exactly.
            if constexpr (std::is_base_of_v<Action::Click, T> || std::is_same_v<T, Action::MouseMove> ||
                          std::is_same_v<T, Action::Scroll> || std::is_same_v<T, Action::LeftClickDrag>) {
                return v.coordinate;
            } else {
                return std::nullopt;
            }
        },
        action.value);
}

nlohmann::json computer_tool_schema(std::uint32_t width, std::uint32_t height, bool zoom) {
    nlohmann::json schema = {{"type", "computer_20251124"},
                             {"name", "computer"},
                             {"display_width_px", width},
                             {"display_height_px", height},
                             {"display_number", 1}};
    if (zoom) schema["enable_zoom"] = true;
    return schema;
}

}  // namespace agent_core::backend
