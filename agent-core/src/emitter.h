#pragma once
// The receiver of a run's task events (the C interface hands each to the application's
// callback). A shared object that may be called from any thread of the run.

#include "agent-core/src/task.h"

namespace agent_core {

class Emitter {
public:
    virtual ~Emitter() = default;

    // Takes over one event and returns when it has been handed on. It reports no failure: the
    // run goes on whatever becomes of the event. The run emits one event at a time, in order,
    // after appending it to the task record.
    virtual void emit(TaskEvent event) = 0;
};

}  // namespace agent_core
