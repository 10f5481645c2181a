#pragma once
// One agent run: `run_with` creates (or adopts) the task record and plays the turn loop
// (`run_loop`) to its end, on the calling thread. Each turn asks the model what to do next and
// carries out the tool uses it asks for (computer actions on the backend, other tools from the
// run's registry), each first passing the run's gate. Progress goes out as task events, each
// appended to the task record first. Other threads reach a running run only through its cancel
// signal and the approver.

#include <memory>
#include <string>
#include <string_view>

#include "agent-core/src/backend.h"
#include "agent-core/src/cancel.h"
#include "agent-core/src/config.h"
#include "agent-core/src/emitter.h"
#include "agent-core/src/error.h"
#include "agent-core/src/gate.h"
#include "agent-core/src/llm.h"
#include "agent-core/src/memory.h"
#include "agent-core/src/policy.h"
#include "agent-core/src/run_context.h"
#include "agent-core/src/task.h"
#include "agent-core/src/tool.h"

namespace agent_core::agent {

// Everything a run talks to. The run's set-up owns it; a run only borrows it.
struct RunServices {
    std::shared_ptr<ComputerBackend> backend;  // model size, screenshots, actions, app under a point
    ToolRegistry registry;                     // the run works on its own copy
    std::shared_ptr<LlmClient> llm;            // one complete() per turn
    std::shared_ptr<TaskStore> store;          // the task record
    std::shared_ptr<Emitter> emitter;          // task events to the host
    std::shared_ptr<Policy> policy;            // the door, the gate's verdicts and remembered grants
    std::shared_ptr<Approver> approver;        // a person's answers
    std::shared_ptr<Memory> memory;            // optional: remembered facts and the "remember" tool
};

// Runs one task to its end and gives the final answer. Creates the record (under the
// configured task id when there is one); when that fails, the error's plain words go straight
// to the emitter. When the loop fails, its plain words are emitted as an error event and the
// record is marked cancelled (for a cancel) or failed.
Result<std::string> run_with(std::string_view prompt, const AgentConfig& config, const RunServices& services,
                             const CancelToken& cancel);

// The turn loop for a record that exists; only run_with calls it.
Result<std::string> run_loop(std::string_view prompt, const AgentConfig& config, const RunServices& services,
                             const Ctx& ctx, const CancelToken& cancel);

}  // namespace agent_core::agent
