/*
 * Keeps the pointer, the held keys and buttons and a log of events in memory, all under one mutex.
 * Posting methods take the lock, update the held state, then build an event and hand it to
 * record(), which adds the held buttons and appends it. While the injector is unavailable they
 * return false and change nothing.
 */
#include "platform/fake/fake_input_injector.h"

namespace platform {

namespace {

// X keysyms of the modifier keys, left and right.
constexpr KeySymbol kShiftL = 0xffe1, kShiftR = 0xffe2, kControlL = 0xffe3, kControlR = 0xffe4,
                    kAltL = 0xffe9, kAltR = 0xffea, kSuperL = 0xffeb, kSuperR = 0xffec;

}  // namespace

FakeInputInjector::FakeInputInjector(std::vector<DisplayInfo> displays) : displays_(std::move(displays)) {}

std::vector<DisplayInfo> FakeInputInjector::displays() {
    std::lock_guard lock(mutex_);
    if (unavailable_) return {};
    return displays_;
}

std::optional<PointerPosition> FakeInputInjector::pointerPosition() {
    std::lock_guard lock(mutex_);
    if (unavailable_) return std::nullopt;
    return pointer_;
}

// Adds the bits of held modifier keys to those passed and clears none. Either side counts: with
// right Shift down and no modifiers passed, the result has the shift bit.
KeyModifiers FakeInputInjector::effective(KeyModifiers passed) const {
    KeyModifiers result = passed;
    auto down = [&](KeySymbol a, KeySymbol b) { return keysDown_.contains(a) || keysDown_.contains(b); };
    if (down(kShiftL, kShiftR)) result.bits |= KeyModifiers::shift;
    if (down(kControlL, kControlR)) result.bits |= KeyModifiers::control;
    if (down(kAltL, kAltR)) result.bits |= KeyModifiers::alt;
    if (down(kSuperL, kSuperR)) result.bits |= KeyModifiers::super;
    return result;
}

// Runs under the caller's lock, since std::mutex can't be locked twice by one thread. buttonsDown
// is overwritten here, so callers must update buttonsDown_ first.
bool FakeInputInjector::record(Event event) {
    if (unavailable_) return false;
    event.buttonsDown = buttonsDown_;
    events_.push_back(std::move(event));
    return true;
}

bool FakeInputInjector::movePointer(PointerPosition to, KeyModifiers modifiers) {
    std::lock_guard lock(mutex_);
    // Checked before pointer_ changes; record() would refuse the event too, but only after the
    // pointer had moved.
    if (unavailable_) return false;
    pointer_ = to;
    Event e;
    e.kind = Event::Kind::move;
    e.at = to;
    e.modifiers = effective(modifiers);
    return record(std::move(e));
}

bool FakeInputInjector::pressButton(PointerButton button, bool down, PointerPosition at,
                                    KeyModifiers modifiers) {
    std::lock_guard lock(mutex_);
    if (unavailable_) return false;
    pointer_ = at;
    Event e;
    e.kind = Event::Kind::button;
    e.at = at;
    e.button = button;
    e.down = down;
    e.modifiers = effective(modifiers);
    // Updated before recording, so a press lists its own button in buttonsDown and a release no
    // longer does.
    if (down)
        buttonsDown_.insert(button);
    else
        buttonsDown_.erase(button);
    return record(std::move(e));
}

bool FakeInputInjector::turnWheel(WheelDirection direction, int clicks, KeyModifiers modifiers) {
    std::lock_guard lock(mutex_);
    // No early check is needed here: nothing but the event log would change, and record() refuses
    // that while unavailable.
    Event e;
    e.kind = Event::Kind::wheel;
    e.at = pointer_;
    e.direction = direction;
    e.clicks = clicks;
    e.modifiers = effective(modifiers);
    return record(std::move(e));
}

bool FakeInputInjector::pressKey(KeySymbol symbol, bool down, KeyModifiers modifiers) {
    return key(symbol, down, modifiers, false);
}

bool FakeInputInjector::pressKeyAsNamed(KeySymbol symbol, bool down, KeyModifiers modifiers) {
    return key(symbol, down, modifiers, true);
}

bool FakeInputInjector::key(KeySymbol symbol, bool down, KeyModifiers modifiers, bool asNamed) {
    std::lock_guard lock(mutex_);
    // A release refused here leaves the key in keysDown_, so it still counts as held once the
    // injector is available again.
    if (unavailable_) return false;
    Event e;
    e.kind = Event::Kind::key;
    e.symbol = symbol;
    e.down = down;
    e.asNamed = asNamed;
    // Comes before effective(), so pressing Shift carries the shift bit itself, and releasing it
    // doesn't unless the other Shift is held or the caller passed the bit.
    if (down)
        keysDown_.insert(symbol);
    else
        keysDown_.erase(symbol);
    e.modifiers = effective(modifiers);
    return record(std::move(e));
}

// The whole text becomes one event, and the cancellation is not consulted.
bool FakeInputInjector::typeText(std::string_view text, const Cancellation&) {
    std::lock_guard lock(mutex_);
    Event e;
    e.kind = Event::Kind::text;
    e.text = std::string(text);
    return record(std::move(e));
}

void FakeInputInjector::giveBackSpareKeys() {
    std::lock_guard lock(mutex_);
    // Stores a position in the event log: after three events the entry is 3. It is noted even
    // while unavailable.
    giveBacks_.push_back(events_.size());
}

void FakeInputInjector::setDisplays(std::vector<DisplayInfo> displays) {
    std::lock_guard lock(mutex_);
    displays_ = std::move(displays);
}

void FakeInputInjector::setPointer(PointerPosition at) {
    std::lock_guard lock(mutex_);
    pointer_ = at;
}

void FakeInputInjector::setUnavailable(bool unavailable) {
    std::lock_guard lock(mutex_);
    unavailable_ = unavailable;
}

std::vector<FakeInputInjector::Event> FakeInputInjector::events() const {
    std::lock_guard lock(mutex_);
    return events_;
}

void FakeInputInjector::clearEvents() {
    std::lock_guard lock(mutex_);
    events_.clear();
    // These entries are positions in events_, so they go with it. Held keys and buttons stay held.
    giveBacks_.clear();
}

std::set<KeySymbol> FakeInputInjector::keysDown() const {
    std::lock_guard lock(mutex_);
    return keysDown_;
}

std::set<PointerButton> FakeInputInjector::buttonsDown() const {
    std::lock_guard lock(mutex_);
    return buttonsDown_;
}

std::vector<std::size_t> FakeInputInjector::giveBacks() const {
    std::lock_guard lock(mutex_);
    return giveBacks_;
}

}  // namespace platform
