/*
 * Hands a run's event to the C callback as NUL-terminated strings; a NUL left inside the text
 * would cut it short.
 */
#include "agent-ffi/src/callback_emitter.h"

#include <algorithm>
#include <string>

namespace agent_ffi {

void CallbackEmitter::emit(agent_core::TaskEvent event) {
    if (callback_ == nullptr) return;
    const std::string kind(agent_core::event_kind_name(event.kind));
    std::replace(event.text.begin(), event.text.end(), '\0', ' ');
    callback_(kind.c_str(), event.text.c_str(), ctx_);
}

}  // namespace agent_ffi
