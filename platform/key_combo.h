#pragma once
// What a key combination written as text ("ctrl+shift+t", "Return", "~") names: the modifiers
// and the one main key. The agent's desktop presses what this gives, and the agent's policy
// follows a terminal's line by the same reading, so the two never read one text differently.
// Pure; any thread.

#include <string_view>
#include <variant>
#include <vector>

namespace platform {

enum class ComboModifier { Command, Control, Option, Shift };
enum class ComboKey {
    Return,
    Tab,
    Space,
    Backspace,
    Delete,
    Escape,
    Up,
    Down,
    Left,
    Right,
    Home,
    End,
    PageUp,
    PageDown
};

// A key combination: the modifiers in the order named (repeats kept) and none, a named key or
// one character as the main key.
struct KeyCombo {
    std::vector<ComboModifier> modifiers;
    std::variant<std::monostate, ComboKey, char32_t> key;

    bool has(ComboModifier modifier) const;

    bool operator==(const KeyCombo&) const = default;
};

// Lower-cases the text (Unicode lower-casing, so a capital A names the key of a), splits it at
// every "+", trims each piece and reads the pieces in order: a modifier name adds that modifier,
// a key name or a single character sets the main key, any other word clears it.
KeyCombo parseKeyCombo(std::string_view text);

}  // namespace platform
