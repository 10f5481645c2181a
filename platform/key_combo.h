#pragma once
// What a key combination written as text ("ctrl+shift+t", "Return", "~") names: the modifiers
// and the one main key. The agent's desktop presses what this gives, and the agent's policy
// follows a terminal's line by the same reading, so the two never read one text differently.
// Pure; any thread.

#include <string>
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

// A main key named by a word of neither list ("KP_Enter", "F5", "Insert"): the word as written,
// trimmed, its case kept, for the desktop to look up among the keyboard's own key names.
struct OtherKey {
    std::string name;

    bool operator==(const OtherKey&) const = default;
};

// A key combination: the modifiers in the order named (repeats kept) and none, a named key, one
// character or another key's name as the main key.
struct KeyCombo {
    std::vector<ComboModifier> modifiers;
    std::variant<std::monostate, ComboKey, char32_t, OtherKey> key;

    bool has(ComboModifier modifier) const;

    bool operator==(const KeyCombo&) const = default;
};

// Splits the text at every "+", trims each piece, lower-cases it (Unicode lower-casing, so a
// capital A names the key of a) and reads the pieces in order: a modifier name adds that
// modifier; a key name, a single character or the name of an ASCII character ("minus",
// "plus", "slash") sets the main key; any other word sets it to that word as written. "+"
// alone, or at the end after another "+" ("ctrl++"), is the plus key.
KeyCombo parseKeyCombo(std::string_view text);

}  // namespace platform
