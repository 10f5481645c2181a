#pragma once
// Test double for InputInjector: a configurable list of displays and a pointer that moves where it
// is told, every posted event recorded with the modifiers in effect for it (those passed with it
// and modifier keys held down), every give-back of the spare keys counted, and failure on demand.
// Thread-safe.

#include "platform/input_injection.h"

#include <cstddef>
#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform {

class FakeInputInjector : public InputInjector {
public:
    struct Event {
        enum class Kind { move, button, wheel, key, text };
        Kind kind = Kind::move;
        PointerPosition at;  // move and button: where; wheel: the pointer's position
        PointerButton button = PointerButton::left;
        bool down = false;  // button and key
        bool asNamed = false;  // key: pressed to type what it names whatever the locks
        WheelDirection direction = WheelDirection::up;
        int clicks = 0;
        KeySymbol symbol = 0;
        KeyModifiers modifiers;  // in effect for the event
        std::string text;
        // Buttons held while the event was posted (a move with the left button held is a drag).
        std::set<PointerButton> buttonsDown;
    };

    explicit FakeInputInjector(std::vector<DisplayInfo> displays = {{1, 0, 0, 1920, 1080, true}});

    std::vector<DisplayInfo> displays() override;
    std::optional<PointerPosition> pointerPosition() override;
    bool movePointer(PointerPosition to, KeyModifiers modifiers) override;
    bool pressButton(PointerButton button, bool down, PointerPosition at, KeyModifiers modifiers) override;
    bool turnWheel(WheelDirection direction, int clicks, KeyModifiers modifiers) override;
    bool pressKey(KeySymbol symbol, bool down, KeyModifiers modifiers) override;
    bool pressKeyAsNamed(KeySymbol symbol, bool down, KeyModifiers modifiers) override;
    bool typeText(std::string_view text, const Cancellation& cancel) override;
    void giveBackSpareKeys() override;

    void setDisplays(std::vector<DisplayInfo> displays);
    // Puts the pointer somewhere, as the user's own mouse would; posts nothing.
    void setPointer(PointerPosition at);
    // From now on every call fails: no displays, no pointer, nothing posted.
    void setUnavailable(bool unavailable);

    std::vector<Event> events() const;
    void clearEvents();
    // Keys and buttons down now.
    std::set<KeySymbol> keysDown() const;
    std::set<PointerButton> buttonsDown() const;
    // One entry per giveBackSpareKeys() call, in order: how many events had been posted before it.
    // clearEvents() forgets them too.
    std::vector<std::size_t> giveBacks() const;

private:
    KeyModifiers effective(KeyModifiers passed) const;  // mutex_ held
    bool record(Event event);                           // mutex_ held
    bool key(KeySymbol symbol, bool down, KeyModifiers modifiers, bool asNamed);

    mutable std::mutex mutex_;
    std::vector<DisplayInfo> displays_;
    PointerPosition pointer_{};
    bool unavailable_ = false;
    std::vector<Event> events_;
    std::set<KeySymbol> keysDown_;
    std::set<PointerButton> buttonsDown_;
    std::vector<std::size_t> giveBacks_;
};

}  // namespace platform
