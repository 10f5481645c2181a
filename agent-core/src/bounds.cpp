/*
 * Turns a named reach into tool bounds, combines two bounds into one that permits only what both
 * permit, and answers whether a tool name lies inside. A missing list means every tool and an
 * empty one none but the computer, so the two must be kept apart.
 */
#include "agent-core/src/bounds.h"

#include <algorithm>
#include <utility>

namespace agent_core {

namespace json = platform::json;

namespace {

constexpr std::array<std::string_view, 4> kQuietTools = {"remember", "vault__list", "vault__read",
                                                         "vault__search"};
constexpr std::array<std::string_view, 5> kScreenOnlyTools = {"computer", "remember", "vault__list",
                                                              "vault__read", "vault__search"};

template <std::size_t N>
std::vector<std::string> names(const std::array<std::string_view, N>& list) {
    return std::vector<std::string>(list.begin(), list.end());
}

}  // namespace

Bounds Bounds::for_reach(Reach reach) {
    switch (reach) {
        case Reach::Quiet:
            return Bounds{names(kQuietTools), true, Reach::Quiet};
        case Reach::ScreenOnly:
            return Bounds{names(kScreenOnlyTools), false, Reach::ScreenOnly};
        case Reach::Tools:
            break;
    }
    return Bounds{std::nullopt, false, Reach::Tools};
}

Bounds Bounds::narrowed_by(const Bounds& other) const {
    Bounds out;
    // Lists without a common name leave an empty list, not a missing one, so the result stays
    // closed.
    if (allowed_tools && other.allowed_tools) {
        std::vector<std::string> kept;
        for (const std::string& name : *allowed_tools) {
            if (std::find(other.allowed_tools->begin(), other.allowed_tools->end(), name) !=
                other.allowed_tools->end())
                kept.push_back(name);
        }
        out.allowed_tools = std::move(kept);
    } else if (allowed_tools) {
        out.allowed_tools = allowed_tools;
    } else {
        out.allowed_tools = other.allowed_tools;
    }
    out.no_screen = no_screen || other.no_screen;
    // ScreenOnly and Tools are not ranked: Tools narrowed by ScreenOnly keeps the reach Tools but
    // takes over the screen-only list.
    if (reach == Reach::Quiet || other.reach == Reach::Quiet) {
        out.reach = Reach::Quiet;
    } else {
        out.reach = reach ? reach : other.reach;
    }
    return out;
}

bool Bounds::permits_tool(std::string_view name) const {
    // Answered before the list is looked at, so listing "computer" or leaving it out changes
    // nothing here.
    if (name == "computer") return !no_screen;
    if (!allowed_tools) return true;
    return std::find(allowed_tools->begin(), allowed_tools->end(), name) != allowed_tools->end();
}

namespace bounds {

std::string_view reach_name(Reach reach) {
    // The enum value is the index, so kReachNames must follow the declared order of Reach.
    return kReachNames[static_cast<std::size_t>(reach)];
}

json::Status read_reach(const json::Cursor& value, Reach& out) {
    return json::readUnitEnum(value, kReachNames, "enum Reach", out);
}

}  // namespace bounds

}  // namespace agent_core
