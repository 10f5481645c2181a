#pragma once
// The X key symbol a key's name names, as the model writes it ("KP_Enter", "f5", "Insert").
// Any thread.

#include <optional>
#include <string_view>

#include "platform/input_injection.h"

namespace platform {

// The symbol of the name exactly as X spells it, else of the one function key's name (the
// keypad, F keys, Insert, Menu and their kind) that matches it ignoring ASCII case; none for a
// name X does not know.
std::optional<KeySymbol> x11KeySymbolNamed(std::string_view name);

// Whether the desktop presses the symbol: a character, or a function key of the keyboard's
// own. Keys that change what the keys after them type (locks, latches, dead keys, compose,
// input-method modes) and keys for the system beyond the keyboard (power, sessions, virtual
// terminals, the keyboard's accessibility settings) are not pressed.
bool x11Pressable(KeySymbol symbol);

}  // namespace platform
