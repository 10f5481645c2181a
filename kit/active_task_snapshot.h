#pragma once
// The JSON text of the active-task message: the running prompt and as many of its newest events
// as fit one frame's byte budget. Stateless; safe to call from any thread.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/control_frame.h"

namespace kit {

struct ActiveTaskSnapshot {
    ActiveTaskSnapshot() = delete;

    // The snapshot while no task runs.
    static constexpr std::string_view idle = "{}";
    // The budget the agent host passes: an activeTask payload with such a text (2-byte count, then
    // the text) stays well within one frame.
    static constexpr std::int64_t maxJSONBytes = 65249;
    // The longest prompt, and the longest text of one event, in UTF-8 bytes.
    static constexpr std::int64_t maxTextBytes = 8192;

    struct Event {
        TaskEventKind kind = TaskEventKind::thinking;
        std::string text;

        friend bool operator==(const Event&, const Event&) = default;
    };

    // {"prompt":…,"running":true,"queued":…,"events":[…]} within `budget` bytes whenever the
    // budget holds the object with an empty prompt and no events. `events` are oldest first; the
    // result keeps the newest that fit, still oldest first. The prompt keeps up to 8192 bytes,
    // less only while the object without events would not fit. Never fails.
    static std::string json(std::string_view prompt, std::int64_t queued, const std::vector<Event>& events,
                            std::int64_t budget);

    // `text` cut to at most `maxBytes` UTF-8 bytes at a whole user-perceived character, ending in
    // "…" when cut; empty when not even one byte and the ellipsis would fit.
    static std::string clipped(std::string_view text, std::int64_t maxBytes);
};

}  // namespace kit
