#include "app/host/injecting_input_translator.h"

#include "app/host/captured_display.h"
#include "app/host/mac_key_codes.h"
#include "platform/log.h"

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

// The key that carries each modifier while the phone holds it.
std::set<KeySymbol> modifierKeysFor(kit::ModifierFlags flags) {
    std::set<KeySymbol> keys;
    if (flags.contains(kit::ModifierFlags::shift)) keys.insert(XK_Shift_L);
    if (flags.contains(kit::ModifierFlags::control)) keys.insert(XK_Control_L);
    if (flags.contains(kit::ModifierFlags::option)) keys.insert(XK_Alt_L);
    if (flags.contains(kit::ModifierFlags::command)) keys.insert(XK_Super_L);
    return keys;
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

platform::KeyModifiers keyModifiersFor(kit::ModifierFlags flags) {
    KeyModifiers result;
    if (flags.contains(kit::ModifierFlags::shift)) result.bits |= KeyModifiers::shift;
    if (flags.contains(kit::ModifierFlags::control)) result.bits |= KeyModifiers::control;
    if (flags.contains(kit::ModifierFlags::option)) result.bits |= KeyModifiers::alt;
    if (flags.contains(kit::ModifierFlags::command)) result.bits |= KeyModifiers::super;
    return result;
}

InjectingInputTranslator::InjectingInputTranslator(std::shared_ptr<platform::InputInjector> injector,
                                                   std::shared_ptr<const kit::WallClock> clock)
    : injector_(std::move(injector)), clock_(clock ? std::move(clock) : systemClock()) {}

void InjectingInputTranslator::handle(const kit::InputFrame& frame) {
    {
        std::lock_guard lock(lock_);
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
            } else if constexpr (std::is_same_v<T, F::SetModifiers>) {
                setModifiers(m.modifiers);
            } else if constexpr (std::is_same_v<T, F::MouseMoveAbsolute>) {
                moveAbsolute(m.x, m.y);
            }
            // Keys named by HID usage are accepted and ignored: the phone also sends the key code.
        },
        frame.message);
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
    for (KeySymbol key : released.modifierKeys) injector_->pressKey(key, false, {});
}

std::string InjectingInputTranslator::clipText(const std::string& text, size_t maxCharacters) {
    size_t characters = 0;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto byte = static_cast<unsigned char>(text[i]);
        if ((byte & 0xC0) == 0x80) continue;  // continuation byte
        if (characters == maxCharacters) return text.substr(0, i);
        ++characters;
    }
    return text;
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
    {
        std::lock_guard lock(lock_);
        commandedPosition_ = point;
        commandedAt_ = now();
    }
    // A held button makes this a drag: the display server knows which buttons are down.
    injector_->movePointer(point, {});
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
    injector_->pressButton(pointer, down, clickPosition(), {});
}

void InjectingInputTranslator::click(kit::MouseButton button, int count) {
    const PointerButton pointer = pointerButton(button);
    const PointerPosition at = clickPosition();
    // Back to back, so every pair falls within the desktop's double-click interval.
    for (int i = 0; i < count; ++i) {
        injector_->pressButton(pointer, true, at, {});
        injector_->pressButton(pointer, false, at, {});
    }
}

void InjectingInputTranslator::scroll(int dx, int dy) {
    int vertical = 0, horizontal = 0;
    {
        std::lock_guard lock(lock_);
        vertical = takeNotches(scrollRemainderY_, dy, kPixelsPerWheelNotch);
        horizontal = takeNotches(scrollRemainderX_, dx, kPixelsPerWheelNotch);
    }
    // Positive deltas scroll up and to the left, as the phone's pixel scrolling means them.
    using platform::WheelDirection;
    if (vertical != 0)
        injector_->turnWheel(vertical > 0 ? WheelDirection::up : WheelDirection::down, std::abs(vertical),
                             {});
    if (horizontal != 0)
        injector_->turnWheel(horizontal > 0 ? WheelDirection::left : WheelDirection::right,
                             std::abs(horizontal), {});
}

void InjectingInputTranslator::key(uint16_t keyCode, kit::ModifierFlags modifiers, bool down) {
    const KeySymbol symbol = keySymbolForMacKeyCode(keyCode);
    if (symbol == 0) {
        logger().debug("ignored key code " + std::to_string(keyCode) + ": no such key here");
        return;
    }
    KeyModifiers with;
    {
        std::lock_guard lock(lock_);
        if (down) {
            held_.keys.insert(symbol);
            with = keyModifiersFor(held_.input.modifiers | modifiers);
        } else {
            held_.keys.erase(symbol);
        }
    }
    // A key's release carries no extra modifiers: pressing a modifier just around a release
    // would reach the desktop as a lone tap of that modifier (Super alone opens overviews).
    injector_->pressKey(symbol, down, with);
}

void InjectingInputTranslator::type(const std::string& text) {
    std::string clipped = clipText(text, kMaxTypedCharacters);
    if (clipped.size() < text.size())
        logger().info("typed only the first " + std::to_string(kMaxTypedCharacters) +
                      " characters of a text of " + std::to_string(text.size()) + " bytes");
    if (!clipped.empty()) injector_->typeText(clipped);
}

void InjectingInputTranslator::setModifiers(kit::ModifierFlags modifiers) {
    // The display server takes modifier state from keys that are down, so a held modifier is a
    // key held down until the phone lets go of it.
    std::vector<KeySymbol> press, release;
    {
        std::lock_guard lock(lock_);
        std::set<KeySymbol> wanted = modifierKeysFor(modifiers);
        for (KeySymbol key : held_.modifierKeys)
            if (!wanted.contains(key)) release.push_back(key);
        for (KeySymbol key : wanted)
            if (!held_.modifierKeys.contains(key)) press.push_back(key);
        held_.modifierKeys = std::move(wanted);
    }
    for (KeySymbol key : release) injector_->pressKey(key, false, {});
    for (KeySymbol key : press) injector_->pressKey(key, true, {});
}

}  // namespace host
