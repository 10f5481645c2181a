#pragma once
// Contract for telling which application owns what is on the screen: the app whose window lies
// under a point, and the app that receives typed keys, each with the mark that tells the life of
// its window apart from every other window's (window ids are reused). Real implementation:
// platform::X11AppWindows; test double: platform::FakeAppWindows. Nothing here fails: whatever
// cannot be read makes a window count for nothing, or the answer none. Thread-safe.

#include <cstdint>
#include <optional>
#include <string>

namespace platform {

// An application as the agent names it.
struct AppInfo {
    // The application id its windows name ("org.gnome.Terminal"), else their WM_CLASS class
    // ("kitty"), else "process:" and the process name.
    std::string id;
    std::string name;  // for people: the WM_CLASS class, else the process name, else the id
    // The window it was found by, which tells two windows of one app apart; 0 when unknown. It
    // is not part of which app this is: equality compares the id and the name.
    std::uint64_t window = 0;
    // The agent's mark on that window (32 lower-case hexadecimal digits, random): put there the
    // first time the window was answered with, and carried until the window is gone, so that no
    // other window, on any display, ever has it. Empty when the window could not be marked (or
    // is not known).
    std::string mark{};
    // Whether this answer put the mark there: no earlier answer named the window.
    bool newlyMarked = false;

    bool operator==(const AppInfo& other) const { return id == other.id && name == other.name; }
};

// Every answer's window carries the agent's mark afterwards: it is put there (with the display
// held for the moment, so that two processes never give one window two marks) unless the
// window has one.
class AppWindows {
public:
    virtual ~AppWindows() = default;
    // The app of the topmost window that contains (x, y), in the desktop's coordinate space.
    // Windows of this process, hidden ones, fully transparent ones and the desktop itself do not
    // count; a window that covers the whole primary monitor above the others counts only when
    // nothing below it does.
    virtual std::optional<AppInfo> appAt(double x, double y) = 0;
    // The app that typed keys go to: of the window under the pointer when the focus follows
    // the pointer, else of the active window, else of the window with the input focus; none
    // when keys go nowhere.
    virtual std::optional<AppInfo> frontmost() = 0;
};

}  // namespace platform
