#pragma once
// What the agent does on the computer and what it sees of it: the screenshot the model is
// shown and the app an action targets (the computer actions join them). Plain values that own
// their texts; any thread may make, move or read them.

#include <cstdint>
#include <string>

namespace agent_core {

// One capture of the screen, as the model is shown it.
struct Screenshot {
    std::string media_type;   // "image/jpeg" from the desktop backend
    std::string data;         // the encoded image, standard base64 with "=" padding
    std::uint32_t width = 0;  // in pixels, equal to the backend's model size
    std::uint32_t height = 0;

    bool operator==(const Screenshot&) const = default;
};

// The app an action targets, as the computer backend reports it.
struct AppIdentity {
    std::string bundle;  // the app's identifier as the system reports it
    std::string name;    // the name shown to people

    bool operator==(const AppIdentity&) const = default;
};

}  // namespace agent_core
