// The input translator against a fake injector: where pointer events land, which buttons, wheels
// and keys it posts with which modifiers, releases of what the phone does not hold, and what it
// lets go of at the session's end.

#include <gtest/gtest.h>

#include "app/host/captured_display.h"
#include "app/host/injecting_input_translator.h"
#include "kit/fake_wall_clock.h"
#include "platform/fake/fake_input_injector.h"

#include <X11/keysym.h>

#include <bit>

namespace {

using host::InjectingInputTranslator;
using kit::InputFrame;
using kit::ModifierFlags;
using kit::MouseButton;
using platform::DisplayInfo;
using platform::KeyModifiers;
using platform::PointerButton;
using platform::PointerPosition;
using platform::WheelDirection;
using Event = platform::FakeInputInjector::Event;
using Kind = Event::Kind;

// The two displays touch: kLaptop covers x 0 to 1511 and kMonitor starts at x 1512. A pointer at x
// 1511 is thus the laptop's last column, while x 1512 is both the laptop's far edge and the
// monitor's first column, a number several tests below reach from either side.
constexpr DisplayInfo kLaptop{7, 0, 0, 1512, 982, true};
constexpr DisplayInfo kMonitor{9, 1512, 0, 1920, 1080, false};

// Wires a translator to a fake injector that knows both displays. The streamed display is chosen
// through static calls on CapturedDisplay, outside the fixture, so it is cleared before and after
// a test; otherwise one test's choice would move the pointer in the next.
class TranslatorTest : public ::testing::Test {
protected:
    TranslatorTest() { host::CapturedDisplay::clear(); }
    ~TranslatorTest() override { host::CapturedDisplay::clear(); }

    // Picks out one kind of event in posting order. The events are copied, so a result stays
    // usable after injector->clearEvents().
    std::vector<Event> events(Kind kind) const {
        std::vector<Event> out;
        for (const auto& e : injector->events())
            if (e.kind == kind) out.push_back(e);
        return out;
    }
    // Dereferences without a check, so it may be called only while the fake injector has a
    // position to give.
    PointerPosition pointer() const { return *injector->pointerPosition(); }

    // Declared before the translator, as is the clock: members are initialised in this order, and
    // the translator's initialiser takes both pointers.
    std::shared_ptr<platform::FakeInputInjector> injector =
        std::make_shared<platform::FakeInputInjector>(std::vector<DisplayInfo>{kLaptop, kMonitor});
    std::shared_ptr<kit::FakeWallClock> clock = std::make_shared<kit::FakeWallClock>();
    InjectingInputTranslator translator{injector, clock};
};

// The sum of the pointer's position and the delta is clamped to the target display, from its first
// pixel to its last. From 1500 a move of 100 gives 1600, which stops at 1511, not at the width of
// 1512.
TEST_F(TranslatorTest, RelativeMovesStopAtTheTargetDisplaysEdges) {
    struct Case {
        PointerPosition from;
        int16_t dx, dy;
        PointerPosition to;
    };
    // In the last case no display was chosen, so the target is the main one although the pointer
    // stands on the other: 2000 + 1 = 2001 is clamped to 1511, and y 300 is kept because it
    // already fits.
    const Case cases[] = {
        {{1500, 500}, 100, 0, {1511, 500}},
        {{10, 500}, -3000, 0, {0, 500}},
        {{700, 970}, 0, 300, {700, 981}},
        {{700, 5}, 5, -20, {705, 0}},
        {{700, 500}, -1, 1, {699, 501}},
        // From the other monitor, pulled onto the main display's nearest edge.
        {{2000, 300}, 1, 0, {1511, 300}},
    };
    for (const auto& c : cases) {
        // The delta counts from where the injector reports the pointer, not from the previous
        // case's target, so the cases don't depend on their order.
        injector->setPointer(c.from);
        translator.handle(InputFrame::MouseMove{c.dx, c.dy});
        EXPECT_EQ(pointer(), c.to) << c.from.x << "," << c.from.y << " by " << c.dx << "," << c.dy;
    }
}

// An absolute coordinate is a share of the display, value / 65535 * size. Full scale therefore
// lands on 1512 and 982, one past the last pixel, where a relative move would have stopped at 1511
// and 981.
TEST_F(TranslatorTest, AbsoluteMovesSpanTheDisplay) {
    struct Case {
        uint16_t x, y;
        PointerPosition to;
    };
    const Case cases[] = {
        {0, 0, {0, 0}},
        {65535, 65535, {1512, 982}},
        {32768, 0, {32768 / 65535.0 * 1512, 0}},
    };
    for (const auto& c : cases) {
        translator.handle(InputFrame::MouseMoveAbsolute{c.x, c.y});
        EXPECT_EQ(pointer(), c.to);
    }
    // The pointer still stands where the last case left it. Its expected value above uses the same
    // formula as the mapping; this checks it against a plain number: 32768 / 65535 * 1512 is about
    // 756.0115.
    EXPECT_NEAR(pointer().x, 756.0115, 1e-4);
}

// The target display is looked up afresh for each move, so setting, clearing or losing the
// streamed display takes effect on the next frame without a new translator.
TEST_F(TranslatorTest, PointerFollowsTheStreamedDisplay) {
    host::CapturedDisplay::set(kMonitor.id);
    translator.handle(InputFrame::MouseMoveAbsolute{0, 65535});
    // The monitor's origin is added to the share: x is 1512 + 0, and y is 0 + 65535 / 65535 *
    // 1080.
    EXPECT_EQ(pointer(), (PointerPosition{1512, 1080}));
    injector->setPointer({100, 100});
    // A move of nothing still clamps. The pointer at (100, 100) is left of the monitor, so x is
    // pulled to 1512 while y 100 already fits.
    translator.handle(InputFrame::MouseMove{0, 0});
    EXPECT_EQ(pointer(), (PointerPosition{1512, 100}));

    host::CapturedDisplay::clear();
    translator.handle(InputFrame::MouseMoveAbsolute{65535, 0});
    // The same x as before, reached differently: now it is the full width of the main display
    // counted from 0.
    EXPECT_EQ(pointer(), (PointerPosition{1512, 0}));
    // A streamed display that has gone away: the main display again.
    host::CapturedDisplay::set(12345);
    // No display has the id 12345, so the lookup falls back to the main display: x 0 and y at the
    // full height of 982.
    translator.handle(InputFrame::MouseMoveAbsolute{0, 65535});
    EXPECT_EQ(pointer(), (PointerPosition{0, 982}));
}

// A move event records which buttons were down when it was posted. The first move falls between
// press and release and shows the left button; the second comes after the release and shows none.
TEST_F(TranslatorTest, MovesWithTheLeftButtonHeldAreDrags) {
    translator.handle(InputFrame::MouseDown{MouseButton::left});
    translator.handle(InputFrame::MouseMove{5, 5});
    translator.handle(InputFrame::MouseUp{MouseButton::left});
    translator.handle(InputFrame::MouseMove{5, 5});
    auto moves = events(Kind::move);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_TRUE(moves[0].buttonsDown.contains(PointerButton::left));
    EXPECT_TRUE(moves[1].buttonsDown.empty());
}

// The translator remembers the point of its last move for half a second of the injected clock. A
// click within that time goes there whatever the injector reports; a later click goes to the
// injector's current pointer.
TEST_F(TranslatorTest, ClicksGoToTheMovedToPointForHalfASecond) {
    struct Case {
        double after;
        PointerPosition clickedAt;
    };
    const Case cases[] = {{0.4, {300, 200}}, {0.6, {900, 900}}};
    for (const auto& c : cases) {
        injector->setPointer({0, 0});
        // Turns pixels into the 16-bit share, rounded to the nearest step: 300 / 1512 * 65535 is
        // 13002.98, sent as 13003, which maps back to about 300.0005. That rounding is why the
        // click is compared with the point actually reached, and within 0.01.
        translator.handle(InputFrame::MouseMoveAbsolute{static_cast<uint16_t>(300 / 1512.0 * 65535 + 0.5),
                                                        static_cast<uint16_t>(200 / 982.0 * 65535 + 0.5)});
        const PointerPosition moved = pointer();
        // The display server has put the pointer elsewhere meanwhile (the user's own mouse).
        injector->setPointer({900, 900});
        // The clock is fake, so the wait takes no real time. The new move at the top of the loop
        // starts a new half second, so the 0.4 of the first case doesn't count towards the 0.6 of
        // the second.
        clock->advance(c.after);
        // Drops the move posted above, so the list holds just what the click posts.
        injector->clearEvents();
        translator.handle(InputFrame::MouseClick{MouseButton::left, 1});
        auto buttons = events(Kind::button);
        ASSERT_EQ(buttons.size(), 2u);
        const PointerPosition expected = c.after < 0.5 ? moved : c.clickedAt;
        EXPECT_NEAR(buttons[0].at.x, expected.x, 0.01) << "after " << c.after;
        EXPECT_NEAR(buttons[0].at.y, expected.y, 0.01) << "after " << c.after;
    }
}

// A click frame becomes count pairs of press and release, and a count of 0 is taken as 1. Three
// middle clicks thus make six button events, with the presses at the even places.
TEST_F(TranslatorTest, ClickCountsPostThatManyPairs) {
    struct Case {
        MouseButton button;
        uint8_t count;
        PointerButton posted;
        size_t pairs;
    };
    const Case cases[] = {
        {MouseButton::left, 0, PointerButton::left, 1},
        {MouseButton::left, 1, PointerButton::left, 1},
        {MouseButton::right, 2, PointerButton::right, 2},
        {MouseButton::middle, 3, PointerButton::middle, 3},
    };
    for (const auto& c : cases) {
        injector->clearEvents();
        translator.handle(InputFrame::MouseClick{c.button, c.count});
        auto buttons = events(Kind::button);
        ASSERT_EQ(buttons.size(), 2 * c.pairs);
        for (size_t i = 0; i < buttons.size(); ++i) {
            EXPECT_EQ(buttons[i].button, c.posted);
            EXPECT_EQ(buttons[i].down, i % 2 == 0);
        }
    }
    // The last pair ended with a release too, so no button stays down after the clicks.
    EXPECT_TRUE(injector->buttonsDown().empty());
}

// SetModifiers only stores flags. They are joined with a key frame's own flags when an event is
// posted, so held Shift and the key's Command give Shift and Control on both the press and the
// release.
TEST_F(TranslatorTest, HeldModifiersPostNothingAndComeWithEachKeyAndButton) {
    translator.handle(InputFrame::SetModifiers{ModifierFlags::shift});
    EXPECT_TRUE(injector->events().empty());

    translator.handle(InputFrame::KeyDown{0x08, ModifierFlags::command});  // c
    translator.handle(InputFrame::KeyUp{0x08, ModifierFlags::command});
    auto keys = events(Kind::key);
    ASSERT_EQ(keys.size(), 2u);
    for (const auto& key : keys) {
        EXPECT_EQ(key.symbol, static_cast<platform::KeySymbol>(XK_c));
        EXPECT_EQ(key.modifiers, (KeyModifiers{KeyModifiers::shift | KeyModifiers::control}));
    }
    EXPECT_TRUE(keys[0].down);
    EXPECT_FALSE(keys[1].down);

    injector->clearEvents();
    translator.handle(InputFrame::MouseDown{MouseButton::right});
    translator.handle(InputFrame::MouseUp{MouseButton::right});
    translator.handle(
        InputFrame::Scroll{0, static_cast<int16_t>(-InjectingInputTranslator::kPixelsPerWheelNotch)});
    // The Command flag came with the key frames alone and must not stick: the button press, the
    // button release and the wheel turn carry just the held Shift.
    for (const auto& e : injector->events()) EXPECT_EQ(e.modifiers, (KeyModifiers{KeyModifiers::shift}));
    EXPECT_EQ(injector->events().size(), 3u);

    // Changing the set posts nothing either; nothing is left down.
    injector->clearEvents();
    // Control is in this set, yet neither taking it up nor dropping it may press or release a key.
    // A lone modifier press could mean something to the desktop by itself.
    translator.handle(
        InputFrame::SetModifiers{ModifierFlags::control | ModifierFlags::function | ModifierFlags::capsLock});
    translator.handle(InputFrame::SetModifiers{});
    EXPECT_TRUE(injector->events().empty());
    EXPECT_TRUE(injector->keysDown().empty());
}

TEST_F(TranslatorTest, TheCommandFlagBecomesControlOrSuperAndTheOthersTheirOwnKeys) {
    struct Case {
        host::CommandKey commandKey;
        ModifierFlags flags;
        uint8_t expected;
    };
    // With the control setting, Command and Control together fall on one bit, so the expected mask
    // has a single modifier; with the super setting they stay two. The function flag has no
    // counterpart and gives 0.
    const Case cases[] = {
        {host::CommandKey::control, ModifierFlags::command, KeyModifiers::control},
        {host::CommandKey::super, ModifierFlags::command, KeyModifiers::super},
        {host::CommandKey::control, ModifierFlags::command | ModifierFlags::control, KeyModifiers::control},
        {host::CommandKey::super, ModifierFlags::command | ModifierFlags::control,
         KeyModifiers::super | KeyModifiers::control},
        {host::CommandKey::control, ModifierFlags::option | ModifierFlags::shift,
         KeyModifiers::alt | KeyModifiers::shift},
        {host::CommandKey::control, ModifierFlags::function, 0},
    };
    for (const auto& c : cases) {
        // A new translator for each case, since the setting is given at construction. The injector
        // is shared, so its events are cleared before they are counted.
        InjectingInputTranslator each{injector, clock, c.commandKey};
        injector->clearEvents();
        each.handle(InputFrame::KeyDown{0x09, c.flags});  // v
        each.handle(InputFrame::KeyUp{0x09, c.flags});
        auto keys = events(Kind::key);
        // The modifiers travel inside the key event, so one press and one release are two events
        // however many modifiers are set.
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[0].modifiers.bits, c.expected) << int(c.flags.rawValue);
        EXPECT_EQ(keys[1].modifiers.bits, c.expected) << int(c.flags.rawValue);

        // Clicks too: the modifier keys go down once around the whole click.
        each.handle(InputFrame::SetModifiers{c.flags});
        injector->clearEvents();
        each.handle(InputFrame::MouseClick{MouseButton::left, 2});
        auto buttons = events(Kind::button);
        ASSERT_EQ(buttons.size(), 4u);
        for (const auto& b : buttons) EXPECT_EQ(b.modifiers.bits, c.expected) << int(c.flags.rawValue);
        auto all = injector->events();
        // One bit in the mask stands for one modifier key. Command and Control under the super
        // setting are 2 bits, so a double click posts 4 button events and 2 * 2 key events, 8 in
        // all.
        const size_t modifierKeys = std::popcount(c.expected);
        ASSERT_EQ(all.size(), 4 + 2 * modifierKeys);
        // Walks in from both ends: the first modifierKeys events must be presses and the last as
        // many releases. With the four button events counted above, that leaves the buttons in the
        // middle, inside the held modifiers.
        for (size_t i = 0; i < modifierKeys; ++i) {
            EXPECT_EQ(all[i].kind, Kind::key);
            EXPECT_TRUE(all[i].down);
            EXPECT_EQ(all[all.size() - 1 - i].kind, Kind::key);
            EXPECT_FALSE(all[all.size() - 1 - i].down);
        }
        EXPECT_TRUE(injector->keysDown().empty());
        each.handle(InputFrame::SetModifiers{});
    }
}

// Here Command is the key pressed and not a flag on another key, so the key code itself must
// follow the setting. Left and right stay apart, and Option's 0x3A is Alt under the control
// setting.
TEST_F(TranslatorTest, TheCommandKeysThemselvesFollowTheSetting) {
    struct Case {
        host::CommandKey commandKey;
        uint16_t keyCode;
        platform::KeySymbol symbol;
    };
    const Case cases[] = {
        {host::CommandKey::control, 0x37, XK_Control_L},
        {host::CommandKey::control, 0x36, XK_Control_R},
        {host::CommandKey::super, 0x37, XK_Super_L},
        {host::CommandKey::control, 0x3A, XK_Alt_L},
    };
    for (const auto& c : cases) {
        InjectingInputTranslator each{injector, clock, c.commandKey};
        injector->clearEvents();
        each.handle(InputFrame::KeyDown{c.keyCode, {}});
        each.handle(InputFrame::KeyUp{c.keyCode, {}});
        auto keys = events(Kind::key);
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[0].symbol, c.symbol) << c.keyCode;
    }
}

TEST_F(TranslatorTest, CapsLockMakesLettersUpperCaseAndLeavesShortcutsAlone) {
    struct Case {
        uint16_t keyCode;
        ModifierFlags flags;
        uint8_t expected;
    };
    // Caps Lock is turned into Shift for letters only. With Shift set as well the result is still
    // Shift, so the two don't cancel out, and with Command the letter is a shortcut and gets no
    // Shift.
    const Case cases[] = {
        {0x00, ModifierFlags::capsLock, KeyModifiers::shift},                             // a
        {0x00, ModifierFlags::capsLock | ModifierFlags::shift, KeyModifiers::shift},      // still A
        {0x12, ModifierFlags::capsLock, 0},                                               // 1
        {0x31, ModifierFlags::capsLock, 0},                                               // space
        {0x08, ModifierFlags::capsLock | ModifierFlags::command, KeyModifiers::control},  // ⌘C
        {0x00, ModifierFlags::function, 0},
    };
    for (const auto& c : cases) {
        injector->clearEvents();
        translator.handle(InputFrame::KeyDown{c.keyCode, c.flags});
        translator.handle(InputFrame::KeyUp{c.keyCode, c.flags});
        auto keys = events(Kind::key);
        ASSERT_EQ(keys.size(), 2u);
        EXPECT_EQ(keys[0].modifiers.bits, c.expected) << c.keyCode << " " << int(c.flags.rawValue);
        EXPECT_EQ(keys[1].modifiers.bits, c.expected) << c.keyCode << " " << int(c.flags.rawValue);
        // A phone's key is a keyboard's: the desktop's own locks keep their meaning for it.
        EXPECT_FALSE(keys[0].asNamed || keys[1].asNamed);
    }
    // Held through setModifiers it works the same.
    translator.handle(InputFrame::SetModifiers{ModifierFlags::capsLock});
    injector->clearEvents();
    // The frame has no flags of its own, so the Shift expected below can only come from the stored
    // Caps Lock.
    translator.handle(InputFrame::KeyDown{0x00, {}});
    ASSERT_EQ(events(Kind::key).size(), 1u);
    EXPECT_EQ(events(Kind::key)[0].modifiers, (KeyModifiers{KeyModifiers::shift}));
}

// Modifiers are left off a move with no button down, while a drag carries them. Separate press and
// release frames put Control on the button events without posting modifier keys, unlike the whole
// click tested above.
TEST_F(TranslatorTest, BareMovesCarryNoModifiersAndDragsCarryTheHeldOnes) {
    translator.handle(InputFrame::SetModifiers{ModifierFlags::command});
    translator.handle(InputFrame::MouseMove{5, 5});
    translator.handle(InputFrame::MouseDown{MouseButton::left});
    translator.handle(InputFrame::MouseMove{5, 5});
    translator.handle(InputFrame::MouseUp{MouseButton::left});
    auto moves = events(Kind::move);
    ASSERT_EQ(moves.size(), 2u);
    EXPECT_TRUE(moves[0].modifiers.empty());
    EXPECT_EQ(moves[1].modifiers, (KeyModifiers{KeyModifiers::control}));
    for (const auto& b : events(Kind::button)) EXPECT_EQ(b.modifiers, (KeyModifiers{KeyModifiers::control}));
    EXPECT_TRUE(events(Kind::key).empty());
}

// A key code without a symbol is dropped, even one as large as 0xFFFF, and both kinds of HID key
// frame are dropped as well. Dropping means no event at all, not an event with an empty symbol.
TEST_F(TranslatorTest, UnknownKeyCodesAndHidKeysPostNothing) {
    translator.handle(InputFrame::KeyDown{0x3F, {}});  // fn
    translator.handle(InputFrame::KeyDown{0x34, {}});  // unused
    translator.handle(InputFrame::KeyDown{0xFFFF, {}});
    translator.handle(InputFrame::KeyDownHID{0x04, {}});
    translator.handle(InputFrame::KeyUpHID{0x04, {}});
    EXPECT_TRUE(injector->events().empty());
}

// Pixels are summed per axis, and a wheel event is posted for the whole notches in the sum.
// Negative y turns the wheel down and positive y up; positive x turns it left and negative x
// right.
TEST_F(TranslatorTest, PixelScrollingTurnsWheelsByWholeNotches) {
    const int step = InjectingInputTranslator::kPixelsPerWheelNotch;
    translator.handle(InputFrame::Scroll{0, static_cast<int16_t>(-3 * step)});
    auto wheels = events(Kind::wheel);
    ASSERT_EQ(wheels.size(), 1u);
    EXPECT_EQ(wheels[0].direction, WheelDirection::down);
    EXPECT_EQ(wheels[0].clicks, 3);

    // Small scrolls add up; the rest of a notch waits for the next scroll.
    injector->clearEvents();
    translator.handle(InputFrame::Scroll{0, static_cast<int16_t>(step / 2 + 1)});
    EXPECT_TRUE(events(Kind::wheel).empty());
    // Twice step / 2 + 1 is one or two pixels more than a notch, so one click is posted and the
    // small surplus is carried along.
    translator.handle(InputFrame::Scroll{0, static_cast<int16_t>(step / 2 + 1)});
    wheels = events(Kind::wheel);
    ASSERT_EQ(wheels.size(), 1u);
    EXPECT_EQ(wheels[0].direction, WheelDirection::up);
    EXPECT_EQ(wheels[0].clicks, 1);

    // Turning back starts afresh; horizontal scrolling uses the horizontal wheel.
    injector->clearEvents();
    // Vertically one pixel short of a notch downwards, so only the horizontal wheel turns. The
    // upward surplus from before must be thrown away here, not subtracted.
    translator.handle(InputFrame::Scroll{static_cast<int16_t>(step), static_cast<int16_t>(-step + 1)});
    wheels = events(Kind::wheel);
    ASSERT_EQ(wheels.size(), 1u);
    EXPECT_EQ(wheels[0].direction, WheelDirection::left);
    // The single pixel completes the notch: (-step + 1) - 1 = -step. Had the upward surplus been
    // kept, the sum would still fall short. The list wasn't cleared, so the left turn is still at
    // 0, and the vertical wheel comes before the horizontal one.
    translator.handle(InputFrame::Scroll{static_cast<int16_t>(-2 * step), -1});
    wheels = events(Kind::wheel);
    ASSERT_EQ(wheels.size(), 3u);
    EXPECT_EQ(wheels[1].direction, WheelDirection::down);
    EXPECT_EQ(wheels[2].direction, WheelDirection::right);
    EXPECT_EQ(wheels[2].clicks, 2);
}

TEST_F(TranslatorTest, TextIsTypedWholeHoweverLong) {
    // The escape for the last byte ends at z, which is no hex digit, so the string is the three
    // characters named here in six bytes.
    const std::string astral = "a\xF0\x9F\x98\x80z";  // a, U+1F600, z
    translator.handle(InputFrame::UnicodeText{astral});
    translator.handle(InputFrame::UnicodeText{""});
    std::string huge;
    for (size_t i = 0; i < 30000; ++i) huge += "\xC3\xA9";  // é: 60,000 bytes
    translator.handle(InputFrame::UnicodeText{huge});
    translator.handle(InputFrame::KeyDown{0x00, {}});
    auto all = injector->events();
    // Three events for four frames: the empty text posts nothing, and the 60,000 bytes arrive as
    // one event, not in pieces.
    ASSERT_EQ(all.size(), 3u);
    EXPECT_EQ(all[0].text, astral);
    EXPECT_EQ(all[1].text, huge);
    EXPECT_EQ(all[2].kind, Kind::key);  // what follows the text comes after it
}

// Releases follow what the translator itself has recorded as pressed, so releasing twice or with
// nothing held is harmless. Giving keys back is a separate call that the caller makes afterwards.
TEST_F(TranslatorTest, ReleaseAllLetsGoOfEverythingHeld) {
    translator.releaseAll();
    EXPECT_TRUE(injector->events().empty());  // nothing held, nothing posted

    translator.handle(InputFrame::MouseDown{MouseButton::left});
    translator.handle(InputFrame::MouseDown{MouseButton::right});
    translator.handle(InputFrame::SetModifiers{ModifierFlags::option | ModifierFlags::command});
    translator.handle(InputFrame::KeyDown{0x00, {}});
    injector->clearEvents();
    translator.releaseAll();
    EXPECT_TRUE(injector->buttonsDown().empty());
    EXPECT_TRUE(injector->keysDown().empty());
    EXPECT_EQ(events(Kind::button).size(), 2u);
    EXPECT_EQ(events(Kind::key).size(), 1u);  // the held modifiers were flags: only the a
    EXPECT_TRUE(injector->giveBacks().empty());  // that comes after, by itself
    translator.giveBackKeys();
    // The 3 matches the events posted since the clear, two button releases and one key release, so
    // the give-back came after them.
    EXPECT_EQ(injector->giveBacks(), std::vector<size_t>{3});

    injector->clearEvents();
    // The first releaseAll also emptied the record of what is held, so a second one finds nothing
    // to post.
    translator.releaseAll();
    EXPECT_TRUE(injector->events().empty());
}

TEST_F(TranslatorTest, ReleasesOfWhatThePhoneDoesNotHoldPostNothing) {
    // Their presses were dropped, or came before a release already: a release posted anyway would
    // press the modifiers around it (a lone Super opens a desktop's overview) or bind a key.
    translator.handle(InputFrame::KeyDown{0x01, {}});
    translator.handle(InputFrame::KeyUp{0x01, {}});
    translator.handle(InputFrame::MouseDown{MouseButton::middle});
    translator.handle(InputFrame::MouseUp{MouseButton::middle});
    // Command is held on purpose: a release that slipped through would bring Control with it and
    // show up in the events.
    translator.handle(InputFrame::SetModifiers{ModifierFlags::command});
    injector->clearEvents();
    const InputFrame releases[] = {
        InputFrame::KeyUp{0x00, {}},                      // never pressed
        InputFrame::KeyUp{0x00, ModifierFlags::command},  // never pressed, modifiers with it
        InputFrame::KeyUp{0x01, {}},                      // released already
        InputFrame::KeyUp{0x37, {}},                      // the Command key itself
        InputFrame::MouseUp{MouseButton::left},           // never pressed
        InputFrame::MouseUp{MouseButton::right},          // never pressed
        InputFrame::MouseUp{MouseButton::middle},         // released already
    };
    for (const auto& release : releases) translator.handle(release);
    EXPECT_TRUE(injector->events().empty());

    // Pressed, it is released as before.
    translator.handle(InputFrame::KeyDown{0x00, {}});
    translator.handle(InputFrame::KeyUp{0x00, {}});
    translator.handle(InputFrame::MouseDown{MouseButton::left});
    translator.handle(InputFrame::MouseUp{MouseButton::left});
    // Counted from the clear above, so the refused releases would show here as well. Two events of
    // each kind are exactly the presses and releases just sent.
    ASSERT_EQ(events(Kind::key).size(), 2u);
    EXPECT_FALSE(events(Kind::key)[1].down);
    ASSERT_EQ(events(Kind::button).size(), 2u);
    EXPECT_FALSE(events(Kind::button)[1].down);
    EXPECT_TRUE(injector->keysDown().empty());
    EXPECT_TRUE(injector->buttonsDown().empty());
}

// Failed posts are neither thrown to the caller nor kept for later. Once the display is back the
// event list is still empty, and the next move posts exactly one event.
TEST_F(TranslatorTest, NoDisplayServerPostsNothingAndGoesOn) {
    injector->setUnavailable(true);
    translator.handle(InputFrame::MouseMove{1, 1});
    translator.handle(InputFrame::MouseMoveAbsolute{1, 1});
    translator.handle(InputFrame::MouseClick{MouseButton::left, 2});
    translator.handle(InputFrame::KeyDown{0x00, {}});
    translator.releaseAll();
    injector->setUnavailable(false);
    EXPECT_TRUE(injector->events().empty());
    translator.handle(InputFrame::MouseMoveAbsolute{0, 0});
    EXPECT_EQ(events(Kind::move).size(), 1u);
}

}  // namespace
