/*
 * Combines the run's allowed tools, headless flag and optional reach into one Bounds value.
 */
#include "agent-core/src/config.h"

namespace agent_core {

Bounds AgentConfig::bounds() const {
    Bounds base{allowed_tools, headless, std::nullopt};
    if (!reach) return base;
    Bounds out = Bounds::for_reach(*reach).narrowed_by(base);
    out.reach = reach;
    return out;
}

}  // namespace agent_core
