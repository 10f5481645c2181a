/*
 * Follows the left button and the modifier set through passing input frames, so that a release can
 * be posted later for a button still down.
 */
#include "kit/input_frame.h"

namespace kit {

void HeldInput::record(const InputFrame& frame) {
    if (const auto* down = frame.as<InputFrame::MouseDown>()) {
        if (down->button == MouseButton::left) leftButtonDown = true;
    } else if (const auto* up = frame.as<InputFrame::MouseUp>()) {
        if (up->button == MouseButton::left) leftButtonDown = false;
    } else if (const auto* set = frame.as<InputFrame::SetModifiers>()) {
        modifiers = set->modifiers;
    }
}

// The result tells only about the button; a caller that needs the modifiers must read them before
// this call.
bool HeldInput::releaseAll() {
    const bool wasDown = leftButtonDown;
    modifiers = ModifierFlags{};
    leftButtonDown = false;
    return wasDown;
}

}  // namespace kit
