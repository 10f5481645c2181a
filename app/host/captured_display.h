#pragma once
// The id of the display being streamed: one value for the whole process, written by the screen
// streamer and read by input injection so pointer positions land on the picture the phone sees.
// Any thread; each read and write takes a lock of its own and nothing else.

#include <cstdint>
#include <optional>

namespace host {

class CapturedDisplay {
public:
    // The display being captured, none while no stream runs (input then goes to the main display).
    static std::optional<uint32_t> id();
    static void set(uint32_t displayID);
    static void clear();
};

}  // namespace host
