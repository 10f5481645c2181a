#pragma once
// Input injection on X11: pointer, buttons, wheels, keys and text through the XTest extension.
// Text is typed with the keys of the current layout, at the levels its key types' maps say the
// keys pressed with it (Shift, AltGr) reach; the characters the layout lacks are given spare keys (keys with no symbols), a plain, a Shift and,
// where the layout has AltGr, two AltGr meanings each. Every key a batch of text needs is given
// its meaning in one change of the keyboard map (each change makes every client, the window
// manager first, read the map again), no sooner than kKeymapChangeGap after the last one, nor
// before the window manager has read it. A client looks a key's meaning up only when it reads
// the key's event, so a spare key keeps its meaning until that client has read every event that
// used it: when the focused window answers pings (_NET_WM_PING, as toolkits' windows do), until
// it has answered one sent after them; else, and when a ping goes unanswered for
// kUnansweredPing, until the key has rested kSpareKeyRest. The least recently used key is given
// a new meaning first. The keys bound, and the keys and buttons held down, are recorded on the
// root window, so that other injectors leave them alone and whichever finds this one's
// connection gone gives back what it left; spare keys are given back after kIdleGiveBack
// without typing, on giveBackSpareKeys() and in the destructor. A key held down is not repeated
// by the server while it is held (its repeat is as it was once it is released). A change of
// the keyboard map that this injector did not make (a new layout) makes it look for its spare
// keys afresh. Each character's events (its level keys, its key, their releases), and each key
// press's, go to the server in one piece with the server grabbed, so that another injector's,
// which share the XTest keyboard, cannot come between them (while another client holds the
// server grabbed they wait, as every client's requests do; pointer events never wait); where the keyboard has locks or latches that would change
// what the key types (Caps Lock, a locked level, a latched modifier), they are set aside inside
// that piece and put back as they were. One connection to the display, opened on first use and again after it broke; a
// mutex serialises the calls, so sessions and actions may share one injector. A text holds it
// for kCharactersPerLock characters at a time, so other callers' events go in between, and never
// while it waits for a key. The list of displays is kept and read again only when RandR reports
// a change. The root window's structure events are taken only while a ping is awaited. A thread
// of its own gives the keys back when typing is idle; it takes the mutex for every X call.

#include "platform/input_injection.h"

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

typedef struct _XDisplay Display;
typedef struct _XkbDesc XkbDescRec;
typedef struct _XkbStateRec XkbStateRec;

namespace platform {

class X11ErrorWatch;
struct RecordLine;

class X11InputInjector : public InputInjector {
public:
    // How many characters of a text are typed per hold of the lock.
    static constexpr std::size_t kCharactersPerLock = 64;
    // How long a spare key is left alone after an event used it before it is given another
    // meaning, where the focused window does not answer pings: long enough for a window busy
    // for a moment (a toolkit drawing, a terminal scrolling) to read its events.
    static constexpr std::chrono::milliseconds kSpareKeyRest{400};
    // How long a ping to the focused window may go unanswered: then it is forgotten, the keys
    // rest kSpareKeyRest instead, and the next batch pings again.
    static constexpr std::chrono::milliseconds kUnansweredPing{1000};
    // The least time between two changes of the keyboard map, so that the clients read each
    // before the next. A window manager that answers _NET_REQUEST_FRAME_EXTENTS (as EWMH ones
    // do) is also waited for: a change of the map costs it more than most clients, and while it
    // catches up no window maps.
    static constexpr std::chrono::milliseconds kKeymapChangeGap{60};
    // How long the window manager may take to read a change of the map: first, before it is
    // taken for one that does not answer; then, once it has answered, at most.
    static constexpr std::chrono::milliseconds kWindowManagerProbe{300};
    static constexpr std::chrono::milliseconds kWindowManagerCeiling{2000};
    // How long typing must have been idle before the spare keys are given back by themselves.
    static constexpr std::chrono::milliseconds kIdleGiveBack{3000};
    // The longest giveBackSpareKeys() waits for the keys to rest.
    static constexpr std::chrono::milliseconds kGiveBackCeiling{3000};
    // How long a text waits for spare keys while other live injectors (another process, or the
    // agent's beside the phones') hold every one: they give theirs back once idle, within
    // kIdleGiveBack and kGiveBackCeiling.
    static constexpr std::chrono::milliseconds kOthersKeysWait{8000};

    // displayName: an X display such as ":1"; empty means $DISPLAY.
    explicit X11InputInjector(std::string displayName = {});
    // Releases keys and buttons this injector left down, undoes its spare-key bindings and
    // closes the connection.
    ~X11InputInjector() override;
    X11InputInjector(const X11InputInjector&) = delete;
    X11InputInjector& operator=(const X11InputInjector&) = delete;

    // Opens the connection unless it is open: false when the display cannot be opened or has
    // no XTest extension.
    bool ready();

    std::vector<DisplayInfo> displays() override;
    std::optional<PointerPosition> pointerPosition() override;
    bool movePointer(PointerPosition to, KeyModifiers modifiers) override;
    bool pressButton(PointerButton button, bool down, PointerPosition at, KeyModifiers modifiers) override;
    bool turnWheel(WheelDirection direction, int clicks, KeyModifiers modifiers) override;
    bool pressKey(KeySymbol symbol, bool down, KeyModifiers modifiers) override;
    bool pressKeyAsNamed(KeySymbol symbol, bool down, KeyModifiers modifiers) override;
    bool typeText(std::string_view text, const Cancellation& cancel) override;
    void giveBackSpareKeys() override;

private:
    using Clock = std::chrono::steady_clock;
    // The modifier keys a stroke presses with its key to reach the level of its symbol.
    enum LevelKey : uint8_t { shiftKey = 1, levelThreeKey = 2, altKey = 4, controlKey = 8 };
    struct Stroke {
        unsigned char keycode = 0;
        uint8_t levelKeys = 0;       // LevelKey bits
        unsigned char typeMods = 0;  // the modifiers the key's type reads to choose its level
    };
    // The locks and latches set aside for one key, to be put back.
    struct SetAside {
        unsigned char locked = 0, latched = 0;
        int latchedGroup = 0;
    };
    // A spare key's symbols by level: plain, Shift, AltGr, Shift and AltGr; 0 for none.
    using Meaning = std::array<KeySymbol, 4>;
    // A key with no symbols in the layout, and the meanings this injector gave it.
    struct SpareKey {
        unsigned char keycode = 0;
        Meaning symbols{};           // what the key means now
        Clock::time_point lastUse{};  // when an event last used it
        // How the key was described while it had no symbols, to give it back exactly so.
        std::array<unsigned char, 4> emptyTypes{};
        unsigned char emptyGroupInfo = 0, emptyWidth = 0;
    };
    enum class Binding { bound, taken, refused };
    // Part of a text typed with the lock held: how far it got, and when it stopped early for a
    // spare key to rest, when that key will have rested.
    struct Progress {
        std::size_t typedUpTo = 0;
        bool missedAny = false;  // a character no key could type was left out
        std::optional<Clock::time_point> restUntil;
    };
    struct PendingPing {
        Clock::time_point sentAt;
        long number = 0;
    };

    // All with mutex_ held.
    bool connect();
    void disconnect();
    // Reads whatever the server has sent, so that Xlib's copy of the keyboard map and our list
    // of displays follow changes.
    void readEvents();
    bool finish(const char* what);  // flushes, checks for errors, logs a change of state
    void fail(const std::string& sentence);
    // Looks for the spare keys when none were found yet or the keyboard map changed since.
    void findSpareKeys();
    bool isSpare(unsigned char keycode) const;
    // The layout's key for `symbol` in keyboard group `group`, spare keys left out, with the
    // modifier keys that reach its level; with `asText`, only Shift and AltGr (a character typed
    // with Alt or Control would reach the window as a shortcut).
    std::optional<Stroke> layoutStroke(KeySymbol symbol, int group, bool asText = false);
    // Reads the layout's key types, symbols and modifier keys, when not read since it changed.
    void readLayout();
    // The stroke of spare key `keycode` at level `level` (Shift 1, AltGr 2, both 3).
    Stroke spareStroke(unsigned char keycode, unsigned level) const;
    // Whether what `state` has locked or latched would change what `stroke` types.
    bool locksMatter(const Stroke& stroke, const XkbStateRec& state) const;
    // With the server grabbed: sets aside the locks and latches that would change what `stroke`
    // types, as the server has them now; putLocksBack() restores them.
    SetAside setLocksAside(const Stroke& stroke);
    void putLocksBack(const SetAside& aside);
    // The keycodes of a stroke's level keys, in the order they go down.
    std::vector<unsigned char> levelKeyCodes(const Stroke& stroke) const;
    bool pressKeyFor(KeySymbol symbol, bool down, KeyModifiers modifiers, bool asNamed);
    // The key and level for pressing `symbol`: the layout's, else a spare key's (keycode 0 with
    // `restUntil` set when it must wait, without when no key can take it).
    Stroke strokeFor(KeySymbol symbol, std::optional<Clock::time_point>& restUntil);
    // Whether the focused window has read the events that used `key`; if not yet, `restUntil`
    // becomes the earliest time to look again (a ping is sent to the window if it answers them).
    bool hasRested(const SpareKey& key, Clock::time_point now, std::optional<Clock::time_point>& restUntil);
    // The free spare key used least recently, none held down and none in `taken`, once the
    // focused window has read the events that used it; until then none, with `restUntil` set.
    std::optional<std::size_t> restedSpareKey(const std::set<std::size_t>& taken,
                                              std::optional<Clock::time_point>& restUntil);
    // Asks the window manager to answer once it has read our last change of the map.
    void askWindowManager();
    // When the next change of the keyboard map may be made, if not now.
    std::optional<Clock::time_point> keymapChangeWait(Clock::time_point now);
    // Forgets the ping awaited (answered, or given up), and stops taking the root window's events.
    void forgetPing();
    // Forgets the ping awaited if it has gone unanswered for kUnansweredPing; true if it did.
    bool forgetUnansweredPing(Clock::time_point now);
    // The focused top-level window if it answers pings, else 0.
    unsigned long pingableFocus();
    // Gives the spare keys in `changed` the meanings `meanings` (by index) in one change of the
    // keyboard map, and records them. False when another client took one of the keys meanwhile
    // or the server refused: the keys are then looked for afresh.
    Binding bindSpareKeys(const std::map<std::size_t, Meaning>& meanings);
    // Gives back what injectors whose connection is gone left, with the server grabbed: keys and
    // buttons still down, the keys' repeat, spare keys still bound.
    void giveBackLeftovers();
    // This injector's line in the record, as it stands.
    RecordLine ownLine() const;
    // Writes `lines` with this injector's line replaced by `own`.
    void writeOwnLine(std::vector<RecordLine>& lines, const RecordLine& own);
    // Records `keys` as held down, before they are pressed, and turns their repeat off.
    void recordHeld(const std::vector<unsigned char>& keys);
    // After `keys` were released: their repeat as it was, and the record without them.
    void recordReleased(const std::vector<unsigned char>& keys);
    // The record with the buttons held down now.
    void recordButtons();
    // Why characters of a text were left out, in words a user can act on.
    std::string whyNoKeyWasFree();
    // Gives back the bound keys that are not held down and have rested; true when none is left
    // bound but held ones, else `restUntil` says when to try again.
    bool giveBackRested(std::optional<Clock::time_point>& restUntil);
    // Types one character in one piece with the server grabbed; `locksMayMatter` when the state
    // read for the batch had locks or latches that would change what the key types.
    void typeStroke(Stroke stroke, bool locksMayMatter);
    // Types characters[from, to) as far as it can with the lock held.
    Progress typeCharacters(const std::vector<char32_t>& characters, std::size_t from, std::size_t to,
                            const Cancellation& cancel);
    // Presses the keys of `modifiers` that are not down yet (nor `except`, the key an event is
    // about); returns them for releaseKeys().
    std::vector<unsigned char> pressModifiers(KeyModifiers modifiers, unsigned char except = 0);
    void releaseKeys(const std::vector<unsigned char>& keycodes);
    // The modifier keys this injector holds down.
    std::vector<unsigned char> heldModifierKeys();
    void warp(PointerPosition to);
    std::optional<PointerPosition> pointerPositionLocked();
    // Marks typing with a spare key, for the idle give-back.
    void touchSpareKeys();
    // The idle give-back's thread.
    void idleLoop();

    const std::string displayName_;
    std::string owner_;  // who this injector's connection is, in the record
    std::mutex mutex_;
    Display* connection_ = nullptr;
    std::unique_ptr<X11ErrorWatch> errors_;
    bool failing_ = false;                          // a failure was logged and has not ended
    int randrEventBase_ = -1;                       // -1 without RandR
    int xkbEventBase_ = -1;                         // -1 without XKB
    std::optional<std::vector<DisplayInfo>> displays_;  // until RandR reports a change
    std::set<unsigned char> keysDown_;              // keycodes this injector holds down
    // The keys recorded as held down, each with whether the server repeated it before.
    std::map<unsigned char, bool> repeatedBefore_;
    // The Shift and AltGr keys pressed with a key whose symbol needs them, until its release.
    std::map<unsigned char, std::vector<unsigned char>> levelKeysHeld_;
    std::set<unsigned> buttonsDown_;                // X button numbers this injector holds down
    std::vector<SpareKey> spareKeys_;               // by keycode
    // The levels a spare key is given: four (key type FOUR_LEVEL) where the layout has an AltGr
    // key, else two (TWO_LEVEL); as many characters per change of the map.
    unsigned spareLevels_ = 2;
    int spareKeyType_ = 1;
    std::set<unsigned char> othersKeys_;            // spare keys other injectors have bound
    // Since when a text has found every spare key held by other injectors, while it waits.
    std::optional<Clock::time_point> waitingForOthersSince_;
    bool spareKeysFound_ = false;                   // false again after the keyboard map changed
    bool leftoversChecked_ = false;                 // once per connection
    // The layout's keys by symbol, per keyboard group, until the layout changes; the map they
    // come from, the level keys' keycodes and modifiers (by LevelKey bit order), and the
    // modifier Num Lock locks.
    std::map<int, std::map<KeySymbol, Stroke>> layoutStrokes_;
    std::unique_ptr<XkbDescRec, void (*)(XkbDescRec*)> layout_{nullptr, nullptr};
    std::array<unsigned char, 4> levelKeyCodes_{}, levelKeyMods_{};
    unsigned char numLockMod_ = 0;
    // Pings to the focused window: the one waiting for its answer, and when the last answered
    // one was sent: events posted before then have been read.
    unsigned long wmProtocols_ = 0, wmPing_ = 0, spareKeysRecord_ = 0;  // atoms
    std::optional<PendingPing> pingWaiting_;
    bool restOnly_ = false;  // a ping timed out in this batch: the keys rest instead

    long pingNumber_ = 0;
    Clock::time_point readUpTo_{};
    Clock::time_point lastKeymapChange_{};
    // The window manager's answers: a window to ask about, when we asked, and whether it answers.
    unsigned long pacer_ = 0, requestFrameExtents_ = 0, frameExtents_ = 0;
    std::optional<Clock::time_point> windowManagerAsked_;
    std::optional<bool> windowManagerAnswers_;
    // The idle give-back: typing with spare keys wakes it; the destructor stops it.
    std::condition_variable idleWake_;
    Clock::time_point lastSpareTyping_{};
    bool stopping_ = false;
    std::thread idleThread_;
};

}  // namespace platform
