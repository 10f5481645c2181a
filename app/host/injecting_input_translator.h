#pragma once
// Injects one session's pointer, scroll, keyboard and text input through the platform's input
// injector. Pointer coordinates map onto the display being streamed, else the main display.
// The modifiers the phone holds are flags, as on the phone's side: they post nothing of their
// own, and their keys are pressed just before each key, button, click, scroll and drag event
// and released just after it. The phone's Command modifier becomes Control (or Super, by
// choice), Option Alt; Caps Lock makes letters upper case; fn carries nothing.
// Keeps what the phone holds (modifiers, the left button, and, since the display server keeps
// pressed keys and buttons down until they are released, any key or button the phone pressed)
// so that releaseAll() can let go of it at the session's end, or when the phone has fallen
// silent; giveBackKeys() then gives the keyboard's spare keys back at the end. A release of a
// key or button the phone does not hold (its press was dropped, or let go of already) posts
// nothing: no modifiers pressed around it, no spare key bound for it.
// handle() and releaseAll() run on the session's input strand, stop() on any thread; a lock
// guards the state, and is never held while input is posted.

#include "app/host/input_translator.h"
#include "kit/wall_clock.h"
#include "platform/input_injection.h"

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>

namespace host {

class InjectingInputTranslator final : public InputTranslator {
public:
    // A click within this many seconds of a move goes to the moved-to point, not to where the
    // pointer happens to be (the display server may not have caught up with the move yet).
    static constexpr double kCommandedPositionLifetime = 0.5;
    // Scrolling comes in pixels; wheels turn in notches. One notch per this many pixels, the
    // remainder carried over to the next scroll in the same direction.
    static constexpr int kPixelsPerWheelNotch = 40;

    // clock: for the click-position rule; the system clock when none is given.
    explicit InjectingInputTranslator(std::shared_ptr<platform::InputInjector> injector,
                                      std::shared_ptr<const kit::WallClock> clock = nullptr,
                                      CommandKey commandKey = CommandKey::control);

    void handle(const kit::InputFrame& frame) override;
    void stop() override;
    void releaseAll() override;
    void giveBackKeys() override;

private:
    struct Held {
        kit::HeldInput input;
        // Keys and buttons (other than the left one, which `input` tracks) the phone pressed and
        // has not released yet.
        std::set<platform::KeySymbol> keys;
        std::set<platform::PointerButton> buttons;
    };

    void moveCursor(int dx, int dy);
    void moveAbsolute(uint16_t x, uint16_t y);
    void moveTo(platform::PointerPosition point);
    void setButton(kit::MouseButton button, bool down);
    void click(kit::MouseButton button, int count);
    void scroll(int dx, int dy);
    void key(uint16_t keyCode, kit::ModifierFlags modifiers, bool down);
    void type(const std::string& text);
    platform::KeyModifiers heldModifiers();
    bool holds(kit::MouseButton button) const;  // lock_ held
    platform::PointerPosition clickPosition();
    platform::PointerPosition livePosition();
    std::optional<platform::DisplayInfo> targetDisplay();
    double now() const;

    std::shared_ptr<platform::InputInjector> injector_;
    std::shared_ptr<const kit::WallClock> clock_;
    const CommandKey commandKey_;
    const platform::CancelSignal stopped_;

    std::mutex lock_;
    Held held_;                                                   // guarded by lock_
    std::optional<platform::PointerPosition> commandedPosition_;  // guarded by lock_
    std::optional<double> commandedAt_;                           // guarded by lock_
    int scrollRemainderX_ = 0;                                    // guarded by lock_
    int scrollRemainderY_ = 0;                                    // guarded by lock_
};

// The modifier keys that carry a set of the phone's modifiers: Shift, Control, Option (Alt) and
// Command (`commandKey`). fn and Caps Lock have no key to hold.
platform::KeyModifiers keyModifiersFor(kit::ModifierFlags flags, CommandKey commandKey);

}  // namespace host
