#pragma once
// The emitter of a run started through the C interface: hands each event to the caller's C
// callback, on the thread that emits it (the thread blocked in the run export), one at a time.

#include "agent-core/src/emitter.h"
#include "agent-ffi/src/velmora_agent.h"

namespace agent_ffi {

class CallbackEmitter final : public agent_core::Emitter {
public:
    // A null callback takes no events.
    CallbackEmitter(hc_event_callback callback, void* ctx) : callback_(callback), ctx_(ctx) {}

    // Calls the callback with the kind's name ("started" … "error"), the text with every NUL
    // byte turned into a space, and the context; returns when the callback has returned. The
    // strings live only during the call.
    void emit(agent_core::TaskEvent event) override;

private:
    hc_event_callback callback_;
    void* ctx_;
};

}  // namespace agent_ffi
