#pragma once
// Input injection on X11: pointer, buttons, wheels, keys and text through the XTest extension.
// Text is typed with the keys of the current layout (Shift and AltGr levels included); a
// character no key produces gets a spare key (one with no symbols) that stays bound to it, so a
// client that reads its events late still finds the character there, and the least recently used
// binding is reused when the spare keys run out. One connection to the display, opened on first
// use and again after it broke; a mutex serialises every call, so sessions and actions may share
// one injector. The list of displays is kept and read again only when RandR reports a change.

#include "platform/input_injection.h"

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
    // All with mutex_ held.
    bool connect();
    void disconnect();
    // Reads whatever the server has sent, so that Xlib's copy of the keyboard map and our list
    // of displays follow changes.
    void readEvents();
    bool finish(const char* what);  // flushes, checks for errors, logs a change of state
    void fail(const std::string& sentence);
    struct Stroke {
        unsigned char keycode = 0;
        unsigned level = 0;  // 0 plain, 1 Shift, 2 AltGr, 3 Shift and AltGr
    };
    unsigned char keycodeFor(KeySymbol symbol);
    unsigned char bindSpareKey(KeySymbol symbol);
    Stroke strokeFor(KeySymbol symbol);
    bool typeCharacter(char32_t character);
    // Presses the keys of `modifiers` that are not down yet (nor `except`, the key an event is
    // about); returns them for releaseKeys().
    std::vector<unsigned char> pressModifiers(KeyModifiers modifiers, unsigned char except = 0);
    void releaseKeys(const std::vector<unsigned char>& keycodes);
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
    std::map<KeySymbol, unsigned char> boundKeys_;  // spare keycodes given a symbol
    std::map<unsigned char, uint64_t> spareUse_;    // spare keycode -> when last used (a counter)
    uint64_t useCounter_ = 0;
    uint64_t typingStartedAt_ = UINT64_MAX;  // useCounter_ when the text being typed began
};

}  // namespace platform
