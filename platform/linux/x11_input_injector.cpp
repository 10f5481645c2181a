#include "platform/linux/x11_input_injector.h"

#include "platform/linux/x11_displays.h"
#include "platform/linux/x11_errors.h"
#include "platform/log.h"
#include "platform/typed_text.h"
#include "platform/unicode.h"

#include <X11/Xlib.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <X11/XKBlib.h>

#include <unistd.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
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
        } else if (randrEventBase_ >= 0 && (event.type == randrEventBase_ + RRScreenChangeNotify ||
                                            event.type == randrEventBase_ + RRNotify)) {
            XRRUpdateConfiguration(&event);
            displays_.reset();
        }
    }
}

X11InputInjector::X11InputInjector(std::string displayName) : displayName_(std::move(displayName)) {}

X11InputInjector::~X11InputInjector() {
    std::lock_guard lock(mutex_);
    if (!connection_ || errors_->lost()) {
        disconnect();
        return;
    }
    for (unsigned button : buttonsDown_) XTestFakeButtonEvent(connection_, button, False, CurrentTime);
    for (unsigned char key : keysDown_) XTestFakeKeyEvent(connection_, key, False, CurrentTime);
    for (const auto& [symbol, keycode] : boundKeys_) {
        KeySym none[2] = {NoSymbol, NoSymbol};
        XChangeKeyboardMapping(connection_, keycode, 2, none, 1);
    }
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
    Display* connection = XOpenDisplay(displayName_.empty() ? nullptr : displayName_.c_str());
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
    displays_.reset();
    keysDown_.clear();
    buttonsDown_.clear();
    boundKeys_.clear();
    spareUse_.clear();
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
        unsigned char left = keycodeFor(m.left), right = keycodeFor(m.right);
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

unsigned char X11InputInjector::keycodeFor(KeySymbol symbol) {
    if (auto it = boundKeys_.find(symbol); it != boundKeys_.end()) {
        spareUse_[it->second] = ++useCounter_;
        return it->second;
    }
    readEvents();
    KeyCode keycode = XKeysymToKeycode(connection_, symbol);
    return keycode ? keycode : bindSpareKey(symbol);
}

unsigned char X11InputInjector::bindSpareKey(KeySymbol symbol) {
    int low = 0, high = 0, perKeycode = 0;
    XDisplayKeycodes(connection_, &low, &high);
    if (spareUse_.empty()) {
        // The keys with no symbols at all, found once per connection.
        KeySym* map =
            XGetKeyboardMapping(connection_, static_cast<KeyCode>(low), high - low + 1, &perKeycode);
        if (!map) return 0;
        for (int code = low; code <= high; ++code) {
            bool empty = true;
            for (int i = 0; i < perKeycode; ++i)
                if (map[(code - low) * perKeycode + i] != NoSymbol) empty = false;
            if (empty) spareUse_[static_cast<unsigned char>(code)] = 0;
        }
        XFree(map);
    }
    // The spare key unused for longest, unless it is being held.
    unsigned char spare = 0;
    uint64_t oldest = UINT64_MAX;
    for (const auto& [code, used] : spareUse_) {
        if (!keysDown_.contains(code) && used < oldest) {
            spare = code;
            oldest = used;
        }
    }
    if (!spare) return 0;
    if (oldest > typingStartedAt_) {
        // The key typed a character of this same text moments ago: give clients a moment to read
        // that one before its key changes meaning.
        XSync(connection_, False);
        usleep(10'000);
    }
    std::erase_if(boundKeys_, [&](const auto& entry) { return entry.second == spare; });
    KeySym symbols[2] = {symbol, symbol};  // the same with or without Shift
    XChangeKeyboardMapping(connection_, spare, 2, symbols, 1);
    XSync(connection_, False);
    if (errors_->takeErrors() > 0) return 0;
    boundKeys_[symbol] = spare;
    spareUse_[spare] = ++useCounter_;
    return spare;
}

X11InputInjector::Stroke X11InputInjector::strokeFor(KeySymbol symbol) {
    if (auto it = boundKeys_.find(symbol); it != boundKeys_.end()) {
        spareUse_[it->second] = ++useCounter_;
        return {it->second, 0};
    }
    readEvents();
    XkbStateRec state{};
    XkbGetState(connection_, XkbUseCoreKbd, &state);
    const bool haveLevel3 = XKeysymToKeycode(connection_, XK_ISO_Level3_Shift) != 0;
    int low = 0, high = 0;
    XDisplayKeycodes(connection_, &low, &high);
    for (unsigned level = 0; level < (haveLevel3 ? 4u : 2u); ++level) {
        for (int code = low; code <= high; ++code) {
            if (XkbKeycodeToKeysym(connection_, static_cast<KeyCode>(code), state.group, level) == symbol)
                return {static_cast<unsigned char>(code), level};
        }
    }
    return {bindSpareKey(symbol), 0};
}

bool X11InputInjector::typeCharacter(char32_t character) {
    KeySymbol symbol = 0;
    if (character == '\n')
        symbol = XK_Return;
    else if (character == '\t')
        symbol = XK_Tab;
    else if (character < 0x100)
        symbol = character;  // Latin-1 symbols are their code points
    else
        symbol = 0x01000000 | character;  // the Unicode symbol range
    const Stroke stroke = strokeFor(symbol);
    if (!stroke.keycode) return false;
    std::vector<unsigned char> levelKeys;
    if (stroke.level & 1) levelKeys.push_back(XKeysymToKeycode(connection_, XK_Shift_L));
    if (stroke.level & 2) levelKeys.push_back(XKeysymToKeycode(connection_, XK_ISO_Level3_Shift));
    for (unsigned char key : levelKeys) XTestFakeKeyEvent(connection_, key, True, CurrentTime);
    XTestFakeKeyEvent(connection_, stroke.keycode, True, CurrentTime);
    XTestFakeKeyEvent(connection_, stroke.keycode, False, CurrentTime);
    releaseKeys(levelKeys);
    return true;
}

bool X11InputInjector::pressKey(KeySymbol symbol, bool down, KeyModifiers modifiers) {
    std::lock_guard lock(mutex_);
    if (!connect()) return false;
    // The key that produces the symbol: one whose symbol sits on its Shift or AltGr level (the
    // "~" of a US keyboard) is pressed with that level's keys, held until the key is released.
    const Stroke stroke = strokeFor(symbol);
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
    std::lock_guard lock(mutex_);
    if (!connect()) return false;
    // Text is typed without modifiers: modifier keys held for the phone are let go meanwhile.
    std::vector<unsigned char> held;
    for (const auto& m : kModifierKeys) {
        for (KeySym sym : {m.left, m.right}) {
            KeyCode code = XKeysymToKeycode(connection_, sym);
            if (code && keysDown_.contains(code)) held.push_back(code);
        }
    }
    for (unsigned char code : held) XTestFakeKeyEvent(connection_, code, False, CurrentTime);
    bool typed = true;
    typingStartedAt_ = useCounter_;
    // Exactly what the agent's policy judged: the same function decides what the text types.
    const std::string characters = typedText(text);
    for (std::size_t offset = 0; offset < characters.size();) {
        // A long text takes many seconds: a stop ends it between two characters.
        if (cancel.cancelled()) break;
        typed = typeCharacter(nextCodePointAt(characters, offset)) && typed;
    }
    typingStartedAt_ = UINT64_MAX;
    for (unsigned char code : held) XTestFakeKeyEvent(connection_, code, True, CurrentTime);
    if (!typed) logger().error("some characters could not be typed: no key was free for them");
    return finish("type text") && typed;
}

}  // namespace platform
