/*
 * Turns a prompt's reach into a run's limits, joining fixed tool-name lists for the limited
 * reaches and keeping the member defaults otherwise.
 */
#include "app/agent/task_bounds.h"

namespace agent_host {

namespace {

// The runtime's computer-use tool and its memory tool.
const std::vector<std::string>& builtIn() {
    static const std::vector<std::string> names{"computer", "remember"};
    return names;
}

// The notes vault's three tools.
const std::vector<std::string>& notes() {
    static const std::vector<std::string> names{"vault__list", "vault__read", "vault__search"};
    return names;
}

// Taking `first` by value means the insert grows a copy, so the shared static lists stay
// unchanged.
std::vector<std::string> joined(std::vector<std::string> first, const std::vector<std::string>& second) {
    first.insert(first.end(), second.begin(), second.end());
    return first;
}

}  // namespace

TaskBounds::TaskBounds(kit::TaskReach reach) {
    switch (reach) {
        case kit::TaskReach::screenOnly:
            allowedTools = joined(builtIn(), notes());
            break;
        case kit::TaskReach::quiet:
            headless = true;
            // builtIn() would also admit "computer", so "remember" is named alone: four names in
            // all.
            allowedTools = joined({"remember"}, notes());
            break;
        // An unset list means no limit, not no tools, so a new reach that needs limits must get
        // its own case.
        default:
            break;
    }
}

}  // namespace agent_host
