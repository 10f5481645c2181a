#pragma once
// The X key symbol a key's name names, as the model writes it ("KP_Enter", "f5", "Insert"),
// and the names and cases of symbols. Xlib's tables only: no display is needed. Any thread.

#include <optional>
#include <string>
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

// The symbol's name as X spells it ("Return", "q", "U0301"); empty for one X has no name for.
std::string x11KeySymbolName(KeySymbol symbol);

// The symbol as the key that types it is known without Shift: a Unicode symbol of a Latin-1
// character as that character's own, an upper-case letter as its lower case (`shifted` set,
// since it is typed with Shift held).
KeySymbol x11Unshifted(KeySymbol symbol, bool& shifted);

}  // namespace platform
