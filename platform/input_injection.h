#pragma once
// Contract for injecting synthetic pointer, wheel, keyboard and text input into the desktop the
// phone sees. Keys are named by X keysym values (X11/keysymdef.h, XF86keysym.h); each
// implementation finds the key of the current keyboard map that produces them. Modifiers passed
// with an event are held only for that event: pressed before it and released after it, unless the
// key is already down. Real implementation: platform::X11InputInjector; test double:
// platform::FakeInputInjector. Thread-safe: calls from several sessions are serialised.

#include "platform/cancellation.h"
#include "platform/screen_capture.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace platform {

// A key symbol: the value of an X keysym, such as 0x61 for "a" or 0x1008ff14 for play/pause.
using KeySymbol = uint32_t;

// Modifier keys held around one event.
struct KeyModifiers {
    uint8_t bits = 0;

    static constexpr uint8_t shift = 0x01;
    static constexpr uint8_t control = 0x02;
    static constexpr uint8_t alt = 0x04;
    static constexpr uint8_t super = 0x08;

    constexpr bool has(uint8_t key) const { return (bits & key) != 0; }
    constexpr bool empty() const { return bits == 0; }
    bool operator==(const KeyModifiers&) const = default;
};

enum class PointerButton : uint8_t { left, middle, right };

// The wheels' directions: up and down on the vertical wheel, left and right on the horizontal.
enum class WheelDirection : uint8_t { up, down, left, right };

// A point in the desktop's coordinate space (the space of DisplayInfo), in pixels.
struct PointerPosition {
    double x = 0;
    double y = 0;
    bool operator==(const PointerPosition&) const = default;
};

class InputInjector {
public:
    virtual ~InputInjector() = default;

    // The displays (monitors) input lands on; empty when the display server cannot be reached.
    virtual std::vector<DisplayInfo> displays() = 0;
    // Where the pointer is now; none when the display server cannot be reached.
    virtual std::optional<PointerPosition> pointerPosition() = 0;

    // Each of these posts its event and returns whether it was posted. A failure (no display
    // server, no injection extension) is logged by the implementation when it starts and when it
    // ends, never once per event.

    // Moves the pointer to `to`, with `modifiers` held.
    virtual bool movePointer(PointerPosition to, KeyModifiers modifiers) = 0;
    // Presses or releases `button` with the pointer at `at`.
    virtual bool pressButton(PointerButton button, bool down, PointerPosition at, KeyModifiers modifiers) = 0;
    // Turns a wheel by `clicks` notches (at least 1) in `direction` at the pointer's position.
    virtual bool turnWheel(WheelDirection direction, int clicks, KeyModifiers modifiers) = 0;
    // Presses or releases the key that produces `symbol`, with the Shift or AltGr that its
    // symbol needs held from the press to the release ("~" is Shift and the key of "`" on a US
    // keyboard). A symbol no key produces is bound to a spare key first. The display server
    // does not repeat a key while it is held this way: a late release types nothing more.
    // The keyboard's locks and latches keep their meaning, as for a keyboard's key: the key of
    // "a" types "A" under Caps Lock. For keys a person presses by their place (a phone's keys).
    virtual bool pressKey(KeySymbol symbol, bool down, KeyModifiers modifiers) = 0;
    // Presses or releases the key of `symbol` as pressKey() does, but so that it types what the
    // symbol names whatever the keyboard has locked or latched (Caps Lock, a locked level, a
    // latched modifier): "r" types "r" under Caps Lock, and with Shift held "R". For keys a
    // program names (the agent's); the locks and latches are as they were afterwards.
    virtual bool pressKeyAsNamed(KeySymbol symbol, bool down, KeyModifiers modifiers) = 0;
    // Types UTF-8 text following the current keyboard layout, characters the layout lacks
    // included, with no modifiers: each character arrives as written whatever the keyboard has
    // locked or latched, and the locks and latches are as they were afterwards. Returns once
    // every character has been posted, or as soon as `cancel` fires between two characters: the
    // rest is not typed.
    virtual bool typeText(std::string_view text, const Cancellation& cancel) = 0;

    // Gives the spare keys this injector bound their empty meaning back (no symbol), once the
    // window that got them has read the events that used them; keys held down keep theirs.
    // Returns when done or after a few seconds at most. Any thread.
    virtual void giveBackSpareKeys() {}
};

}  // namespace platform
