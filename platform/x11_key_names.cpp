/*
 * Translates between X key names and key symbols, says which symbols may be pressed, and reduces a
 * symbol to its unshifted key. A name is looked up exactly in Xlib first and then, ignoring ASCII
 * case, in a table of function keys built on first need. Whatever reads Xlib's names holds one
 * mutex; the functions that work on symbol values alone take no lock.
 */
#include "platform/x11_key_names.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <map>
#include <mutex>
#include <string>

namespace platform {

namespace {

std::string asciiLowered(std::string_view text) {
    std::string lowered(text);
    for (char& c : lowered)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return lowered;
}

// Xlib reads its key-name database on first use without a lock of its own.
std::mutex& namesMutex() {
    static std::mutex mutex;
    return mutex;
}

// The function keys' names, lower-cased; a name two symbols share ignoring case is left out.
const std::map<std::string, KeySymbol>& functionKeyNames() {
    // Built once, on the first call. The caller must already hold namesMutex(): the builder reads
    // Xlib's names, and locking again in here would deadlock.
    static const std::map<std::string, KeySymbol> names = [] {
        std::map<std::string, KeySymbol> found;
        // The counts outlast the erasures, so a third symbol with the same lowered name counts 3
        // and is not added again.
        std::map<std::string, int> seen;
        for (KeySymbol symbol = 0xfe00; symbol <= 0xffff; ++symbol) {
            const char* name = XKeysymToString(symbol);
            if (!name) continue;
            const std::string lowered = asciiLowered(name);
            if (++seen[lowered] == 1)
                found.emplace(lowered, symbol);
            else
                found.erase(lowered);
        }
        return found;
    }();
    return names;
}

}  // namespace

std::optional<KeySymbol> x11KeySymbolNamed(std::string_view name) {
    // The lookup takes a C string, so a name with a zero byte inside would be cut there and match
    // as its beginning.
    if (name.empty() || name.find('\0') != std::string_view::npos) return std::nullopt;
    std::lock_guard lock(namesMutex());
    const KeySym exact = XStringToKeysym(std::string(name).c_str());
    if (exact != NoSymbol) return static_cast<KeySymbol>(exact);
    const auto& names = functionKeyNames();
    if (auto found = names.find(asciiLowered(name)); found != names.end()) return found->second;
    return std::nullopt;
}

bool x11Pressable(KeySymbol symbol) {
    // Unicode characters, and the Latin-1 and other character sets' own symbols.
    if (symbol >= 0x01000000) return symbol <= 0x0110ffff;
    if (symbol >= 0x20 && symbol <= 0x7e) return true;
    if (symbol >= 0xa0 && symbol <= 0x20ff) return true;
    // Both lie below 0xff00, so the range check that follows would refuse them.
    if (symbol == XK_ISO_Left_Tab || symbol == XK_ISO_Enter) return true;
    if (symbol < 0xff00 || symbol > 0xffff) return false;
    // Compose, the input methods' keys (0xff21-0xff3f), the mode switch and the locks.
    if (symbol >= XK_Multi_key && symbol <= 0xff3f) return false;
    return symbol != XK_Mode_switch && symbol != XK_Num_Lock && symbol != XK_Caps_Lock && symbol != XK_Shift_Lock &&
           symbol != XK_VoidSymbol;
}

std::string x11KeySymbolName(KeySymbol symbol) {
    std::lock_guard lock(namesMutex());
    const char* name = XKeysymToString(symbol);
    return name ? std::string(name) : std::string();
}

KeySymbol x11Unshifted(KeySymbol symbol, bool& shifted) {
    shifted = false;
    // For example 0x01000041 becomes 0x41 (A), which then gives 0x61 (a) with `shifted` set.
    if ((symbol >= 0x01000020 && symbol <= 0x0100007e) || (symbol >= 0x010000a0 && symbol <= 0x010000ff))
        symbol &= 0xff;
    KeySym lower = NoSymbol, upper = NoSymbol;
    XConvertCase(symbol, &lower, &upper);
    if (lower != NoSymbol && lower != symbol && upper == symbol) {
        shifted = true;
        return static_cast<KeySymbol>(lower);
    }
    return symbol;
}

}  // namespace platform
