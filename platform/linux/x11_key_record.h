#pragma once
// The root window's record of what input injectors have changed in the X server, and whose: the
// spare keys each has bound. Other injectors leave a live owner's keys alone, and the next
// injector gives back what a killed one left. It lives on the root window as long as the X
// server does, exactly as the keyboard map does. Read and written with the server grabbed by the
// caller; any thread that owns the connection.

#include "platform/input_injection.h"

#include <array>
#include <map>
#include <set>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace platform {

// The root window property that holds the record.
inline constexpr char kSpareKeysRecord[] = "_VELMORA_SPARE_KEYS";

// One injector's line: who it is ("host pid start instance") and the keys it has bound, each
// with its meaning by level.
struct RecordLine {
    std::string owner;
    std::map<unsigned char, std::array<KeySymbol, 4>> keys;
};

// Who an injector of this process is, in the record: unique to each call.
std::string ownerName();
// Whether the injector named `owner` may still be running: on another host, or in this process,
// nothing can tell it is not.
bool ownerAlive(const std::string& owner);

std::vector<RecordLine> readRecord(Display* connection, unsigned long record);
void writeRecord(Display* connection, unsigned long record, const std::vector<RecordLine>& lines);
// The keys that `lines` give to injectors other than `owner` that may still be running.
std::set<unsigned char> othersKeysIn(const std::vector<RecordLine>& lines, const std::string& owner);

}  // namespace platform
