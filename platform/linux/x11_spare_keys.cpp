// Lending the keyboard's spare keys: finding the keys the layout leaves empty, giving them the
// characters a text needs, knowing when the window that got them has read their events, and
// giving them back (when typing is idle, on request, and what a killed injector left).

#include "platform/linux/x11_input_injector.h"

#include "platform/linux/x11_errors.h"
#include "platform/linux/x11_key_record.h"
#include "platform/linux/x11_keyboard_map.h"
#include "platform/log.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>

#include <X11/XKBlib.h>

#include <algorithm>
#include <set>
#include <string>
#include <thread>

namespace platform {

namespace {

const Logger& logger() {
    static const Logger log("input");
    return log;
}

}  // namespace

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

void X11InputInjector::findSpareKeys() {
    if (spareKeysFound_) return;
    spareKeysFound_ = true;
    layoutStrokes_.clear();
    std::vector<RecordLine> lines = readRecord(connection_, spareKeysRecord_, owner_);
    // What an injector that is gone left is given back first: its keys are free again.
    if (std::any_of(lines.begin(), lines.end(), [](const RecordLine& line) { return !line.alive; })) {
        giveBackLeftovers();
        lines = readRecord(connection_, spareKeysRecord_, owner_);
    }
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
    othersKeys_ = othersKeysIn(lines, owner_, map);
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
    if (!spareKeysRecord_) return;
    ServerGrab grab(connection_);
    std::vector<RecordLine> lines = readRecord(connection_, spareKeysRecord_, owner_);
    if (std::all_of(lines.begin(), lines.end(), [](const RecordLine& line) { return line.alive; })) return;
    releaseWhatTheGoneHeld(connection_, lines);
    KeyboardMap map(xkbEventBase_ >= 0 ? connection_ : nullptr);
    // Keys an injector that is gone left bound, as long as they still mean what it gave them,
    // are given back as the empty keys around them are described.
    const XkbSymMapRec* emptyShape = nullptr;
    for (int code = map.desc ? map.desc->min_key_code : 1; map.desc && code <= map.desc->max_key_code && !emptyShape;
         ++code)
        if (map.empty(code)) emptyShape = &map.desc->map->key_sym_map[code];
    std::array<unsigned char, 4> types{};
    unsigned char groupInfo = 0, width = 1;
    if (emptyShape) {
        std::copy(emptyShape->kt_index, emptyShape->kt_index + 4, types.begin());
        groupInfo = emptyShape->group_info;
        width = emptyShape->width;
    }
    int first = 256, last = -1, given = 0;
    std::set<std::string> gone;
    std::erase_if(lines, [&](const RecordLine& line) {
        if (line.alive) return false;
        gone.insert(ownerInWords(line.owner));
        for (const auto& [code, meaning] : line.keys) {
            if (!map.inRange(code) || map.empty(code) || map.meaning(code) != meaning) continue;
            map.setMeaning(code, {}, 0, 0, types, groupInfo, width);
            first = std::min(first, static_cast<int>(code));
            last = std::max(last, static_cast<int>(code));
            ++given;
        }
        return true;
    });
    if (last >= first) map.write(connection_, first, last);
    writeRecord(connection_, spareKeysRecord_, lines);
    std::string whose;
    for (const std::string& owner : gone) whose += (whose.empty() ? "" : ", ") + owner;
    logger().info("let go of what an injector that is gone left (" + whose + "): " + std::to_string(given) +
                  " spare keys given back, and its keys and buttons still down released");
}

std::string X11InputInjector::whyNoKeyWasFree() {
    std::lock_guard lock(mutex_);
    if (!connection_) return "the connection to the X display broke.";
    if (xkbEventBase_ < 0)
        return "the X display has no XKB extension, so no key can be given the characters the keyboard layout lacks.";
    if (spareKeys_.empty() && othersKeys_.empty())
        return "the keyboard layout leaves no key without symbols, so none can be lent to the characters it lacks; "
               "a layout with fewer keys, or typing those characters with an input method, gets them typed.";
    if (!othersKeys_.empty()) {
        std::string whose;
        for (const RecordLine& line : readRecord(connection_, spareKeysRecord_, owner_))
            if (line.owner != owner_ && line.alive && !line.keys.empty())
                whose += (whose.empty() ? "" : ", ") + ownerInWords(line.owner);
        return "another program typing on this display (" + (whose.empty() ? std::string("gone now") : whose) +
               ") kept the keys it lends to characters the keyboard layout lacks for longer than " +
               std::to_string(kOthersKeysWait.count() / 1000) +
               " s; they are free again once it is idle for a few seconds or has ended.";
    }
    return "every key that can be lent to characters the keyboard layout lacks is held down; they are free again "
           "once released.";
}

bool X11InputInjector::isSpare(unsigned char keycode) const {
    return std::any_of(spareKeys_.begin(), spareKeys_.end(),
                       [keycode](const SpareKey& key) { return key.keycode == keycode; });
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
        std::vector<RecordLine> lines = readRecord(connection_, spareKeysRecord_, owner_);
        const std::set<unsigned char> others = othersKeysIn(lines, owner_, map);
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
        RecordLine ours = ownLine();
        ours.keys.clear();
        for (std::size_t i = 0; i < spareKeys_.size(); ++i) {
            const auto change = changes.find(i);
            const Meaning meaning = change != changes.end() ? change->second : spareKeys_[i].symbols;
            if (meaning != Meaning{}) ours.keys[spareKeys_[i].keycode] = written(meaning, spareLevels_);
        }
        writeOwnLine(lines, ours);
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

}  // namespace platform
