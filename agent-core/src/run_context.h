#pragma once
// The event context of one run: its task id, the task store that keeps its record and the
// emitter that hands its events to the host. Lives on the thread that drives the run, which
// emits one event at a time, in order.

#include <string>

#include "agent-core/src/emitter.h"
#include "agent-core/src/task.h"

namespace agent_core::agent {

struct Ctx {
    std::string task_id;
    TaskStore& store;
    Emitter& emitter;

    // Appends the event to the task record (a failure there is dropped) and then hands it to the
    // emitter, whether the append worked or not. Never fails.
    void emit(EventKind kind, std::string text) const;
};

}  // namespace agent_core::agent
