#pragma once
// The parts of the server's keyboard map that a spare key's meaning touches, read and written in
// one change, and a server grab that keeps the map and the record of spare keys consistent while
// they are read and written. Used by the input injector, on the thread that owns its connection.

#include "platform/input_injection.h"

#include <algorithm>
#include <array>

#include <X11/Xlib.h>
#include <X11/XKBlib.h>

namespace platform {

// The server's keyboard map, the parts a spare key's meaning touches.
struct KeyboardMap {
    // None read without a connection (a display without XKB).
    explicit KeyboardMap(Display* connection)
        : desc(connection ? XkbGetMap(connection,
                                      XkbKeySymsMask | XkbKeyActionsMask | XkbKeyBehaviorsMask |
                                          XkbExplicitComponentsMask,
                                      XkbUseCoreKbd)
                          : nullptr) {}
    ~KeyboardMap() {
        if (desc) XkbFreeKeyboard(desc, 0, True);
    }
    KeyboardMap(const KeyboardMap&) = delete;
    KeyboardMap& operator=(const KeyboardMap&) = delete;

    bool inRange(int code) const { return desc && desc->map && code >= desc->min_key_code && code <= desc->max_key_code; }
    bool empty(int code) const {
        if (!inRange(code)) return false;
        const int count = XkbKeyNumSyms(desc, code);
        const KeySym* symbols = XkbKeySymsPtr(desc, code);
        return std::all_of(symbols, symbols + count, [](KeySym s) { return s == NoSymbol; });
    }
    // What the key types at its first four levels of its first group, as a spare key's meaning
    // is written.
    std::array<KeySymbol, 4> meaning(int code) const {
        std::array<KeySymbol, 4> levels{};
        if (!inRange(code) || empty(code) || XkbKeyNumGroups(desc, code) < 1) return levels;
        const int width = std::min<int>(XkbKeyGroupsWidth(desc, code), 4);
        for (int level = 0; level < width; ++level)
            levels[level] = static_cast<KeySymbol>(XkbKeySymEntry(desc, code, level, 0));
        return levels;
    }
    // Gives the key `meaning` in one group of `levels` levels of key type `type`, or no symbols
    // at all (described as `types`, `groupInfo` and `width` were for it).
    void setMeaning(int code, const std::array<KeySymbol, 4>& meaning, unsigned levels, int type,
                    const std::array<unsigned char, 4>& types, unsigned char groupInfo, unsigned char width) {
        XkbSymMapRec& key = desc->map->key_sym_map[code];
        if (meaning[0] == 0) {
            std::copy(types.begin(), types.end(), key.kt_index);
            key.group_info = groupInfo;
            key.width = width;
            return;
        }
        if (!XkbResizeKeySyms(desc, code, static_cast<int>(levels))) return;
        key.kt_index[0] = static_cast<unsigned char>(type);
        key.group_info = XkbSetNumGroups(key.group_info, 1);
        key.width = static_cast<unsigned char>(levels);
        KeySym* symbols = XkbKeySymsPtr(desc, code);
        for (unsigned level = 0; level < levels; ++level) symbols[level] = meaning[level];
    }
    // Writes keycodes [first, last] back to the server, the keys between the changed ones exactly
    // as they were read: one change of the map.
    bool write(Display* connection, int first, int last) {
        XkbMapChangesRec changes{};
        changes.changed = XkbKeySymsMask | XkbKeyActionsMask | XkbKeyBehaviorsMask | XkbExplicitComponentsMask;
        const auto count = static_cast<unsigned char>(last - first + 1);
        changes.first_key_sym = changes.first_key_act = changes.first_key_behavior = changes.first_key_explicit =
            static_cast<KeyCode>(first);
        changes.num_key_syms = changes.num_key_acts = changes.num_key_behaviors = changes.num_key_explicit = count;
        return XkbChangeMap(connection, desc, &changes);
    }

    XkbDescPtr desc;
};

// A spare key's meaning as it is written to the server, with `levels` levels: a level without a
// meaning of its own types the plain one (a key never types nothing while it is lent).
inline std::array<KeySymbol, 4> written(const std::array<KeySymbol, 4>& meaning, unsigned levels) {
    std::array<KeySymbol, 4> out{};
    if (meaning[0] == 0) return out;
    for (unsigned level = 0; level < levels; ++level) out[level] = meaning[level] ? meaning[level] : meaning[0];
    return out;
}

// Holds the server grabbed: the keyboard map and the record are read and written as one.
class ServerGrab {
public:
    explicit ServerGrab(Display* connection) : connection_(connection) { XGrabServer(connection_); }
    ~ServerGrab() {
        XUngrabServer(connection_);
        XFlush(connection_);
    }
    ServerGrab(const ServerGrab&) = delete;
    ServerGrab& operator=(const ServerGrab&) = delete;

private:
    Display* connection_;
};

}  // namespace platform
