#include "platform/linux/x11_input_injector.h"

#include "platform/linux/x11_displays.h"
#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_key_record.h"
#include "platform/linux/x11_keyboard_map.h"
#include "platform/log.h"
#include "platform/typed_text.h"
#include "platform/unicode.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <X11/XKBlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <set>
#include <thread>
#include <vector>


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


X11InputInjector::X11InputInjector(std::string displayName)
    : displayName_(std::move(displayName)) {}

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
    const std::vector<unsigned char> held(keysDown_.begin(), keysDown_.end());
    for (unsigned char key : held) XTestFakeKeyEvent(connection_, key, False, CurrentTime);
    keysDown_.clear();
    levelKeysHeld_.clear();
    buttonsDown_.clear();
    recordReleased(held);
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
    // The record knows us by this connection, whatever becomes of the process.
    owner_ = claimOwner(connection_, pacer_);
    windowManagerAnswers_.reset();
    windowManagerAsked_.reset();
    pingWaiting_.reset();
    readUpTo_ = {};
    displays_.reset();
    keysDown_.clear();
    levelKeysHeld_.clear();
    repeatedBefore_.clear();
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
    // A button is in the record while the server has it down.
    if (down && buttonsDown_.insert(number).second) recordButtons();
    XTestFakeButtonEvent(connection_, number, down ? True : False, CurrentTime);
    if (!down && buttonsDown_.erase(number)) recordButtons();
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

namespace {

// The keys pressed to reach a level, by LevelKey bit: Shift, the third level's shift (AltGr), Alt
// and Control (Sys_Req is Alt and Print, Break is Control and Pause).
constexpr KeySym kLevelKeySymbols[] = {XK_Shift_L, XK_ISO_Level3_Shift, XK_Alt_L, XK_Control_L};
// The sets of level keys tried, the plainest first. Control with Alt is not among them: the levels
// it reaches are the server's own actions (switching virtual terminals, ending the server).
constexpr uint8_t kLevelKeySets[] = {0, 1, 2, 1 | 2, 4, 8};
constexpr uint8_t kTextLevelKeys = 1 | 2;

// The group a key types in when the keyboard is in `group`: a key with fewer groups wraps,
// clamps or redirects it as its description says, as the server does.
int keyGroup(const XkbDescRec& layout, int keycode, int group) {
    const int groups = XkbKeyNumGroups(&layout, keycode);
    if (groups == 0) return -1;
    if (group < groups) return group;
    const unsigned char info = XkbKeyGroupInfo(&layout, keycode);
    switch (XkbOutOfRangeGroupAction(info)) {
        case XkbClampIntoRange:
            return groups - 1;
        case XkbRedirectIntoRange: {
            const int redirect = XkbOutOfRangeGroupNumber(info);
            return redirect < groups ? redirect : 0;
        }
        default:
            return group % groups;
    }
}

// The level of `keycode` in `group` that modifiers `mods` select, by its key type's map.
int levelFor(const XkbDescRec& layout, int keycode, int group, unsigned mods) {
    const XkbKeyTypeRec& type = *XkbKeyKeyType(&layout, keycode, group);
    const unsigned active = mods & type.mods.mask;
    for (int i = 0; i < type.map_count; ++i)
        if (type.map[i].active && type.map[i].mods.mask == active) return type.map[i].level;
    return 0;
}

}  // namespace

void X11InputInjector::readLayout() {
    if (layout_ && !layoutStrokes_.empty()) return;
    layoutStrokes_.clear();
    levelKeyCodes_ = {};
    levelKeyMods_ = {};
    numLockMod_ = 0;
    layout_ = {XkbGetMap(connection_, XkbKeyTypesMask | XkbKeySymsMask | XkbModifierMapMask, XkbUseCoreKbd),
               [](XkbDescRec* desc) { XkbFreeKeyboard(desc, 0, True); }};
    if (!layout_ || !layout_->map) return;
    const XkbDescRec& layout = *layout_;
    // The modifier keys are the layout's own: the first key whose plain level has the symbol,
    // with the modifiers it sets.
    auto keyOf = [&](KeySym symbol) -> unsigned char {
        for (int code = layout.min_key_code; code <= layout.max_key_code; ++code)
            if (XkbKeyNumGroups(&layout, code) > 0 && XkbKeySymEntry(&layout, code, 0, 0) == symbol)
                return static_cast<unsigned char>(code);
        return 0;
    };
    for (std::size_t i = 0; i < std::size(kLevelKeySymbols); ++i) {
        const unsigned char code = keyOf(kLevelKeySymbols[i]);
        if (!code || !layout.map->modmap || !layout.map->modmap[code]) continue;
        levelKeyCodes_[i] = code;
        levelKeyMods_[i] = layout.map->modmap[code];
    }
    if (const unsigned char numLock = keyOf(XK_Num_Lock); numLock && layout.map->modmap)
        numLockMod_ = layout.map->modmap[numLock];
}

std::optional<X11InputInjector::Stroke> X11InputInjector::layoutStroke(KeySymbol symbol, int group, bool asText) {
    readLayout();
    if (!layout_ || !layout_->map) return std::nullopt;
    auto [strokes, fresh] = layoutStrokes_.try_emplace(group);
    if (fresh) {
        // A symbol is taken at the level the keys pressed with it really reach, as its key type's
        // map says (Sys_Req is on the level of Print that Alt reaches, not Shift), plain keys
        // first.
        const XkbDescRec& layout = *layout_;
        for (const uint8_t set : kLevelKeySets) {
            unsigned mods = 0;
            bool reachable = true;
            for (std::size_t i = 0; i < std::size(kLevelKeySymbols); ++i) {
                if (!(set & (1u << i))) continue;
                reachable = reachable && levelKeyCodes_[i] != 0;
                mods |= levelKeyMods_[i];
            }
            if (!reachable) continue;
            for (int code = layout.min_key_code; code <= layout.max_key_code; ++code) {
                const auto keycode = static_cast<unsigned char>(code);
                if (isSpare(keycode) || othersKeys_.contains(keycode)) continue;
                const int keyGroupNow = keyGroup(layout, code, group);
                if (keyGroupNow < 0) continue;
                const int level = levelFor(layout, code, keyGroupNow, mods);
                if (level >= XkbKeyGroupWidth(&layout, code, keyGroupNow)) continue;
                const KeySym found = XkbKeySymEntry(&layout, code, level, keyGroupNow);
                if (found == NoSymbol) continue;
                const auto typeMods = static_cast<unsigned char>(XkbKeyKeyType(&layout, code, keyGroupNow)->mods.mask);
                strokes->second.try_emplace(static_cast<KeySymbol>(found), Stroke{keycode, set, typeMods});
            }
        }
    }
    const auto found = strokes->second.find(symbol);
    if (found == strokes->second.end()) return std::nullopt;
    if (asText && (found->second.levelKeys & ~kTextLevelKeys)) return std::nullopt;
    return found->second;
}

X11InputInjector::Stroke X11InputInjector::spareStroke(unsigned char keycode, unsigned level) const {
    Stroke stroke{keycode, 0, levelKeyMods_[0]};
    if (level & 1) stroke.levelKeys |= shiftKey;
    if (level & 2) stroke.levelKeys |= levelThreeKey;
    if (spareLevels_ > 2) stroke.typeMods |= levelKeyMods_[1];
    return stroke;
}

std::vector<unsigned char> X11InputInjector::levelKeyCodes(const Stroke& stroke) const {
    std::vector<unsigned char> keys;
    for (std::size_t i = 0; i < levelKeyCodes_.size(); ++i)
        if ((stroke.levelKeys & (1u << i)) && levelKeyCodes_[i]) keys.push_back(levelKeyCodes_[i]);
    return keys;
}

bool X11InputInjector::locksMatter(const Stroke& stroke, const XkbStateRec& state) const {
    // Num Lock changes only the keys whose type reads it (the keypad's); every other lock or
    // latch changes the level, the case (Xlib turns a letter upper case under the Lock
    // modifier), or makes the key a shortcut.
    const unsigned ignored = numLockMod_ & ~stroke.typeMods;
    return (state.locked_mods & ~ignored) != 0 || state.latched_mods != 0 || state.latched_group != 0;
}

X11InputInjector::SetAside X11InputInjector::setLocksAside(const Stroke& stroke) {
    // Read with the server grabbed: what is put back afterwards is what the server had, whatever
    // a person (or another injector) did since the batch began.
    XkbStateRec now{};
    if (XkbGetState(connection_, XkbUseCoreKbd, &now) != Success || !locksMatter(stroke, now)) return {};
    SetAside aside;
    aside.locked = static_cast<unsigned char>(now.locked_mods & ~(numLockMod_ & ~stroke.typeMods));
    aside.latched = now.latched_mods;
    aside.latchedGroup = static_cast<short>(now.latched_group);
    if (aside.locked) XkbLockModifiers(connection_, XkbUseCoreKbd, aside.locked, 0);
    if (aside.latched) XkbLatchModifiers(connection_, XkbUseCoreKbd, aside.latched, 0);
    if (aside.latchedGroup) XkbLatchGroup(connection_, XkbUseCoreKbd, 0);
    return aside;
}

void X11InputInjector::putLocksBack(const SetAside& aside) {
    if (aside.locked) XkbLockModifiers(connection_, XkbUseCoreKbd, aside.locked, aside.locked);
    if (aside.latched) XkbLatchModifiers(connection_, XkbUseCoreKbd, aside.latched, aside.latched);
    if (aside.latchedGroup) XkbLatchGroup(connection_, XkbUseCoreKbd, static_cast<unsigned>(aside.latchedGroup));
}

X11InputInjector::Stroke X11InputInjector::strokeFor(KeySymbol symbol, std::optional<Clock::time_point>& restUntil) {
    restOnly_ = false;
    readEvents();
    findSpareKeys();
    // The group locked, not a latched one: latches are set aside while the key goes down.
    XkbStateRec state{};
    XkbGetState(connection_, XkbUseCoreKbd, &state);
    if (const auto stroke = layoutStroke(symbol, state.locked_group)) return *stroke;
    for (SpareKey& key : spareKeys_) {
        for (unsigned level = 0; level < spareLevels_; ++level) {
            if (key.symbols[level] != symbol) continue;
            key.lastUse = Clock::now();
            touchSpareKeys();
            return spareStroke(key.keycode, level);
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
    return spareStroke(key.keycode, 0);
}

void X11InputInjector::typeStroke(Stroke stroke, bool locksMayMatter) {
    // One piece, one write: a lock set aside is put back in the same write, so that only a
    // death in the middle of a short write could leave it aside. Pointer events take no grab:
    // a window manager that holds the server grabbed through a drag waits for their release.
    ServerGrab grab(connection_);
    const SetAside aside = locksMayMatter ? setLocksAside(stroke) : SetAside{};
    const std::vector<unsigned char> levelKeys = levelKeyCodes(stroke);
    for (unsigned char key : levelKeys) XTestFakeKeyEvent(connection_, key, True, CurrentTime);
    XTestFakeKeyEvent(connection_, stroke.keycode, True, CurrentTime);
    XTestFakeKeyEvent(connection_, stroke.keycode, False, CurrentTime);
    releaseKeys(levelKeys);
    putLocksBack(aside);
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
        const int group = state.locked_group;  // a latched group is set aside for each character
        // A batch: the characters from here on whose missing symbols the rested spare keys can
        // take, given their new meanings in one change of the map and then typed.
        std::vector<Stroke> strokes;
        std::set<std::size_t> used;               // spare keys whose meaning the batch types
        std::map<std::size_t, Meaning> changed;   // spare keys given a new meaning for the batch
        std::size_t end = progress.typedUpTo;
        for (; end < to; ++end) {
            const KeySymbol symbol = symbolFor(characters[end]);
            if (const auto stroke = layoutStroke(symbol, group, true)) {
                strokes.push_back(*stroke);
                continue;
            }
            std::optional<Stroke> stroke;
            for (std::size_t i = 0; i < spareKeys_.size() && !stroke; ++i) {
                const auto change = changed.find(i);
                const Meaning& meaning = change != changed.end() ? change->second : spareKeys_[i].symbols;
                for (unsigned level = 0; level < spareLevels_ && !stroke; ++level) {
                    if (meaning[level] == symbol) {
                        stroke = spareStroke(spareKeys_[i].keycode, level);
                        used.insert(i);
                    }
                }
            }
            // A free level of a key given a new meaning in this batch, else a rested key.
            for (auto& [i, meaning] : changed) {
                for (unsigned level = 1; level < spareLevels_ && !stroke; ++level) {
                    if (meaning[level] != 0) continue;
                    meaning[level] = symbol;
                    stroke = spareStroke(spareKeys_[i].keycode, level);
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
                stroke = spareStroke(spareKeys_[*spare].keycode, 0);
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
            typeStroke(strokes[i], locksMatter(strokes[i], state));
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
    return pressKeyFor(symbol, down, modifiers, false);
}

bool X11InputInjector::pressKeyAsNamed(KeySymbol symbol, bool down, KeyModifiers modifiers) {
    return pressKeyFor(symbol, down, modifiers, true);
}

bool X11InputInjector::pressKeyFor(KeySymbol symbol, bool down, KeyModifiers modifiers, bool asNamed) {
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
    const bool pressing = down && !keysDown_.contains(keycode);
    if (pressing) {
        std::vector<unsigned char>& held = levelKeysHeld_[keycode];
        for (unsigned char key : levelKeyCodes(stroke))
            if (key && !keysDown_.contains(key) && std::find(held.begin(), held.end(), key) == held.end())
                held.push_back(key);
        std::vector<unsigned char> holding = held;
        holding.push_back(keycode);
        // Recorded before the grab below: the record takes the server grabbed itself, and X's
        // grab does not nest, so its end would end ours.
        recordHeld(holding);
    }
    // In one piece with the server grabbed, as a character is typed.
    std::optional<ServerGrab> grab(std::in_place, connection_);
    const SetAside aside = asNamed ? setLocksAside(stroke) : SetAside{};
    if (pressing) {
        for (unsigned char key : levelKeysHeld_[keycode]) {
            if (keysDown_.contains(key)) continue;
            XTestFakeKeyEvent(connection_, key, True, CurrentTime);
            keysDown_.insert(key);
        }
    }
    auto pressed = pressModifiers(modifiers, keycode);
    XTestFakeKeyEvent(connection_, keycode, down ? True : False, CurrentTime);
    std::vector<unsigned char> released;
    if (down) {
        keysDown_.insert(keycode);
    } else if (keysDown_.erase(keycode)) {
        released.push_back(keycode);
    }
    releaseKeys(pressed);
    if (!down) {
        if (auto held = levelKeysHeld_.find(keycode); held != levelKeysHeld_.end()) {
            releaseKeys(held->second);
            for (unsigned char key : held->second) keysDown_.erase(key);
            released.insert(released.end(), held->second.begin(), held->second.end());
            levelKeysHeld_.erase(held);
        }
    }
    putLocksBack(aside);
    grab.reset();
    if (!released.empty()) recordReleased(released);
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
    if (!complete) logger().error("some characters could not be typed: " + whyNoKeyWasFree());
    return complete;
}

}  // namespace platform
