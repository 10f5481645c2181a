#pragma once
// The root window's record of what input injectors have changed in the X server, and whose: the
// spare keys each has lent, the keys and buttons each holds down (with whether the server
// repeated each key before). Other injectors leave a live owner's keys alone, and whichever
// injector finds an owner gone gives back what it left: keys and buttons still down are
// released, their repeat is as it was, its spare keys lose their meanings. It lives on the root
// window as long as the X server does, exactly as the keyboard map does. An owner is known by a
// selection its connection owns, which the X server drops when that connection ends (however
// the process ended, on whatever host it ran). Read and written with the server grabbed by the
// caller; any thread that owns the connection.

#include "platform/input_injection.h"

#include <array>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace platform {

struct KeyboardMap;

// The root window property that holds the record.
inline constexpr char kSpareKeysRecord[] = "_VELMORA_SPARE_KEYS";

// One injector's line.
struct RecordLine {
    // "injector <selection> <pid> <host>"; lines written before owners held a selection say
    // "<host> <pid> <start> <instance>".
    std::string owner;
    // The spare keys it has lent, each with its meaning by level.
    std::map<unsigned char, std::array<KeySymbol, 4>> keys;
    // The keys it holds down, each with whether the server repeated it before it was held.
    std::map<unsigned char, bool> held;
    // The buttons it holds down, by X button number.
    std::set<unsigned> buttons;
    // As read: whether its owner is still connected to the display (or, for an old line, its
    // process still runs on this host).
    bool alive = true;

    bool empty() const { return keys.empty() && held.empty() && buttons.empty(); }
};

// Makes the connection of `window` an owner in the record: it takes a selection of a name of its
// own, which the server gives up when the connection ends. Returns the owner's name.
std::string claimOwner(Display* connection, unsigned long window);

// The record's lines; `self` (the reader's own name) counts as alive.
std::vector<RecordLine> readRecord(Display* connection, unsigned long record, const std::string& self);
void writeRecord(Display* connection, unsigned long record, const std::vector<RecordLine>& lines);
// The keys that `lines` give to live injectors other than `self`: only keys that are empty in
// `map` or mean exactly what the line says they were given; a key of the layout is never theirs.
std::set<unsigned char> othersKeysIn(const std::vector<RecordLine>& lines, const std::string& self,
                                     const KeyboardMap& map);
// What a live injector other than `self` recorded about key `keycode` held down: whether the
// server repeated it before it was first held. None when no other live injector holds it.
std::optional<bool> othersHeldRepeat(const std::vector<RecordLine>& lines, const std::string& self,
                                     unsigned char keycode);
// Who `owner` is, in words for a person: "process 1234 on host example".
std::string ownerInWords(const std::string& owner);
// Releases the keys and buttons that owners gone left down, where the server has them down and
// no live injector holds them, and sets the repeat of the keys they held as it was. The lines
// stay (their spare keys are given back by the caller).
void releaseWhatTheGoneHeld(Display* connection, const std::vector<RecordLine>& lines);

// Whether the server repeats key `keycode` while it is held down, and setting it.
bool keyRepeats(Display* connection, unsigned char keycode);
void setKeyRepeat(Display* connection, unsigned char keycode, bool repeats);

}  // namespace platform
