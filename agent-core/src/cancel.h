#pragma once
// The cancel signal of one agent run: set once by whoever stops the run (the host, on any
// thread), seen by every operation of the run that may take long (model calls, back-off pauses,
// approval waits). Copies share one signal; a copy is cheap and may be handed to any thread.
// A blocking exchange of the platform layer (HTTP) takes it as its cancellation and registers a
// wake-up function that cancel() runs.

#include "platform/cancellation.h"

namespace agent_core {

using CancelToken = platform::CancelSignal;

}  // namespace agent_core
