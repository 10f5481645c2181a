#include "app/host/injecting_input_translator.h"

#include "app/host/captured_display.h"
#include "app/host/mac_key_codes.h"
#include "platform/log.h"
#include "platform/unicode.h"

#include <X11/keysym.h>

#include <algorithm>
#include <type_traits>
#include <vector>

namespace host {

namespace {

using platform::KeyModifiers;
using platform::KeySymbol;
using platform::PointerButton;
using platform::PointerPosition;

const platform::Logger& logger() {
    static const platform::Logger log("input");
    return log;
}

PointerButton pointerButton(kit::MouseButton button) {
    switch (button) {
        case kit::MouseButton::left:
            return PointerButton::left;
        case kit::MouseButton::right:
            return PointerButton::right;
        case kit::MouseButton::middle:
            return PointerButton::middle;
    }
    return PointerButton::left;
}

// The key pressed to hold each modifier, in the order they go down.
std::vector<KeySymbol> modifierKeys(KeyModifiers modifiers) {
    std::vector<KeySymbol> keys;
    if (modifiers.has(KeyModifiers::shift)) keys.push_back(XK_Shift_L);
    if (modifiers.has(KeyModifiers::control)) keys.push_back(XK_Control_L);
    if (modifiers.has(KeyModifiers::alt)) keys.push_back(XK_Alt_L);
    if (modifiers.has(KeyModifiers::super)) keys.push_back(XK_Super_L);
    return keys;
}

// Whether the character a key symbol types has an upper and a lower case.
bool symbolHasCase(KeySymbol symbol) {
    if (symbol < 0x100) return platform::hasCase(symbol);  // Latin-1 symbols are their code points
    if ((symbol & 0xff000000) == 0x01000000) return platform::hasCase(symbol & 0x00ffffff);
    return false;
}

// Notches for `delta` more pixels on one wheel; `remainder` carries what is left of a notch. A
// scroll the other way starts afresh.
int takeNotches(int& remainder, int delta, int pixelsPerNotch) {
    if ((remainder > 0 && delta < 0) || (remainder < 0 && delta > 0)) remainder = 0;
    remainder += delta;
    int notches = remainder / pixelsPerNotch;  // toward zero: the rest waits for more
    remainder -= notches * pixelsPerNotch;
    return notches;
}

std::shared_ptr<const kit::WallClock> systemClock() {
    static const auto clock = std::make_shared<const kit::SystemWallClock>();
    return clock;
}

}  // namespace

platform::KeyModifiers keyModifiersFor(kit::ModifierFlags flags, CommandKey commandKey) {
    KeyModifiers result;
    if (flags.contains(kit::ModifierFlags::shift)) result.bits |= KeyModifiers::shift;
    if (flags.contains(kit::ModifierFlags::control)) result.bits |= KeyModifiers::control;
    if (flags.contains(kit::ModifierFlags::option)) result.bits |= KeyModifiers::alt;
    if (flags.contains(kit::ModifierFlags::command))
        result.bits |= commandKey == CommandKey::control ? KeyModifiers::control : KeyModifiers::super;
    return result;
}

InjectingInputTranslator::InjectingInputTranslator(std::shared_ptr<platform::InputInjector> injector,
                                                   std::shared_ptr<const kit::WallClock> clock,
                                                   CommandKey commandKey)
    : injector_(std::move(injector)),
      clock_(clock ? std::move(clock) : systemClock()),
      commandKey_(commandKey) {}

void InjectingInputTranslator::handle(const kit::InputFrame& frame) {
    if (stopped_.cancelled()) return;
    {
        std::lock_guard lock(lock_);
        if (const auto* up = frame.as<kit::InputFrame::MouseUp>(); up && !holds(up->button)) return;
        held_.input.record(frame);
    }
    std::visit(
        [this](const auto& m) {
            using T = std::decay_t<decltype(m)>;
            using F = kit::InputFrame;
            if constexpr (std::is_same_v<T, F::MouseMove>) {
                moveCursor(m.dx, m.dy);
            } else if constexpr (std::is_same_v<T, F::MouseDown>) {
                setButton(m.button, true);
            } else if constexpr (std::is_same_v<T, F::MouseUp>) {
                setButton(m.button, false);
            } else if constexpr (std::is_same_v<T, F::MouseClick>) {
                click(m.button, m.count <= 1 ? 1 : m.count);
            } else if constexpr (std::is_same_v<T, F::Scroll>) {
                scroll(m.dx, m.dy);
            } else if constexpr (std::is_same_v<T, F::KeyDown>) {
                key(m.keyCode, m.modifiers, true);
            } else if constexpr (std::is_same_v<T, F::KeyUp>) {
                key(m.keyCode, m.modifiers, false);
            } else if constexpr (std::is_same_v<T, F::UnicodeText>) {
                type(m.text);
            } else if constexpr (std::is_same_v<T, F::MouseMoveAbsolute>) {
                moveAbsolute(m.x, m.y);
            }
            // setModifiers only changes what is held (recorded above): it posts nothing. Keys
            // named by HID usage are accepted and ignored: the phone also sends the key code.
        },
        frame.message);
}

void InjectingInputTranslator::stop() {
    stopped_.cancel();
}

void InjectingInputTranslator::releaseAll() {
    bool leftWasDown = false;
    Held released;
    {
        std::lock_guard lock(lock_);
        leftWasDown = held_.input.releaseAll();
        released = std::move(held_);
        held_ = Held{};
    }
    if (leftWasDown) injector_->pressButton(PointerButton::left, false, clickPosition(), {});
    for (PointerButton button : released.buttons) injector_->pressButton(button, false, clickPosition(), {});
    for (KeySymbol key : released.keys) injector_->pressKey(key, false, {});
}

void InjectingInputTranslator::giveBackKeys() {
    // Whatever another session still types keeps its keys: the injector gives back only those
    // no key press in flight uses, and binds afresh what a later text needs.
    injector_->giveBackSpareKeys();
}

bool InjectingInputTranslator::holds(kit::MouseButton button) const {
    if (button == kit::MouseButton::left) return held_.input.leftButtonDown;
    return held_.buttons.contains(pointerButton(button));
}

platform::KeyModifiers InjectingInputTranslator::heldModifiers() {
    std::lock_guard lock(lock_);
    return keyModifiersFor(held_.input.modifiers, commandKey_);
}

double InjectingInputTranslator::now() const {
    return clock_->secondsSinceReferenceDate();
}

std::optional<platform::DisplayInfo> InjectingInputTranslator::targetDisplay() {
    const auto displays = injector_->displays();
    if (displays.empty()) return std::nullopt;
    if (const auto captured = CapturedDisplay::id()) {
        for (const auto& display : displays)
            if (display.id == *captured) return display;
    }
    for (const auto& display : displays)
        if (display.primary) return display;
    return displays.front();
}

PointerPosition InjectingInputTranslator::livePosition() {
    return injector_->pointerPosition().value_or(PointerPosition{0, 0});
}

PointerPosition InjectingInputTranslator::clickPosition() {
    {
        std::lock_guard lock(lock_);
        if (commandedPosition_ && commandedAt_ && now() - *commandedAt_ < kCommandedPositionLifetime)
            return *commandedPosition_;
    }
    return livePosition();
}

void InjectingInputTranslator::moveTo(PointerPosition point) {
    KeyModifiers modifiers;
    {
        std::lock_guard lock(lock_);
        commandedPosition_ = point;
        commandedAt_ = now();
        // A held button makes this a drag (the display server knows which buttons are down),
        // and a drag carries the held modifiers. A bare move does not: a modifier pressed and
        // released around nothing but motion reaches the desktop as a lone tap of that key,
        // which opens the overview (Super) or flashes the pointer (Control).
        if (held_.input.leftButtonDown || !held_.buttons.empty())
            modifiers = keyModifiersFor(held_.input.modifiers, commandKey_);
    }
    injector_->movePointer(point, modifiers);
}

void InjectingInputTranslator::moveCursor(int dx, int dy) {
    const auto display = targetDisplay();
    if (!display) return;
    const PointerPosition live = livePosition();
    const double minX = display->x, minY = display->y;
    const double maxX = display->x + display->width, maxY = display->y + display->height;
    moveTo(
        {std::min(std::max(live.x + dx, minX), maxX - 1), std::min(std::max(live.y + dy, minY), maxY - 1)});
}

void InjectingInputTranslator::moveAbsolute(uint16_t x, uint16_t y) {
    const auto display = targetDisplay();
    if (!display) return;
    moveTo({display->x + x / 65535.0 * display->width, display->y + y / 65535.0 * display->height});
}

void InjectingInputTranslator::setButton(kit::MouseButton button, bool down) {
    const PointerButton pointer = pointerButton(button);
    if (button != kit::MouseButton::left) {
        std::lock_guard lock(lock_);
        if (down)
            held_.buttons.insert(pointer);
        else
            held_.buttons.erase(pointer);
    }
    injector_->pressButton(pointer, down, clickPosition(), heldModifiers());
}

void InjectingInputTranslator::click(kit::MouseButton button, int count) {
    const PointerButton pointer = pointerButton(button);
    const PointerPosition at = clickPosition();
    // The held modifiers' keys stay down for the whole click, as a person's would, rather than
    // going down and up around each press and release. Keys the phone holds itself stay as
    // they are.
    std::vector<KeySymbol> hold;
    {
        std::lock_guard lock(lock_);
        for (KeySymbol key : modifierKeys(keyModifiersFor(held_.input.modifiers, commandKey_)))
            if (!held_.keys.contains(key)) hold.push_back(key);
    }
    for (KeySymbol key : hold) injector_->pressKey(key, true, {});
    // Back to back, so every pair falls within the desktop's double-click interval.
    for (int i = 0; i < count; ++i) {
        injector_->pressButton(pointer, true, at, {});
        injector_->pressButton(pointer, false, at, {});
    }
    for (auto key = hold.rbegin(); key != hold.rend(); ++key) injector_->pressKey(*key, false, {});
}

void InjectingInputTranslator::scroll(int dx, int dy) {
    int vertical = 0, horizontal = 0;
    {
        std::lock_guard lock(lock_);
        vertical = takeNotches(scrollRemainderY_, dy, kPixelsPerWheelNotch);
        horizontal = takeNotches(scrollRemainderX_, dx, kPixelsPerWheelNotch);
    }
    if (vertical == 0 && horizontal == 0) return;
    const KeyModifiers modifiers = heldModifiers();
    // Positive deltas scroll up and to the left, as the phone's pixel scrolling means them.
    using platform::WheelDirection;
    if (vertical != 0)
        injector_->turnWheel(vertical > 0 ? WheelDirection::up : WheelDirection::down, std::abs(vertical),
                             modifiers);
    if (horizontal != 0)
        injector_->turnWheel(horizontal > 0 ? WheelDirection::left : WheelDirection::right,
                             std::abs(horizontal), modifiers);
}

void InjectingInputTranslator::key(uint16_t keyCode, kit::ModifierFlags modifiers, bool down) {
    KeySymbol symbol = keySymbolForMacKeyCode(keyCode);
    if (symbol == 0) {
        logger().debug("ignored key code " + std::to_string(keyCode) + ": no such key here");
        return;
    }
    // The Command keys themselves follow the Command modifier.
    if (commandKey_ == CommandKey::control && symbol == XK_Super_L) symbol = XK_Control_L;
    if (commandKey_ == CommandKey::control && symbol == XK_Super_R) symbol = XK_Control_R;
    KeyModifiers with;
    {
        std::lock_guard lock(lock_);
        if (down)
            held_.keys.insert(symbol);
        else if (held_.keys.erase(symbol) == 0)
            return;
        const kit::ModifierFlags flags = held_.input.modifiers | modifiers;
        with = keyModifiersFor(flags, commandKey_);
        // Caps Lock is a flag here, not a locked key: a letter typed under it comes out upper
        // case. A shortcut stays the shortcut (⌘C under Caps Lock is still Control+C, not the
        // Control+Shift+C that opens a browser's developer tools).
        const bool typesCharacter = !with.has(KeyModifiers::control) && !with.has(KeyModifiers::alt) &&
                                    !with.has(KeyModifiers::super);
        if (flags.contains(kit::ModifierFlags::capsLock) && typesCharacter && symbolHasCase(symbol))
            with.bits |= KeyModifiers::shift;
    }
    // A release carries the same modifiers as a press, so that a client reading the release's
    // state (a shortcut that acts on key-up) sees the combination the phone sent.
    injector_->pressKey(symbol, down, with);
}

void InjectingInputTranslator::type(const std::string& text) {
    // The whole text, however long, unless the session ends meanwhile: typing it holds up the
    // session's later frames, which then follow in order.
    if (!text.empty()) injector_->typeText(text, stopped_);
}

}  // namespace host
