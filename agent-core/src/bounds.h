#pragma once
// How far one run may reach: the named reach a run request may ask for, and the run's tool
// bounds (which tools it may be offered and may call, and whether it may use the screen).
// Plain values; tool names compare as whole texts, byte for byte.

#include <array>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/json_reader.h"

namespace agent_core {

struct Proposal;

// The reach a run request may ask for, in declared order.
enum class Reach {
    Quiet,       // no screen; only "remember" and the notes tools; nobody is ever asked
    ScreenOnly,  // the computer plus "remember" and the notes tools
    Tools,       // every tool
};

struct Bounds {
    std::optional<std::vector<std::string>> allowed_tools;  // none: every tool
    bool no_screen = false;                                 // no screenshot, computer tool or action
    std::optional<Reach> reach;                             // none when made from a list alone

    // The fixed bounds of a reach.
    static Bounds for_reach(Reach reach);
    // The bounds that satisfy both: lists intersected in this list's order, either side's
    // no_screen, and quiet on either side wins, else this reach, else the other's.
    Bounds narrowed_by(const Bounds& other) const;
    // Whether a tool of this name may be offered or called. "computer" depends on no_screen
    // alone; an empty list permits nothing else.
    bool permits_tool(std::string_view name) const;
    // Whether the proposed step is inside these bounds: none when it is, else the refusal
    // text. A computer action is judged by the name "computer", a tool call by its name.
    std::optional<std::string> permits(const Proposal& proposal) const;

    bool operator==(const Bounds&) const = default;
};

namespace bounds {

inline constexpr std::array<std::string_view, 3> kReachNames = {"quiet", "screen_only", "tools"};

std::string_view reach_name(Reach reach);

// A reach as a run request gives it: one of the three names (exact case), or an object whose
// one member is such a name with a null value. Errors name "enum Reach".
platform::json::Status read_reach(const platform::json::Cursor& value, Reach& out);

}  // namespace bounds

}  // namespace agent_core
