#pragma once
// The desktop's events after which the permissions are probed again: the application became
// active, the computer woke from sleep, the session announced a change of the accessibility
// settings. Handlers run on the main thread.

#include <functional>

namespace shell {

class SystemEvents {
public:
    struct Handlers {
        std::function<void()> becameActive;
        std::function<void()> woke;
        std::function<void()> accessibilityChanged;
    };
    virtual ~SystemEvents() = default;
    // Calls the handlers for every later event, for the life of the source.
    virtual void subscribe(Handlers handlers) = 0;
};

}  // namespace shell
