#pragma once
// What a phone prompt's reach lets the agent use: the tool names of the run (none: no limit) and
// whether it runs without the screen. Pure value; any thread.

#include "kit/control_frame.h"

#include <optional>
#include <string>
#include <vector>

namespace agent_host {

struct TaskBounds {
    bool headless = false;
    std::optional<std::vector<std::string>> allowedTools;

    // screenOnly: the computer, memory and notes tools; quiet: memory and notes, headless;
    // tools (and any other value): no list.
    explicit TaskBounds(kit::TaskReach reach);
};

}  // namespace agent_host
