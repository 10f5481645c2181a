#pragma once
// One agent run's settings: the model and its beta value, the run's limits, the persona and
// machine facts for the system prompt, the workspace scope and task id, and the three inputs of
// its tool bounds. Built once per run from the defaults and the run request, then only read.
// A plain value.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/src/bounds.h"
#include "agent-core/src/memory_prompt.h"

namespace agent_core {

struct AgentConfig {
    // The model of every request; the run replaces it with the model its provider reports.
    std::string model = "claude-opus-4-8";
    // The beta-features value every model request carries.
    std::string beta = "computer-use-2025-11-24";
    // Extra text for the system prompt.
    std::optional<std::string> persona;
    // Machine facts for the system prompt; none: detected for the current screen size.
    std::optional<Environment> environment;
    // The tools the run may use; none: every tool.
    std::optional<std::vector<std::string>> allowed_tools;
    // The workspace the run works for (recorded on the task, selects remembered facts).
    std::optional<std::string> scope;
    // The id for the task record; none: the store makes one.
    std::optional<std::string> task_id;
    // How long one approval question waits for an answer.
    std::chrono::nanoseconds approval_timeout = std::chrono::seconds(120);
    // Most model turns in one run.
    std::size_t max_steps = 60;
    // How many of the newest screenshots stay in the conversation.
    std::size_t keep_images = 3;
    // Output token limit of each model request.
    std::uint32_t max_tokens = 4096;
    // Input-token cap of the whole run (input, cache-read and cache-creation counts together).
    std::optional<std::uint64_t> max_input_tokens;
    // The run must neither see nor drive the screen.
    bool headless = false;
    // A person is present to answer approval questions.
    bool attended = false;
    // The reach the run request asked for.
    std::optional<Reach> reach;

    // The settings every run starts from.
    static AgentConfig defaults() { return AgentConfig{}; }

    // The run's tool bounds: the allowed tools and the headless flag, narrowed further by the
    // reach's own bounds when a reach was asked for.
    Bounds bounds() const;

    bool operator==(const AgentConfig&) const = default;
};

}  // namespace agent_core
