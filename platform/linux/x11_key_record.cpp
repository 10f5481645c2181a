#include "platform/linux/x11_key_record.h"

#include "platform/linux/x11_input_injector.h"
#include "platform/linux/x11_keyboard_map.h"
#include "platform/regular_file.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/XKBlib.h>
#include <X11/extensions/XTest.h>

#include <cstdio>
#include <cstdlib>
#include <random>
#include <sstream>

#include <unistd.h>

namespace platform {

namespace {

// A line is its owner's four words and then, per lent key, "keycode:plain,shifted,altgr,
// shift-altgr" (symbols in hex), per key held down "h<keycode>:<1 if it repeated before, else
// 0>", per button held down "b<number>". Readers that know only lent keys pass over the rest.

// Far above any real record (19 keys for each of a few injectors): more is not read.
constexpr long kRecordLongs = 16 * 1024;
// Far above any real number of injectors; each line's owner costs a round trip to look up.
constexpr std::size_t kRecordLines = 256;

constexpr char kOwnerWord[] = "injector";
constexpr char kSelectionPrefix[] = "_VELMORA_INJECTOR_";
constexpr std::size_t kSelectionDigits = 32;

// "start" of /proc/<pid>/stat, "" when the process is gone.
std::string processStart(long pid) {
    std::string stat;
    if (readRegularFile("/proc/" + std::to_string(pid) + "/stat", Links::Follow, stat, 4096) != 0) return {};
    const auto name = stat.rfind(')');
    if (name == std::string::npos) return {};
    std::istringstream fields(stat.substr(name + 1));
    std::string field;
    for (int i = 3; i <= 22 && fields >> field; ++i)
        if (i == 22) return field;
    return {};
}

std::string hostName() {
    char name[256] = {};
    if (gethostname(name, sizeof name - 1) != 0) return "unknown";
    return name;
}

// Whether `owner` is still there: its connection still owns its selection; an old line's
// process still runs on this host. An old line of another host cannot show a live owner, so it
// is taken for gone, as one whose host was renamed must be.
bool ownerAlive(Display* connection, const std::string& owner) {
    std::istringstream words(owner);
    std::string first, second, third;
    if (!(words >> first >> second >> third)) return false;
    if (first == kOwnerWord) {
        if (second.size() != sizeof kSelectionPrefix - 1 + kSelectionDigits || second.rfind(kSelectionPrefix, 0) != 0)
            return false;
        const Atom selection = XInternAtom(connection, second.c_str(), True);
        return selection != None && XGetSelectionOwner(connection, selection) != None;
    }
    char* end = nullptr;
    const long pid = std::strtol(second.c_str(), &end, 10);
    if (*end != '\0' || pid <= 0) return false;
    return first == hostName() && processStart(pid) == third;
}

bool isDown(const char keys[32], unsigned char keycode) {
    return (keys[keycode / 8] >> (keycode % 8)) & 1;
}

}  // namespace

std::string claimOwner(Display* connection, unsigned long window) {
    std::random_device random;
    std::string selection = kSelectionPrefix;
    char digits[9];
    for (std::size_t i = 0; i < kSelectionDigits / 8; ++i) {
        std::snprintf(digits, sizeof digits, "%08x", static_cast<unsigned>(random()));
        selection += digits;
    }
    XSetSelectionOwner(connection, XInternAtom(connection, selection.c_str(), False), window, CurrentTime);
    return std::string(kOwnerWord) + " " + selection + " " + std::to_string(getpid()) + " " + hostName();
}

std::string ownerInWords(const std::string& owner) {
    std::istringstream words(owner);
    std::string first, second, third, fourth;
    words >> first >> second >> third >> fourth;
    if (first == kOwnerWord) return "process " + third + " on host " + fourth;
    return "process " + second + " on host " + first;
}

std::vector<RecordLine> readRecord(Display* connection, unsigned long record, const std::string& self) {
    Atom type = None;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    std::vector<RecordLine> lines;
    if (XGetWindowProperty(connection, DefaultRootWindow(connection), record, 0, kRecordLongs, False, XA_STRING,
                           &type, &format, &count, &after, &data) != Success)
        return lines;
    const std::string text = data && format == 8 ? std::string(reinterpret_cast<char*>(data), count) : std::string();
    if (data) XFree(data);
    std::map<std::string, bool> alive;  // by owner, looked up once
    std::istringstream in(text);
    for (std::string line; lines.size() < kRecordLines && std::getline(in, line);) {
        std::istringstream words(line);
        std::string owner[4];
        if (!(words >> owner[0] >> owner[1] >> owner[2] >> owner[3])) continue;
        RecordLine parsed{owner[0] + " " + owner[1] + " " + owner[2] + " " + owner[3], {}, {}, {}, true};
        for (std::string entry; words >> entry;) {
            unsigned code = 0, number = 0, repeated = 0;
            unsigned long levels[4] = {};
            char rest = 0;
            if (std::sscanf(entry.c_str(), "h%u:%u%c", &code, &repeated, &rest) == 2) {
                if (code < 256) parsed.held[static_cast<unsigned char>(code)] = repeated != 0;
            } else if (std::sscanf(entry.c_str(), "b%u%c", &number, &rest) == 1) {
                if (number >= 1 && number <= 255) parsed.buttons.insert(number);
            } else if (std::sscanf(entry.c_str(), "%u:%lx,%lx,%lx,%lx", &code, &levels[0], &levels[1], &levels[2],
                                   &levels[3]) >= 2 &&
                       code < 256) {
                parsed.keys[static_cast<unsigned char>(code)] = {
                    static_cast<KeySymbol>(levels[0]), static_cast<KeySymbol>(levels[1]),
                    static_cast<KeySymbol>(levels[2]), static_cast<KeySymbol>(levels[3])};
            }
        }
        if (parsed.owner != self) {
            const auto known = alive.try_emplace(parsed.owner, false);
            if (known.second) known.first->second = ownerAlive(connection, parsed.owner);
            parsed.alive = known.first->second;
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

std::set<unsigned char> othersKeysIn(const std::vector<RecordLine>& lines, const std::string& self,
                                     const KeyboardMap& map) {
    std::set<unsigned char> keys;
    for (const RecordLine& line : lines) {
        if (line.owner == self || !line.alive) continue;
        for (const auto& [code, meaning] : line.keys)
            if (map.empty(code) || (map.inRange(code) && map.meaning(code) == meaning)) keys.insert(code);
    }
    return keys;
}

std::optional<bool> othersHeldRepeat(const std::vector<RecordLine>& lines, const std::string& self,
                                     unsigned char keycode) {
    for (const RecordLine& line : lines) {
        if (line.owner == self || !line.alive) continue;
        if (const auto held = line.held.find(keycode); held != line.held.end()) return held->second;
    }
    return std::nullopt;
}

void releaseWhatTheGoneHeld(Display* connection, const std::vector<RecordLine>& lines) {
    std::set<unsigned char> liveKeys;
    std::set<unsigned> liveButtons;
    bool anyGone = false;
    for (const RecordLine& line : lines) {
        if (!line.alive) {
            anyGone = anyGone || !line.held.empty() || !line.buttons.empty();
            continue;
        }
        for (const auto& entry : line.held) liveKeys.insert(entry.first);
        liveButtons.insert(line.buttons.begin(), line.buttons.end());
    }
    if (!anyGone) return;
    // Only what the server has down is let go of: a release of a key that is up would reach
    // clients as a stray event. What a live injector holds stays down.
    char keys[32] = {};
    XQueryKeymap(connection, keys);
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned buttons = 0;
    XQueryPointer(connection, DefaultRootWindow(connection), &root, &child, &rootX, &rootY, &winX, &winY, &buttons);
    for (const RecordLine& line : lines) {
        if (line.alive) continue;
        for (unsigned button : line.buttons) {
            // The pointer's state names the first five buttons; others are unknown and left.
            if (button > 5 || liveButtons.contains(button) || !(buttons & (Button1Mask << (button - 1)))) continue;
            XTestFakeButtonEvent(connection, button, False, CurrentTime);
            buttons &= ~(Button1Mask << (button - 1));
        }
        for (const auto& [code, repeated] : line.held) {
            if (liveKeys.contains(code)) continue;
            if (isDown(keys, code)) {
                XTestFakeKeyEvent(connection, code, False, CurrentTime);
                keys[code / 8] = static_cast<char>(keys[code / 8] & ~(1 << (code % 8)));
            }
            setKeyRepeat(connection, code, repeated);
        }
    }
}

void writeRecord(Display* connection, unsigned long record, const std::vector<RecordLine>& lines) {
    std::string text;
    for (const RecordLine& line : lines) {
        if (line.empty()) continue;
        text += line.owner;
        char entry[96];
        for (const auto& [code, meaning] : line.keys) {
            std::snprintf(entry, sizeof entry, " %u:%lx,%lx,%lx,%lx", static_cast<unsigned>(code),
                          static_cast<unsigned long>(meaning[0]), static_cast<unsigned long>(meaning[1]),
                          static_cast<unsigned long>(meaning[2]), static_cast<unsigned long>(meaning[3]));
            text += entry;
        }
        for (const auto& [code, repeated] : line.held)
            text += " h" + std::to_string(code) + ":" + (repeated ? "1" : "0");
        for (unsigned button : line.buttons) text += " b" + std::to_string(button);
        text += "\n";
    }
    if (text.empty()) {
        XDeleteProperty(connection, DefaultRootWindow(connection), record);
    } else {
        XChangeProperty(connection, DefaultRootWindow(connection), record, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    }
}

// The server's per-key repeat is read and set through XKB's controls, which leave the keyboard
// map as it was; the core request would mark the key's repeat as set by hand in the map.
bool keyRepeats(Display* connection, unsigned char keycode) {
    if (XkbDescPtr desc = XkbAllocKeyboard()) {
        const bool read = XkbGetControls(connection, XkbPerKeyRepeatMask, desc) == Success && desc->ctrls;
        const bool repeats = read && ((desc->ctrls->per_key_repeat[keycode / 8] >> (keycode % 8)) & 1);
        XkbFreeKeyboard(desc, 0, True);
        if (read) return repeats;
    }
    XKeyboardState state{};
    XGetKeyboardControl(connection, &state);
    return (state.auto_repeats[keycode / 8] >> (keycode % 8)) & 1;
}

void setKeyRepeat(Display* connection, unsigned char keycode, bool repeats) {
    if (XkbDescPtr desc = XkbAllocKeyboard()) {
        bool set = false;
        if (XkbGetControls(connection, XkbPerKeyRepeatMask, desc) == Success && desc->ctrls) {
            unsigned char& bits = desc->ctrls->per_key_repeat[keycode / 8];
            const auto bit = static_cast<unsigned char>(1u << (keycode % 8));
            bits = static_cast<unsigned char>(repeats ? bits | bit : bits & ~bit);
            set = XkbSetControls(connection, XkbPerKeyRepeatMask, desc);
        }
        XkbFreeKeyboard(desc, 0, True);
        if (set) return;
    }
    XKeyboardControl control{};
    control.key = keycode;
    control.auto_repeat_mode = repeats ? AutoRepeatModeOn : AutoRepeatModeOff;
    XChangeKeyboardControl(connection, KBKey | KBAutoRepeatMode, &control);
}

// This injector's own line.

RecordLine X11InputInjector::ownLine() const {
    RecordLine line{owner_, {}, repeatedBefore_, {buttonsDown_.begin(), buttonsDown_.end()}, true};
    for (const SpareKey& key : spareKeys_)
        if (key.symbols != Meaning{}) line.keys[key.keycode] = written(key.symbols, spareLevels_);
    return line;
}

void X11InputInjector::writeOwnLine(std::vector<RecordLine>& lines, const RecordLine& own) {
    std::erase_if(lines, [&](const RecordLine& line) { return line.owner == own.owner; });
    lines.push_back(own);
    writeRecord(connection_, spareKeysRecord_, lines);
}

void X11InputInjector::recordHeld(const std::vector<unsigned char>& keys) {
    if (keys.empty()) return;
    ServerGrab grab(connection_);
    std::vector<RecordLine> lines = readRecord(connection_, spareKeysRecord_, owner_);
    // Whether a key repeated before it was held is what the first holder found: another that
    // holds it already turned its repeat off.
    for (unsigned char key : keys)
        repeatedBefore_[key] = othersHeldRepeat(lines, owner_, key).value_or(keyRepeats(connection_, key));
    // In the record before the server has it down, so that a death in between leaves nothing
    // held that the record does not name.
    writeOwnLine(lines, ownLine());
    // A key held for a phone repeats only while the phone says so: the server's repeat would go
    // on typing while the phone's release is late or never comes.
    for (unsigned char key : keys) setKeyRepeat(connection_, key, false);
}

void X11InputInjector::recordReleased(const std::vector<unsigned char>& keys) {
    ServerGrab grab(connection_);
    std::vector<RecordLine> lines = readRecord(connection_, spareKeysRecord_, owner_);
    for (unsigned char key : keys) {
        const auto held = repeatedBefore_.find(key);
        if (held == repeatedBefore_.end()) continue;
        // Another holder restores it when it lets go.
        if (!othersHeldRepeat(lines, owner_, key)) setKeyRepeat(connection_, key, held->second);
        repeatedBefore_.erase(held);
    }
    writeOwnLine(lines, ownLine());
}

void X11InputInjector::recordButtons() {
    ServerGrab grab(connection_);
    std::vector<RecordLine> lines = readRecord(connection_, spareKeysRecord_, owner_);
    writeOwnLine(lines, ownLine());
}

}  // namespace platform
