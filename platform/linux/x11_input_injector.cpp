#include "platform/linux/x11_input_injector.h"

#include "platform/linux/x11_displays.h"
#include "platform/linux/x11_errors.h"
#include "platform/log.h"
#include "platform/regular_file.h"
#include "platform/typed_text.h"
#include "platform/unicode.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <X11/XKBlib.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <unistd.h>

namespace platform {

namespace {

const Logger& logger() {
    static const Logger log("input");
    return log;
}

unsigned buttonNumber(PointerButton button) {
    switch (button) {
        case PointerButton::left:
            return 1;
        case PointerButton::middle:
            return 2;
        case PointerButton::right:
            return 3;
    }
    return 1;
}

unsigned wheelButton(WheelDirection direction) {
    switch (direction) {
        case WheelDirection::up:
            return 4;
        case WheelDirection::down:
            return 5;
        case WheelDirection::left:
            return 6;
        case WheelDirection::right:
            return 7;
    }
    return 4;
}

struct ModifierKeys {
    uint8_t bit;
    KeySym left;
    KeySym right;
};

constexpr ModifierKeys kModifierKeys[] = {
    {KeyModifiers::shift, XK_Shift_L, XK_Shift_R},
    {KeyModifiers::control, XK_Control_L, XK_Control_R},
    {KeyModifiers::alt, XK_Alt_L, XK_Alt_R},
    {KeyModifiers::super, XK_Super_L, XK_Super_R},
};

// The root window's record of the spare keys that injectors have bound: one line per injector,
// "host pid start instance" (start: the process's start time, so that a reused pid is told
// apart) and then "keycode:plain,shifted" per key. It lives as long as the X server, exactly as
// the keyboard map does.
constexpr char kSpareKeysRecord[] = "_VELMORA_SPARE_KEYS";
// Far above any real record (19 keys for each of a few injectors): more is not read.
constexpr long kRecordLongs = 16 * 1024;

struct RecordLine {
    std::string owner;
    std::map<unsigned char, std::array<KeySymbol, 4>> keys;
};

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

std::string ownerName() {
    static std::atomic<unsigned long> instances{0};
    return hostName() + " " + std::to_string(getpid()) + " " + processStart(getpid()) + " " +
           std::to_string(++instances);
}

// Whether the injector named `owner` may still be running: on another host, or in this process,
// nothing can tell it is not.
bool ownerAlive(const std::string& owner) {
    std::istringstream words(owner);
    std::string host, start;
    long pid = 0;
    if (!(words >> host >> pid >> start)) return false;
    if (host != hostName()) return true;
    return processStart(pid) == start;
}

std::vector<RecordLine> readRecord(Display* connection, Atom record) {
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
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        std::istringstream words(line);
        std::string host, pid, start, instance;
        if (!(words >> host >> pid >> start >> instance)) continue;
        RecordLine parsed{host + " " + pid + " " + start + " " + instance, {}};
        for (std::string key; words >> key;) {
            unsigned code = 0;
            unsigned long levels[4] = {};
            const int fields =
                std::sscanf(key.c_str(), "%u:%lx,%lx,%lx,%lx", &code, &levels[0], &levels[1], &levels[2], &levels[3]);
            if (fields >= 2 && code < 256)
                parsed.keys[static_cast<unsigned char>(code)] = {
                    static_cast<KeySymbol>(levels[0]), static_cast<KeySymbol>(levels[1]),
                    static_cast<KeySymbol>(levels[2]), static_cast<KeySymbol>(levels[3])};
        }
        lines.push_back(std::move(parsed));
    }
    return lines;
}

// The keys that `lines` give to injectors other than `owner` that may still be running.
std::set<unsigned char> othersKeysIn(const std::vector<RecordLine>& lines, const std::string& owner) {
    std::set<unsigned char> keys;
    for (const RecordLine& line : lines)
        if (line.owner != owner && ownerAlive(line.owner))
            for (const auto& entry : line.keys) keys.insert(entry.first);
    return keys;
}

void writeRecord(Display* connection, Atom record, const std::vector<RecordLine>& lines) {
    std::string text;
    for (const RecordLine& line : lines) {
        if (line.keys.empty()) continue;
        text += line.owner;
        char key[96];
        for (const auto& [code, meaning] : line.keys) {
            std::snprintf(key, sizeof key, " %u:%lx,%lx,%lx,%lx", static_cast<unsigned>(code),
                          static_cast<unsigned long>(meaning[0]), static_cast<unsigned long>(meaning[1]),
                          static_cast<unsigned long>(meaning[2]), static_cast<unsigned long>(meaning[3]));
            text += key;
        }
        text += "\n";
    }
    if (text.empty()) {
        XDeleteProperty(connection, DefaultRootWindow(connection), record);
    } else {
        XChangeProperty(connection, DefaultRootWindow(connection), record, XA_STRING, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
    }
}

// The server's keyboard map, the parts a spare key's meaning touches.
struct KeyboardMap {
    explicit KeyboardMap(Display* connection)
        : desc(XkbGetMap(connection,
                         XkbKeySymsMask | XkbKeyActionsMask | XkbKeyBehaviorsMask | XkbExplicitComponentsMask,
                         XkbUseCoreKbd)) {}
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
std::array<KeySymbol, 4> written(const std::array<KeySymbol, 4>& meaning, unsigned levels) {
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

}  // namespace

void X11InputInjector::readEvents() {
    while (XEventsQueued(connection_, QueuedAfterReading) > 0) {
        XEvent event;
        XNextEvent(connection_, &event);
        if (event.type == MappingNotify) {
            XRefreshKeyboardMapping(&event.xmapping);
            // Whoever changed the keys (we, another injector, a new layout), the spare keys and
            // the layout's keys are read again before the next spare key is used.
            if (event.xmapping.request == MappingKeyboard) spareKeysFound_ = false;
        } else if (xkbEventBase_ >= 0 && event.type == xkbEventBase_) {
            const int kind = reinterpret_cast<const XkbEvent&>(event).any.xkb_type;
            if (kind == XkbMapNotify || kind == XkbNewKeyboardNotify) spareKeysFound_ = false;
        } else if (event.type == PropertyNotify && event.xproperty.window == pacer_ &&
                   event.xproperty.atom == frameExtents_) {
            // The window manager has read our last change of the keyboard map.
            windowManagerAnswers_ = true;
            windowManagerAsked_.reset();
        } else if (event.type == ClientMessage && event.xclient.message_type == wmProtocols_ &&
                   static_cast<unsigned long>(event.xclient.data.l[0]) == wmPing_) {
            // A window's answer to our ping: it has read every event posted before the ping.
            if (pingWaiting_ && event.xclient.data.l[1] == pingWaiting_->number) {
                readUpTo_ = pingWaiting_->sentAt;
                forgetPing();
            }
        } else if (randrEventBase_ >= 0 && (event.type == randrEventBase_ + RRScreenChangeNotify ||
                                            event.type == randrEventBase_ + RRNotify)) {
            XRRUpdateConfiguration(&event);
            displays_.reset();
        }
    }
}

void X11InputInjector::askWindowManager() {
    if (!pacer_ || windowManagerAnswers_ == false) return;
    // A request the window manager answers once it has read what came before it: our change
    // of the keyboard map.
    XEvent ask{};
    ask.xclient.type = ClientMessage;
    ask.xclient.window = pacer_;
    ask.xclient.message_type = requestFrameExtents_;
    ask.xclient.format = 32;
    XSendEvent(connection_, DefaultRootWindow(connection_), False, SubstructureRedirectMask | SubstructureNotifyMask,
               &ask);
    XFlush(connection_);
    windowManagerAsked_ = Clock::now();
}

std::optional<X11InputInjector::Clock::time_point> X11InputInjector::keymapChangeWait(Clock::time_point now) {
    if (windowManagerAsked_) {
        // Until the window manager has read the last change; one that never answered is taken
        // for none (or one that does not answer such requests), and asked no more.
        const auto ceiling = windowManagerAnswers_ == true ? kWindowManagerCeiling : kWindowManagerProbe;
        if (now - *windowManagerAsked_ < ceiling) return now + std::chrono::milliseconds(1);
        if (windowManagerAnswers_ != true) windowManagerAnswers_ = false;
        windowManagerAsked_.reset();
    }
    if (now < lastKeymapChange_ + kKeymapChangeGap) return lastKeymapChange_ + kKeymapChangeGap;
    return std::nullopt;
}

void X11InputInjector::forgetPing() {
    if (!pingWaiting_) return;
    pingWaiting_.reset();
    // Every top-level window's moves would otherwise queue up for us while nobody reads them.
    XSelectInput(connection_, DefaultRootWindow(connection_), NoEventMask);
}

bool X11InputInjector::forgetUnansweredPing(Clock::time_point now) {
    if (!pingWaiting_ || now - pingWaiting_->sentAt <= kUnansweredPing) return false;
    forgetPing();
    return true;
}

X11InputInjector::X11InputInjector(std::string displayName)
    : displayName_(std::move(displayName)), owner_(ownerName()) {}

X11InputInjector::~X11InputInjector() {
    {
        std::lock_guard lock(mutex_);
        stopping_ = true;
    }
    idleWake_.notify_all();
    if (idleThread_.joinable()) idleThread_.join();
    std::lock_guard lock(mutex_);
    if (!connection_ || errors_->lost()) {
        disconnect();
        return;
    }
    for (unsigned button : buttonsDown_) XTestFakeButtonEvent(connection_, button, False, CurrentTime);
    for (unsigned char key : keysDown_) XTestFakeKeyEvent(connection_, key, False, CurrentTime);
    keysDown_.clear();
    std::map<std::size_t, Meaning> none;
    for (std::size_t i = 0; i < spareKeys_.size(); ++i)
        if (spareKeys_[i].symbols != Meaning{}) none[i] = {};
    if (!none.empty()) bindSpareKeys(none);
    XSync(connection_, False);
    disconnect();
}

void X11InputInjector::fail(const std::string& sentence) {
    if (!failing_) logger().error("input injection failed: " + sentence);
    failing_ = true;
}

bool X11InputInjector::connect() {
    if (connection_ && errors_->lost()) {
        fail("The connection to the X display \"" + x11DisplayName(displayName_) + "\" broke.");
        disconnect();
    }
    if (connection_) return true;
    Display* connection = openX11Display(displayName_);
    if (!connection) {
        fail("Cannot open the X display \"" + x11DisplayName(displayName_) + "\".");
        return false;
    }
    int eventBase = 0, errorBase = 0, major = 0, minor = 0;
    if (!XTestQueryExtension(connection, &eventBase, &errorBase, &major, &minor)) {
        XCloseDisplay(connection);
        fail("The X display \"" + x11DisplayName(displayName_) + "\" has no XTest extension.");
        return false;
    }
    connection_ = connection;
    errors_ = std::make_unique<X11ErrorWatch>(connection_);
    // Our synthetic events must reach the server even while another client grabs it.
    XTestGrabControl(connection_, True);
    // The monitors are read once and again only after RandR says they changed: asking at every
    // pointer move costs a round trip or three, which a busy desktop makes slow.
    int randrErrorBase = 0;
    if (XRRQueryExtension(connection_, &randrEventBase_, &randrErrorBase)) {
        XRRSelectInput(connection_, DefaultRootWindow(connection_),
                       RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
    } else {
        randrEventBase_ = -1;
    }
    // A new layout (setxkbmap, a keyboard plugged in) reaches us as XKB's notices.
    int xkbOpcode = 0, xkbErrorBase = 0, xkbMajor = XkbMajorVersion, xkbMinor = XkbMinorVersion;
    if (XkbQueryExtension(connection_, &xkbOpcode, &xkbEventBase_, &xkbErrorBase, &xkbMajor, &xkbMinor)) {
        const unsigned notices = XkbNewKeyboardNotifyMask | XkbMapNotifyMask;
        XkbSelectEvents(connection_, XkbUseCoreKbd, notices, notices);
    } else {
        xkbEventBase_ = -1;
    }
    // Windows answer pings to the root window; its events are taken only while one is awaited.
    wmProtocols_ = XInternAtom(connection_, "WM_PROTOCOLS", False);
    wmPing_ = XInternAtom(connection_, "_NET_WM_PING", False);
    spareKeysRecord_ = XInternAtom(connection_, kSpareKeysRecord, False);
    // A window of ours, never shown, that the window manager answers about.
    requestFrameExtents_ = XInternAtom(connection_, "_NET_REQUEST_FRAME_EXTENTS", False);
    frameExtents_ = XInternAtom(connection_, "_NET_FRAME_EXTENTS", False);
    pacer_ = XCreateSimpleWindow(connection_, DefaultRootWindow(connection_), -10, -10, 1, 1, 0, 0, 0);
    XSelectInput(connection_, pacer_, PropertyChangeMask);
    windowManagerAnswers_.reset();
    windowManagerAsked_.reset();
    pingWaiting_.reset();
    readUpTo_ = {};
    displays_.reset();
    keysDown_.clear();
    buttonsDown_.clear();
    spareKeys_.clear();
    othersKeys_.clear();
    spareKeysFound_ = false;
    layoutStrokes_.clear();
    giveBackLeftovers();
    return true;
}

void X11InputInjector::disconnect() {
    if (!connection_) return;
    errors_.reset();
    XCloseDisplay(connection_);
    connection_ = nullptr;
}

bool X11InputInjector::finish(const char* what) {
    // A round trip, not just a flush: once it returns the server has performed the events, so
    // any client asking afterwards (for the pointer's position, say) sees their effect, and the
    // errors they caused have arrived to be counted here rather than against a later call.
    XSync(connection_, False);
    if (errors_->lost()) {
        fail("The connection to the X display \"" + x11DisplayName(displayName_) + "\" broke.");
        disconnect();
        return false;
    }
    if (errors_->takeErrors() > 0) {
        logger().error(std::string("the X display refused to ") + what);
        return false;
    }
    if (failing_) logger().info("input injection works again");
    failing_ = false;
    return true;
}

bool X11InputInjector::ready() {
    std::lock_guard lock(mutex_);
    return connect();
}

std::vector<DisplayInfo> X11InputInjector::displays() {
    std::lock_guard lock(mutex_);
    if (!connect()) return {};
    readEvents();
    if (displays_) return *displays_;
    auto result = listX11Displays(connection_);
    if (errors_->lost()) {
        fail("The connection to the X display \"" + x11DisplayName(displayName_) + "\" broke.");
        disconnect();
        return {};
    }
    displays_ = result;
    return result;
}

std::optional<PointerPosition> X11InputInjector::pointerPosition() {
    std::lock_guard lock(mutex_);
    if (!connect()) return std::nullopt;
    return pointerPositionLocked();
}

std::optional<PointerPosition> X11InputInjector::pointerPositionLocked() {
    Window root = 0, child = 0;
    int rootX = 0, rootY = 0, winX = 0, winY = 0;
    unsigned mask = 0;
    if (!XQueryPointer(connection_, DefaultRootWindow(connection_), &root, &child, &rootX, &rootY, &winX,
                       &winY, &mask) ||
        errors_->lost())
        return std::nullopt;
    return PointerPosition{static_cast<double>(rootX), static_cast<double>(rootY)};
}

void X11InputInjector::warp(PointerPosition to) {
    XTestFakeMotionEvent(connection_, -1, static_cast<int>(std::lround(to.x)),
                         static_cast<int>(std::lround(to.y)), CurrentTime);
}

std::vector<unsigned char> X11InputInjector::pressModifiers(KeyModifiers modifiers, unsigned char except) {
    std::vector<unsigned char> pressed;
    for (const auto& m : kModifierKeys) {
        if (!modifiers.has(m.bit)) continue;
        // Only the layout's modifier keys act as modifiers.
        unsigned char left = XKeysymToKeycode(connection_, m.left), right = XKeysymToKeycode(connection_, m.right);
        if ((left && keysDown_.contains(left)) || (right && keysDown_.contains(right))) continue;
        // A modifier key pressed or released with its own modifier is the key itself.
        if ((left && left == except) || (right && right == except)) continue;
        unsigned char key = left ? left : right;
        if (!key) continue;
        XTestFakeKeyEvent(connection_, key, True, CurrentTime);
        pressed.push_back(key);
    }
    return pressed;
}

void X11InputInjector::releaseKeys(const std::vector<unsigned char>& keycodes) {
    for (auto it = keycodes.rbegin(); it != keycodes.rend(); ++it)
        XTestFakeKeyEvent(connection_, *it, False, CurrentTime);
}

bool X11InputInjector::movePointer(PointerPosition to, KeyModifiers modifiers) {
    std::lock_guard lock(mutex_);
    if (!connect()) return false;
    auto pressed = pressModifiers(modifiers);
    warp(to);
    releaseKeys(pressed);
    return finish("move the pointer");
}

bool X11InputInjector::pressButton(PointerButton button, bool down, PointerPosition at,
                                   KeyModifiers modifiers) {
    std::lock_guard lock(mutex_);
    if (!connect()) return false;
    auto pressed = pressModifiers(modifiers);
    // Only a pointer that is elsewhere is moved: a move to where it is would still reach
    // clients as motion.
    if (pointerPositionLocked() !=
        std::optional<PointerPosition>(PointerPosition{std::round(at.x), std::round(at.y)}))
        warp(at);
    const unsigned number = buttonNumber(button);
    XTestFakeButtonEvent(connection_, number, down ? True : False, CurrentTime);
    if (down)
        buttonsDown_.insert(number);
    else
        buttonsDown_.erase(number);
    releaseKeys(pressed);
    return finish("press a mouse button");
}

bool X11InputInjector::turnWheel(WheelDirection direction, int clicks, KeyModifiers modifiers) {
    std::lock_guard lock(mutex_);
    if (!connect()) return false;
    auto pressed = pressModifiers(modifiers);
    const unsigned number = wheelButton(direction);
    for (int i = 0; i < clicks; ++i) {
        XTestFakeButtonEvent(connection_, number, True, CurrentTime);
        XTestFakeButtonEvent(connection_, number, False, CurrentTime);
    }
    releaseKeys(pressed);
    return finish("turn a wheel");
}

void X11InputInjector::findSpareKeys() {
    if (spareKeysFound_) return;
    spareKeysFound_ = true;
    layoutStrokes_.clear();
    const KeyboardMap map(connection_);
    if (!map.desc) return;
    // The levels are chosen afresh only while no key is lent with the old number.
    if (std::all_of(spareKeys_.begin(), spareKeys_.end(), [](const SpareKey& key) { return key.symbols == Meaning{}; })) {
        spareLevels_ = 2;
        spareKeyType_ = XkbTwoLevelIndex;
        if (XKeysymToKeycode(connection_, XK_ISO_Level3_Shift)) {
            if (XkbDescPtr types = XkbGetMap(connection_, XkbKeyTypesMask, XkbUseCoreKbd)) {
                const Atom fourLevels = XInternAtom(connection_, "FOUR_LEVEL", False);
                if (XkbGetNames(connection_, XkbKeyTypeNamesMask, types) == Success) {
                    for (int i = 0; i < types->map->num_types; ++i) {
                        if (types->map->types[i].name == fourLevels && types->map->types[i].num_levels == 4) {
                            spareLevels_ = 4;
                            spareKeyType_ = i;
                        }
                    }
                }
                XkbFreeKeyboard(types, 0, True);
            }
        }
    }
    // Keys other live injectors have bound are theirs, even while they have no symbols.
    othersKeys_ = othersKeysIn(readRecord(connection_, spareKeysRecord_), owner_);
    std::vector<SpareKey> found;
    for (int code = map.desc->min_key_code; code <= map.desc->max_key_code; ++code) {
        const auto keycode = static_cast<unsigned char>(code);
        const auto known = std::find_if(spareKeys_.begin(), spareKeys_.end(),
                                        [keycode](const SpareKey& key) { return key.keycode == keycode; });
        if (known != spareKeys_.end() && known->symbols != Meaning{}) {
            // Still ours while it means what we gave it; else another layout took it over.
            if (map.meaning(code) == written(known->symbols, spareLevels_)) {
                found.push_back(*known);
                continue;
            }
            known->symbols = {};
        }
        if (!map.empty(code) || othersKeys_.contains(keycode)) continue;
        SpareKey key;
        // A key that was ours keeps its last use: a late reader may still look it up.
        if (known != spareKeys_.end()) key = *known;
        key.keycode = keycode;
        const XkbSymMapRec& shape = map.desc->map->key_sym_map[code];
        std::copy(shape.kt_index, shape.kt_index + 4, key.emptyTypes.begin());
        key.emptyGroupInfo = shape.group_info;
        key.emptyWidth = shape.width;
        found.push_back(key);
    }
    spareKeys_ = std::move(found);
}

void X11InputInjector::giveBackLeftovers() {
    if (!spareKeysRecord_ || xkbEventBase_ < 0) return;
    ServerGrab grab(connection_);
    std::vector<RecordLine> lines = readRecord(connection_, spareKeysRecord_);
    KeyboardMap map(connection_);
    if (!map.desc) return;
    // Keys an injector of a process that is gone left bound, as long as they still mean what it
    // gave them, are given back as the empty keys around them are described.
    const XkbSymMapRec* emptyShape = nullptr;
    for (int code = map.desc->min_key_code; code <= map.desc->max_key_code && !emptyShape; ++code)
        if (map.empty(code)) emptyShape = &map.desc->map->key_sym_map[code];
    std::array<unsigned char, 4> types{};
    unsigned char groupInfo = 0, width = 1;
    if (emptyShape) {
        std::copy(emptyShape->kt_index, emptyShape->kt_index + 4, types.begin());
        groupInfo = emptyShape->group_info;
        width = emptyShape->width;
    }
    int first = 256, last = -1, given = 0;
    bool recordChanged = false;
    std::erase_if(lines, [&](const RecordLine& line) {
        if (line.owner == owner_ || ownerAlive(line.owner)) return false;
        for (const auto& [code, meaning] : line.keys) {
            if (!map.inRange(code) || map.empty(code) || map.meaning(code) != meaning) continue;
            map.setMeaning(code, {}, 0, 0, types, groupInfo, width);
            first = std::min(first, static_cast<int>(code));
            last = std::max(last, static_cast<int>(code));
            ++given;
        }
        recordChanged = true;
        return true;
    });
    if (last >= first) {
        map.write(connection_, first, last);
        logger().info("gave back " + std::to_string(given) + " spare keys that a stopped injector had left bound");
    }
    if (recordChanged) writeRecord(connection_, spareKeysRecord_, lines);
}

bool X11InputInjector::isSpare(unsigned char keycode) const {
    return std::any_of(spareKeys_.begin(), spareKeys_.end(),
                       [keycode](const SpareKey& key) { return key.keycode == keycode; });
}

std::optional<X11InputInjector::Stroke> X11InputInjector::layoutStroke(KeySymbol symbol, int group) {
    auto [strokes, fresh] = layoutStrokes_.try_emplace(group);
    if (fresh) {
        // Plain keys before Shifted ones before AltGr ones, as a person would type them.
        const bool haveLevel3 = XKeysymToKeycode(connection_, XK_ISO_Level3_Shift) != 0;
        int low = 0, high = 0;
        XDisplayKeycodes(connection_, &low, &high);
        for (unsigned level = 0; level < (haveLevel3 ? 4u : 2u); ++level) {
            for (int code = low; code <= high; ++code) {
                const auto keycode = static_cast<unsigned char>(code);
                if (isSpare(keycode) || othersKeys_.contains(keycode)) continue;
                const KeySym found = XkbKeycodeToKeysym(connection_, keycode, group, static_cast<int>(level));
                if (found != NoSymbol) strokes->second.try_emplace(static_cast<KeySymbol>(found), Stroke{keycode, level});
            }
        }
    }
    const auto found = strokes->second.find(symbol);
    if (found == strokes->second.end()) return std::nullopt;
    return found->second;
}

unsigned long X11InputInjector::pingableFocus() {
    Window focus = 0;
    int revert = 0;
    XGetInputFocus(connection_, &focus, &revert);
    const Window root = DefaultRootWindow(connection_);
    // The focus may be on a window inside the top-level one that takes the pings.
    for (int depth = 0; depth < 8 && focus != None && focus != PointerRoot && focus != root; ++depth) {
        Atom* protocols = nullptr;
        int count = 0;
        if (XGetWMProtocols(connection_, focus, &protocols, &count)) {
            const bool pings = std::find(protocols, protocols + count, wmPing_) != protocols + count;
            XFree(protocols);
            if (pings) return focus;
        }
        Window parent = 0, top = 0;
        Window* children = nullptr;
        unsigned int childCount = 0;
        if (!XQueryTree(connection_, focus, &top, &parent, &children, &childCount)) break;
        if (children) XFree(children);
        focus = parent;
    }
    return 0;
}

bool X11InputInjector::hasRested(const SpareKey& key, Clock::time_point now,
                                 std::optional<Clock::time_point>& restUntil) {
    if (key.lastUse == Clock::time_point{} || key.lastUse < readUpTo_) return true;
    // A window that does not answer (hung, or busy for long) gets the rest instead; the next
    // batch asks again.
    if (forgetUnansweredPing(now)) restOnly_ = true;
    if (!pingWaiting_ && !restOnly_) {
        if (const Window window = pingableFocus()) {
            // Our events so far reach the window before the ping; its answer says it read them.
            // The answer comes to the root window, whose events we take until then.
            XSelectInput(connection_, DefaultRootWindow(connection_), SubstructureNotifyMask);
            XEvent ping{};
            ping.xclient.type = ClientMessage;
            ping.xclient.window = window;
            ping.xclient.message_type = wmProtocols_;
            ping.xclient.format = 32;
            ping.xclient.data.l[0] = static_cast<long>(wmPing_);
            ping.xclient.data.l[1] = ++pingNumber_;
            ping.xclient.data.l[2] = static_cast<long>(window);
            XSendEvent(connection_, window, False, NoEventMask, &ping);
            XFlush(connection_);
            pingWaiting_ = PendingPing{now, pingNumber_};
        }
    }
    if (pingWaiting_) {
        restUntil = now + std::chrono::milliseconds(1);  // look for the answer again soon
        return false;
    }
    if (key.lastUse + kSpareKeyRest <= now) return true;
    restUntil = key.lastUse + kSpareKeyRest;
    return false;
}

std::optional<std::size_t> X11InputInjector::restedSpareKey(const std::set<std::size_t>& taken,
                                                            std::optional<Clock::time_point>& restUntil) {
    std::optional<std::size_t> oldest;
    for (std::size_t i = 0; i < spareKeys_.size(); ++i) {
        if (taken.contains(i) || keysDown_.contains(spareKeys_[i].keycode)) continue;
        if (!oldest || spareKeys_[i].lastUse < spareKeys_[*oldest].lastUse) oldest = i;
    }
    // The key used least recently rests first: when it has not, none has.
    if (!oldest || !hasRested(spareKeys_[*oldest], Clock::now(), restUntil)) return std::nullopt;
    return oldest;
}

X11InputInjector::Binding X11InputInjector::bindSpareKeys(const std::map<std::size_t, Meaning>& meanings) {
    std::map<std::size_t, Meaning> changes;
    {
        // Read, checked and written with the server grabbed: no other client changes the map or
        // the record in between, and the keys between ours go back exactly as they were.
        ServerGrab grab(connection_);
        KeyboardMap map(connection_);
        if (!map.desc) return Binding::refused;
        std::vector<RecordLine> lines = readRecord(connection_, spareKeysRecord_);
        const std::set<unsigned char> others = othersKeysIn(lines, owner_);
        int first = 256, last = -1;
        for (const auto& [index, meaning] : meanings) {
            SpareKey& key = spareKeys_[index];
            if (others.contains(key.keycode) || map.meaning(key.keycode) != written(key.symbols, spareLevels_)) {
                // Someone else changed the key since we looked.
                spareKeysFound_ = false;
                if (meaning == Meaning{}) {
                    key.symbols = {};
                    continue;
                }
                return Binding::taken;
            }
            map.setMeaning(key.keycode, written(meaning, spareLevels_), spareLevels_, spareKeyType_, key.emptyTypes,
                          key.emptyGroupInfo, key.emptyWidth);
            first = std::min(first, static_cast<int>(key.keycode));
            last = std::max(last, static_cast<int>(key.keycode));
            changes[index] = meaning;
        }
        if (changes.empty()) return Binding::bound;
        if (!map.write(connection_, first, last)) return Binding::refused;
        // The record says which keys are ours now.
        std::erase_if(lines, [&](const RecordLine& line) { return line.owner == owner_; });
        RecordLine ours{owner_, {}};
        for (std::size_t i = 0; i < spareKeys_.size(); ++i) {
            const auto change = changes.find(i);
            const Meaning meaning = change != changes.end() ? change->second : spareKeys_[i].symbols;
            if (meaning != Meaning{}) ours.keys[spareKeys_[i].keycode] = written(meaning, spareLevels_);
        }
        lines.push_back(std::move(ours));
        writeRecord(connection_, spareKeysRecord_, lines);
    }
    XSync(connection_, False);
    if (errors_->takeErrors() != 0) {
        spareKeysFound_ = false;
        return Binding::refused;
    }
    for (const auto& [index, meaning] : changes) spareKeys_[index].symbols = meaning;
    lastKeymapChange_ = Clock::now();
    askWindowManager();
    if (!idleThread_.joinable() && !stopping_) idleThread_ = std::thread([this] { idleLoop(); });
    return Binding::bound;
}

X11InputInjector::Stroke X11InputInjector::strokeFor(KeySymbol symbol, std::optional<Clock::time_point>& restUntil) {
    restOnly_ = false;
    readEvents();
    findSpareKeys();
    XkbStateRec state{};
    XkbGetState(connection_, XkbUseCoreKbd, &state);
    if (const auto stroke = layoutStroke(symbol, state.group)) return *stroke;
    for (SpareKey& key : spareKeys_) {
        for (unsigned level = 0; level < spareLevels_; ++level) {
            if (key.symbols[level] != symbol) continue;
            key.lastUse = Clock::now();
            touchSpareKeys();
            return {key.keycode, level};
        }
    }
    const auto spare = restedSpareKey({}, restUntil);
    if (!spare) return {};
    const Clock::time_point now = Clock::now();
    if (const auto wait = keymapChangeWait(now)) {
        restUntil = wait;
        return {};
    }
    switch (bindSpareKeys({{*spare, Meaning{symbol}}})) {
        case Binding::bound:
            break;
        case Binding::taken:
            restUntil = now;  // look again
            return {};
        case Binding::refused:
            return {};
    }
    SpareKey& key = spareKeys_[*spare];
    key.lastUse = Clock::now();
    touchSpareKeys();
    return {key.keycode, 0};
}

void X11InputInjector::typeStroke(Stroke stroke) {
    std::vector<unsigned char> levelKeys;
    if (stroke.level & 1) levelKeys.push_back(XKeysymToKeycode(connection_, XK_Shift_L));
    if (stroke.level & 2) levelKeys.push_back(XKeysymToKeycode(connection_, XK_ISO_Level3_Shift));
    for (unsigned char key : levelKeys) XTestFakeKeyEvent(connection_, key, True, CurrentTime);
    XTestFakeKeyEvent(connection_, stroke.keycode, True, CurrentTime);
    XTestFakeKeyEvent(connection_, stroke.keycode, False, CurrentTime);
    releaseKeys(levelKeys);
}

namespace {

KeySymbol symbolFor(char32_t character) {
    if (character == '\n') return XK_Return;
    if (character == '\t') return XK_Tab;
    if (character < 0x100) return character;  // Latin-1 symbols are their code points
    return 0x01000000 | character;            // the Unicode symbol range
}

}  // namespace

X11InputInjector::Progress X11InputInjector::typeCharacters(const std::vector<char32_t>& characters,
                                                            std::size_t from, std::size_t to,
                                                            const Cancellation& cancel) {
    Progress progress;
    progress.typedUpTo = from;
    while (progress.typedUpTo < to && !cancel.cancelled()) {
        restOnly_ = false;
        readEvents();
        findSpareKeys();
        XkbStateRec state{};
        XkbGetState(connection_, XkbUseCoreKbd, &state);
        // A batch: the characters from here on whose missing symbols the rested spare keys can
        // take, given their new meanings in one change of the map and then typed.
        std::vector<Stroke> strokes;
        std::set<std::size_t> used;               // spare keys whose meaning the batch types
        std::map<std::size_t, Meaning> changed;   // spare keys given a new meaning for the batch
        std::size_t end = progress.typedUpTo;
        for (; end < to; ++end) {
            const KeySymbol symbol = symbolFor(characters[end]);
            if (const auto stroke = layoutStroke(symbol, state.group)) {
                strokes.push_back(*stroke);
                continue;
            }
            std::optional<Stroke> stroke;
            for (std::size_t i = 0; i < spareKeys_.size() && !stroke; ++i) {
                const auto change = changed.find(i);
                const Meaning& meaning = change != changed.end() ? change->second : spareKeys_[i].symbols;
                for (unsigned level = 0; level < spareLevels_ && !stroke; ++level) {
                    if (meaning[level] == symbol) {
                        stroke = Stroke{spareKeys_[i].keycode, level};
                        used.insert(i);
                    }
                }
            }
            // A free level of a key given a new meaning in this batch, else a rested key.
            for (auto& [i, meaning] : changed) {
                for (unsigned level = 1; level < spareLevels_ && !stroke; ++level) {
                    if (meaning[level] != 0) continue;
                    meaning[level] = symbol;
                    stroke = Stroke{spareKeys_[i].keycode, level};
                }
            }
            if (!stroke) {
                std::set<std::size_t> taken = used;
                for (const auto& entry : changed) taken.insert(entry.first);
                const auto spare = restedSpareKey(taken, progress.restUntil);
                if (!spare) break;
                // One change of the map per batch, and the changes spaced out.
                if (changed.empty()) {
                    if (const auto wait = keymapChangeWait(Clock::now())) {
                        progress.restUntil = wait;
                        break;
                    }
                }
                changed[*spare] = {symbol};
                used.insert(*spare);
                stroke = Stroke{spareKeys_[*spare].keycode, 0};
            }
            strokes.push_back(*stroke);
        }
        if (end == progress.typedUpTo) {
            if (progress.restUntil) return progress;
            // Other injectors hold the spare keys for now: wait for them to give them back
            // (read the record and the map again each time), rather than lose the character.
            if (!othersKeys_.empty()) {
                const Clock::time_point now = Clock::now();
                if (!waitingForOthersSince_) waitingForOthersSince_ = now;
                if (now - *waitingForOthersSince_ < kOthersKeysWait) {
                    spareKeysFound_ = false;
                    progress.restUntil = now + std::chrono::milliseconds(50);
                    return progress;
                }
            }
            // No spare key at all (or all held down): the character is left out.
            progress.missedAny = true;
            ++progress.typedUpTo;
            continue;
        }
        if (!changed.empty()) {
            const Binding binding = bindSpareKeys(changed);
            if (binding == Binding::taken) {
                // Another client changed a key we meant to use: look again and plan anew.
                progress.restUntil.reset();
                continue;
            }
            if (binding == Binding::refused) {
                progress.missedAny = true;
                progress.typedUpTo = end;
                continue;
            }
        }
        for (std::size_t i = 0; i < strokes.size(); ++i) {
            // A long text takes a while: a stop ends it between two characters.
            if (cancel.cancelled()) {
                end = progress.typedUpTo + i;
                break;
            }
            typeStroke(strokes[i]);
        }
        const Clock::time_point now = Clock::now();
        for (std::size_t i : used) spareKeys_[i].lastUse = now;
        if (!used.empty()) {
            touchSpareKeys();
            waitingForOthersSince_.reset();
        }
        progress.typedUpTo = end;
        // Keys that must rest first: the rest of the text waits without the lock.
        if (progress.restUntil) return progress;
    }
    return progress;
}

void X11InputInjector::touchSpareKeys() {
    lastSpareTyping_ = Clock::now();
    idleWake_.notify_all();
}

bool X11InputInjector::giveBackRested(std::optional<Clock::time_point>& restUntil) {
    const Clock::time_point now = Clock::now();
    std::map<std::size_t, Meaning> none;
    std::optional<std::size_t> latest;
    for (std::size_t i = 0; i < spareKeys_.size(); ++i) {
        const SpareKey& key = spareKeys_[i];
        if (key.symbols == Meaning{} || keysDown_.contains(key.keycode)) continue;
        none[i] = {};
        if (!latest || key.lastUse > spareKeys_[*latest].lastUse) latest = i;
    }
    if (none.empty()) return true;
    // A give-back is a change of meaning too: a late reader must not find no symbol. Once the
    // key used last has rested, all have.
    restOnly_ = false;
    if (!hasRested(spareKeys_[*latest], now, restUntil)) return false;
    if (const auto wait = keymapChangeWait(now)) {
        restUntil = wait;
        return false;
    }
    if (bindSpareKeys(none) != Binding::bound) {
        restUntil = now + kKeymapChangeGap;
        return false;
    }
    return true;
}

void X11InputInjector::giveBackSpareKeys() {
    const Clock::time_point deadline = Clock::now() + kGiveBackCeiling;
    for (;;) {
        std::optional<Clock::time_point> restUntil;
        {
            std::lock_guard lock(mutex_);
            if (!connection_ || errors_->lost()) return;
            readEvents();
            findSpareKeys();
            const bool done = giveBackRested(restUntil);
            if (!finish("give the spare keys back") || done) return;
        }
        const Clock::time_point now = Clock::now();
        if (now >= deadline) {
            logger().error("some spare keys could not be given back: the window that got them did not read them");
            return;
        }
        std::this_thread::sleep_until(std::min(restUntil.value_or(now + std::chrono::milliseconds(5)), deadline));
    }
}

void X11InputInjector::idleLoop() {
    std::unique_lock lock(mutex_);
    while (!stopping_) {
        // Keys held down keep their meaning until released.
        const bool bound = connection_ && std::any_of(spareKeys_.begin(), spareKeys_.end(), [&](const SpareKey& key) {
                               return key.symbols != Meaning{} && !keysDown_.contains(key.keycode);
                           });
        if (!bound && !pingWaiting_) {
            idleWake_.wait(lock);
            continue;
        }
        const Clock::time_point now = Clock::now();
        forgetUnansweredPing(now);
        const Clock::time_point due = lastSpareTyping_ + kIdleGiveBack;
        if (now < due) {
            idleWake_.wait_until(lock, pingWaiting_ ? std::min(due, pingWaiting_->sentAt + kUnansweredPing) : due);
            continue;
        }
        if (connection_ && errors_->lost()) {
            idleWake_.wait(lock);
            continue;
        }
        std::optional<Clock::time_point> restUntil;
        readEvents();
        findSpareKeys();
        bool done = bound ? giveBackRested(restUntil) : true;
        forgetUnansweredPing(Clock::now());
        done = finish("give the spare keys back") && done;
        if (!connection_) continue;
        if (done && !pingWaiting_) continue;
        idleWake_.wait_until(lock, restUntil.value_or(Clock::now() + std::chrono::milliseconds(10)));
    }
}

std::vector<unsigned char> X11InputInjector::heldModifierKeys() {
    std::vector<unsigned char> held;
    for (const auto& m : kModifierKeys) {
        for (KeySym sym : {m.left, m.right}) {
            KeyCode code = XKeysymToKeycode(connection_, sym);
            if (code && keysDown_.contains(code)) held.push_back(code);
        }
    }
    return held;
}

bool X11InputInjector::pressKey(KeySymbol symbol, bool down, KeyModifiers modifiers) {
    std::unique_lock lock(mutex_);
    if (!connect()) return false;
    // The key that produces the symbol: one whose symbol sits on its Shift or AltGr level (the
    // "~" of a US keyboard) is pressed with that level's keys, held until the key is released.
    Stroke stroke;
    for (;;) {
        std::optional<Clock::time_point> restUntil;
        stroke = strokeFor(symbol, restUntil);
        if (stroke.keycode || !restUntil) break;
        lock.unlock();
        std::this_thread::sleep_until(*restUntil);
        lock.lock();
        if (!connect()) return false;
    }
    const unsigned char keycode = stroke.keycode;
    if (!keycode) {
        const char* name = XKeysymToString(symbol);
        logger().error(std::string("no key can type the symbol ") + (name ? name : std::to_string(symbol)));
        return false;
    }
    if (down && !keysDown_.contains(keycode)) {
        std::vector<unsigned char> levelKeys;
        if (stroke.level & 1) levelKeys.push_back(XKeysymToKeycode(connection_, XK_Shift_L));
        if (stroke.level & 2) levelKeys.push_back(XKeysymToKeycode(connection_, XK_ISO_Level3_Shift));
        std::vector<unsigned char>& held = levelKeysHeld_[keycode];
        for (unsigned char key : levelKeys) {
            if (!key || keysDown_.contains(key)) continue;
            XTestFakeKeyEvent(connection_, key, True, CurrentTime);
            keysDown_.insert(key);
            held.push_back(key);
        }
    }
    auto pressed = pressModifiers(modifiers, keycode);
    XTestFakeKeyEvent(connection_, keycode, down ? True : False, CurrentTime);
    if (down) {
        keysDown_.insert(keycode);
    } else {
        keysDown_.erase(keycode);
    }
    releaseKeys(pressed);
    if (!down) {
        if (auto held = levelKeysHeld_.find(keycode); held != levelKeysHeld_.end()) {
            releaseKeys(held->second);
            for (unsigned char key : held->second) keysDown_.erase(key);
            levelKeysHeld_.erase(held);
        }
    }
    return finish("press a key");
}

bool X11InputInjector::typeText(std::string_view text, const Cancellation& cancel) {
    // Exactly what the agent's policy judged: the same function decides what the text types.
    std::vector<char32_t> characters;
    const std::string typed = typedText(text);
    for (std::size_t offset = 0; offset < typed.size();) characters.push_back(nextCodePointAt(typed, offset));
    bool complete = true;
    {
        std::lock_guard lock(mutex_);
        waitingForOthersSince_.reset();
    }
    for (std::size_t next = 0; next < characters.size() && !cancel.cancelled();) {
        std::optional<Clock::time_point> restUntil;
        {
            std::lock_guard lock(mutex_);
            if (!connect()) return false;
            // Text is typed without modifiers: modifier keys held for the phone are let go
            // meanwhile.
            const auto held = heldModifierKeys();
            for (unsigned char code : held) XTestFakeKeyEvent(connection_, code, False, CurrentTime);
            const Progress progress = typeCharacters(characters, next, std::min(characters.size(), next + kCharactersPerLock), cancel);
            for (unsigned char code : held) XTestFakeKeyEvent(connection_, code, True, CurrentTime);
            complete = finish("type text") && !progress.missedAny && complete;
            if (!connection_) return false;
            next = progress.typedUpTo;
            restUntil = progress.restUntil;
        }
        if (restUntil) std::this_thread::sleep_until(*restUntil);
    }
    if (!complete) logger().error("some characters could not be typed: no key was free for them");
    return complete;
}

}  // namespace platform
