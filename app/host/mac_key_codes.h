#pragma once
// The phone speaks the virtual key codes of a Mac keyboard (positions on an ANSI layout plus the
// ISO and JIS extras); this table names the key each one means as an X key symbol, so it can be
// typed with whatever layout this computer uses. Plain data; any thread.

#include "platform/input_injection.h"

#include <cstdint>

namespace host {

// The key symbol of a Mac virtual key code, or 0 when the code names no key this computer has
// (the fn key, unused codes).
platform::KeySymbol keySymbolForMacKeyCode(uint16_t keyCode);

}  // namespace host
