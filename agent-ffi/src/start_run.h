#pragma once
// A run's start-up: turns one request into a running task. In a fixed order it refuses what
// must not run (a cancel that came first, a workspace closed to automation), makes what the run
// needs (computer backend, task store, model client, memory, notes and tool-server tools,
// today's spend, the policy, the approval timeout) and hands them to the run driver. Each
// refusal or failure on the way ends the run early with its code and text on the handle and
// no event. Runs on, and blocks, the calling thread for the whole run.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <string_view>

#include "agent-core/src/backend.h"
#include "agent-core/src/emitter.h"
#include "agent-ffi/src/run_handle.h"
#include "agent-ffi/src/run_request.h"

namespace agent_ffi {

// Makes the computer backend of a run that brings none: this computer's display.
using BackendMaker = std::function<agent_core::Result<std::shared_ptr<agent_core::ComputerBackend>>()>;

// This computer's display (the X display of $DISPLAY), or why it cannot be controlled.
agent_core::Result<std::shared_ptr<agent_core::ComputerBackend>> desktop_backend();

// How long a run's approval questions wait: the policy settings' seconds in `policy_dir`
// ("policy.json"), or 120 s when they cannot be read.
std::chrono::nanoseconds approval_timeout(const std::filesystem::path& policy_dir);

// Starts and runs `request` on `handle` and gives the run code. `legacy`: a run of the
// application's own entry points, whose policy neither classifies actions nor asks anybody.
// `backend`: the caller's computer backend; none makes one with `make_backend`.
std::int32_t start_run(const std::shared_ptr<RunHandle>& handle, const RunRequest& request,
                       std::string_view api_key, std::shared_ptr<agent_core::Emitter> emitter, bool legacy,
                       std::shared_ptr<agent_core::ComputerBackend> backend = nullptr,
                       const BackendMaker& make_backend = desktop_backend);

}  // namespace agent_ffi
