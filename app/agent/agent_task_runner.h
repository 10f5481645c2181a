#pragma once
// What the schedule runner needs to run one agent task: hand the prompt and its settings to the
// agent runtime, receive every event in order, and learn the run code when the run has ended.
// The agent bridge does this for the application; tests script it.

#include "kit/control_frame.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace agent_host {

class AgentTaskRunner {
public:
    // Receives one event of a run: its kind and text. Called one event at a time, in order.
    using Emit = std::function<void(kit::TaskEventKind kind, const std::string& text)>;

    virtual ~AgentTaskRunner() = default;

    // Runs one task and returns the runtime's run code (0 done; 7 the workspace was refused;
    // others failures) once every event of the run has been handed to `emit`. Blocks the
    // calling thread for the whole run. An absent scope passes none; absent tools set no limit.
    virtual std::int32_t run(const std::string& prompt, const std::string& apiKey, const std::string& persona,
                             const std::optional<std::string>& scope,
                             const std::optional<std::vector<std::string>>& allowedTools, bool headless,
                             const Emit& emit) = 0;
};

}  // namespace agent_host
