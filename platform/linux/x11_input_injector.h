#pragma once
// Input injection on X11: pointer, buttons, wheels, keys and text through the XTest extension.
// Text is typed with the keys of the current layout (Shift and AltGr levels included); the
// characters the layout lacks are given spare keys (keys with no symbols), a plain and a Shift
// meaning each, several keys at once with one round trip. A client looks a key's meaning up
// only when it reads the key's event, so a spare key keeps its meaning until that client has
// read every event that used it: when the focused window answers pings (_NET_WM_PING, as
// toolkits' windows do), until it has answered one sent after them (or kUnansweredPing has
// passed), else until the key has rested kSpareKeyRest. The least recently used key is given a
// new meaning first. One connection to the display, opened on first use and again after it
// broke; a mutex serialises the calls, so sessions and actions may share one injector. A text
// holds it for kCharactersPerLock characters at a time, so other callers' events go in between,
// and never while it waits for a key. The list of displays is kept and read again only when
// RandR reports a change.

#include "platform/input_injection.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

typedef struct _XDisplay Display;

namespace platform {

class X11ErrorWatch;

class X11InputInjector : public InputInjector {
public:
    // How many characters of a text are typed per hold of the lock.
    static constexpr std::size_t kCharactersPerLock = 64;
    // How long a spare key is left alone after an event used it before it is given another
    // meaning, where the focused window does not answer pings.
    static constexpr std::chrono::milliseconds kSpareKeyRest{80};
    // How long a ping to the focused window may go unanswered before spare keys are given new
    // meanings after kSpareKeyRest again (a window that hangs), until it answers.
    static constexpr std::chrono::milliseconds kUnansweredPing{2000};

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
    bool typeText(std::string_view text, const Cancellation& cancel) override;

private:
    using Clock = std::chrono::steady_clock;
    struct Stroke {
        unsigned char keycode = 0;
        unsigned level = 0;  // 0 plain, 1 Shift, 2 AltGr, 3 Shift and AltGr
    };
    // A key with no symbols in the layout, and the meanings this injector gave it.
    struct SpareKey {
        unsigned char keycode = 0;
        std::array<KeySymbol, 2> symbols{};  // plain and with Shift; 0 for none
        Clock::time_point lastUse{};         // when an event last used it
    };
    // Part of a text typed with the lock held: how far it got, and when it stopped early for a
    // spare key to rest, when that key will have rested.
    struct Progress {
        std::size_t typedUpTo = 0;
        bool missedAny = false;  // a character no key could type was left out
        std::optional<Clock::time_point> restUntil;
    };

    // All with mutex_ held.
    bool connect();
    void disconnect();
    // Reads whatever the server has sent, so that Xlib's copy of the keyboard map and our list
    // of displays follow changes.
    void readEvents();
    bool finish(const char* what);  // flushes, checks for errors, logs a change of state
    void fail(const std::string& sentence);
    void findSpareKeys();
    bool isSpare(unsigned char keycode) const;
    // The layout's key for `symbol` in keyboard group `group`, spare keys left out.
    std::optional<Stroke> layoutStroke(KeySymbol symbol, int group);
    // The spare key that types `symbol` with its plain meaning (0 when none), else one given
    // that meaning now; 0 with `restUntil` set when every free spare key still rests.
    unsigned char plainSpareKey(KeySymbol symbol, std::optional<Clock::time_point>& restUntil);
    // The key and level for pressing `symbol`: the layout's, else a spare key's.
    Stroke strokeFor(KeySymbol symbol, std::optional<Clock::time_point>& restUntil);
    // The free spare key used least recently, none held down and none in `taken`, once the
    // focused window has read the events that used it; until then none, with `restUntil` set
    // to when to look again (a ping is sent to the window if it answers them).
    std::optional<std::size_t> restedSpareKey(const std::set<std::size_t>& taken,
                                              std::optional<Clock::time_point>& restUntil);
    // The focused top-level window if it answers pings, else 0.
    unsigned long pingableFocus();
    // Gives the spare keys in `changed` their symbols: one request per run of neighbouring
    // keycodes, one round trip in all. False when the server refused.
    bool bindSpareKeys(const std::set<std::size_t>& changed);
    void typeStroke(Stroke stroke);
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

    const std::string displayName_;
    std::mutex mutex_;
    Display* connection_ = nullptr;
    std::unique_ptr<X11ErrorWatch> errors_;
    bool failing_ = false;                          // a failure was logged and has not ended
    int randrEventBase_ = -1;                       // -1 without RandR
    std::optional<std::vector<DisplayInfo>> displays_;  // until RandR reports a change
    std::set<unsigned char> keysDown_;              // keycodes this injector holds down
    // The Shift and AltGr keys pressed with a key whose symbol needs them, until its release.
    std::map<unsigned char, std::vector<unsigned char>> levelKeysHeld_;
    std::set<unsigned> buttonsDown_;                // X button numbers this injector holds down
    std::vector<SpareKey> spareKeys_;               // by keycode, found once per connection
    bool spareKeysFound_ = false;
    // The layout's keys by symbol, per keyboard group, until the layout changes.
    std::map<int, std::map<KeySymbol, Stroke>> layoutStrokes_;
    // Pings to the focused window: the one waiting for its answer (when it was sent and its
    // number) and when the last answered one was sent: events posted before then have been read.
    unsigned long wmProtocols_ = 0, wmPing_ = 0;  // atoms
    std::optional<std::pair<Clock::time_point, long>> pingWaiting_;
    long pingNumber_ = 0;
    Clock::time_point readUpTo_{};
};

}  // namespace platform
