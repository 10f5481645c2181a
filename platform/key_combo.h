#pragma once
// What a key combination written as text ("ctrl+shift+t", "Return", "~", "0xff0d") names: the
// modifiers and the one main key, and the X key symbols the desktop presses for them. The
// agent's desktop presses what readKeyPress gives, and every rule of the agent's policy judges
// that same reading, so no spelling of a key meets a rule other than its usual spelling's.
// Pure (X's key-name tables need no display); any thread.

#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "platform/input_injection.h"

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

// What the desktop presses for a key text: the modifier keys in the order named, then the key
// of the main key's X key symbol, none when the text names modifiers alone. A symbol the
// layout has only on its Shift or AltGr level (an upper-case letter) is pressed with that
// level's key held.
struct KeyPress {
    std::vector<ComboModifier> modifiers;
    std::optional<KeySymbol> key;

    bool has(ComboModifier modifier) const;

    bool operator==(const KeyPress&) const = default;
};

// A key text the desktop presses nothing for, and why, in words for the model.
struct KeyRefused {
    std::string why;

    bool operator==(const KeyRefused&) const = default;
};

// Reads a key text once into what the desktop presses: parseKeyCombo's pieces, the main key
// as its X key symbol (a named key's, a character's, or the symbol of a name X knows in any
// case: "KP_Enter", "f5", "0xff0d", "U0071"). Refused: a name X does not know, a text that
// names no key, a symbol the agent does not press (x11Pressable) and a chord that the standard
// keymap gives to the X server itself (serverActionChord).
std::variant<KeyPress, KeyRefused> readKeyPress(std::string_view text);

// The symbols pressed for a modifier (Super, Control, Alt, Shift: their left keys), a named
// key and a character (Latin-1 characters are their own symbols, the others Unicode symbols).
KeySymbol keySymbol(ComboModifier modifier);
KeySymbol keySymbol(ComboKey key);
KeySymbol keySymbol(char32_t character);

// Whether the standard keymap makes the chord a command to the X server rather than a key:
// ctrl+alt with F1-F12 (a switch to a virtual terminal), with BackSpace (the server ends) or
// with the keypad's /, *, - and + (grabs broken, video modes changed). Other modifiers held
// with them do not change that level, so only ctrl and alt are looked at.
bool serverActionChord(const KeyPress& press);

}  // namespace platform
