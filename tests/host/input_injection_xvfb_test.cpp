// Input injection on a real X display (Xvfb): the translator's events as a test window and the
// server see them, and what a phone's session holds as the server keeps it.

#include <gtest/gtest.h>

#include "app/host/captured_display.h"
#include "app/host/deadline_scheduler.h"
#include "app/host/fake_action_performer.h"
#include "app/host/fake_agent_services.h"
#include "app/host/injecting_input_translator.h"
#include "app/host/session_runner.h"
#include "kit/fake_wall_clock.h"
#include "kit/secure_session.h"
#include "platform/fake/fake_log_sink.h"
#include "platform/cancellation.h"
#include "platform/fake/fake_screen_capturer.h"
#include "platform/fake/fake_video_encoder.h"
#include "platform/linux/x11_input_injector.h"
#include "platform/unicode.h"
#include "tests/kit/loopback.h"
#include "tests/support/wait.h"

#include "tests/host/x_test_window.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

#include <X11/XF86keysym.h>
#include <X11/XKBlib.h>
#include <X11/extensions/Xrandr.h>
#include <X11/keysym.h>

#include <thread>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/asio/thread_pool.hpp>

namespace {

using kit::InputFrame;
using kit::ModifierFlags;
using kit::MouseButton;
using test_support::XTestWindow;
using Seen = XTestWindow::Seen;

// The screen size is also the divisor in moveTo and the source of the edge positions expected
// below, so the tests follow when it changes, apart from those with fixed pixels.
constexpr int kWidth = 1024, kHeight = 768;

// One X server serves the whole suite, because starting one is slow, while the window, the
// injector and the translator are new for each test. Whatever a test leaves on the server, such as
// a held key, a lock or a layout, would reach the next one, so it has to be undone.
class XvfbInputTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { display_ = new test_support::VirtualDisplay(kWidth, kHeight); }
    static void TearDownTestSuite() {
        delete display_;
        display_ = nullptr;
    }

    // The window covers the whole screen, so pointer events reach it wherever a test moves the
    // pointer, and its coordinates equal the screen's.
    XvfbInputTest() {
        host::CapturedDisplay::clear();
        window = std::make_unique<XTestWindow>(display_->name(), 0, 0, kWidth, kHeight);
        injector = std::make_shared<platform::X11InputInjector>(display_->name());
        translator = std::make_unique<host::InjectingInputTranslator>(injector, clock);
    }
    // Lets go of buttons and keys while the injector still has its connection. The server outlives
    // the test, so a key left down here would still be down for the next one.
    ~XvfbInputTest() override {
        translator->releaseAll();
        translator.reset();
        injector.reset();
    }

    // Where the server has the pointer now.
    std::pair<int, int> pointer() {
        // Asks over the window's connection and not through the injector, so the answer is the
        // server's own and doesn't rest on what the injector believes.
        Window root, child;
        int x = 0, y = 0, wx, wy;
        unsigned mask;
        XQueryPointer(window->connection(), DefaultRootWindow(window->connection()), &root, &child, &x, &y,
                      &wx, &wy, &mask);
        return {x, y};
    }
    // Moves to a pixel with an absolute move.
    void moveTo(int x, int y) {
        // The division cuts off the fraction: 200 * 65535 / 1024 is sent as 12799, which maps back
        // to 199.99. The loss is less than a sixty-fourth of a pixel, and the injector's rounding
        // brings it back to 200.
        translator->handle(InputFrame::MouseMoveAbsolute{static_cast<uint16_t>(x * 65535 / kWidth),
                                                         static_cast<uint16_t>(y * 65535 / kHeight)});
    }
    size_t count(int type) { return window->of(type).size(); }
    bool waitForCount(int type, size_t n) {
        // Waits for at least n events of the type seen since the last clear. More may have come,
        // so a test that needs an exact number checks it afterwards.
        return window->waitFor([&](const std::vector<Seen>&) { return count(type) >= n; });
    }

    static test_support::VirtualDisplay* display_;
    std::shared_ptr<kit::FakeWallClock> clock = std::make_shared<kit::FakeWallClock>();
    std::unique_ptr<XTestWindow> window;
    std::shared_ptr<platform::X11InputInjector> injector;
    std::unique_ptr<host::InjectingInputTranslator> translator;
};

test_support::VirtualDisplay* XvfbInputTest::display_ = nullptr;

TEST_F(XvfbInputTest, PointerPositionsReadBackAfterMoves) {
    struct Step {
        InputFrame frame;
        std::pair<int, int> expected;
    };
    // The steps build on each other: (100, 50) moved by (-30, 20) is (70, 70), and the largest
    // deltas then run into the edges. An absolute 32768 is 512.008 of 1024 and reads back as 512;
    // full scale is 1024, one past the screen, and reads back as 1023.
    const Step steps[] = {
        {InputFrame::MouseMoveAbsolute{0, 0}, {0, 0}},
        {InputFrame::MouseMove{100, 50}, {100, 50}},
        {InputFrame::MouseMove{-30, 20}, {70, 70}},
        {InputFrame::MouseMove{32767, 0}, {kWidth - 1, 70}},
        {InputFrame::MouseMove{0, 32767}, {kWidth - 1, kHeight - 1}},
        {InputFrame::MouseMove{-32768, -32768}, {0, 0}},
        {InputFrame::MouseMoveAbsolute{32768, 32768}, {512, 384}},
        {InputFrame::MouseMoveAbsolute{65535, 65535}, {kWidth - 1, kHeight - 1}},
    };
    for (const auto& step : steps) {
        translator->handle(step.frame);
        EXPECT_EQ(pointer(), step.expected);
    }
}

TEST_F(XvfbInputTest, DragsWhileTheLeftButtonIsHeld) {
    moveTo(100, 100);
    translator->handle(InputFrame::MouseDown{MouseButton::left});
    translator->handle(InputFrame::MouseMove{10, 0});
    translator->handle(InputFrame::MouseMove{10, 0});
    translator->handle(InputFrame::MouseUp{MouseButton::left});
    translator->handle(InputFrame::MouseMove{10, 0});
    ASSERT_TRUE(waitForCount(ButtonRelease, 1));
    // The last move comes after the button release, so waiting for the release alone could miss
    // it. It ends at 100 + 3 * 10 = 130.
    ASSERT_TRUE(window->waitFor([&](const std::vector<Seen>& seen) {
        return !seen.empty() && seen.back().type == MotionNotify && seen.back().x == 130;
    }));
    // Motions before the press are skipped, since moveTo makes one of its own. The button bit in a
    // motion's state tells a drag, at 110 and 120, from the bare move to 130.
    std::vector<std::pair<int, bool>> motions;  // x, dragging
    bool afterPress = false;
    for (const auto& s : window->seen()) {
        if (s.type == ButtonPress) afterPress = true;
        if (s.type == MotionNotify && afterPress) motions.push_back({s.x, (s.state & Button1Mask) != 0});
    }
    EXPECT_EQ(motions, (std::vector<std::pair<int, bool>>{{110, true}, {120, true}, {130, false}}));
}

TEST_F(XvfbInputTest, ClicksLandWithTheirCountAtTheMovedToPoint) {
    moveTo(200, 300);
    window->clear();
    translator->handle(InputFrame::MouseClick{MouseButton::left, 2});
    translator->handle(InputFrame::MouseClick{MouseButton::right, 0});
    // Two pairs for the double click and one for the count of 0, so three releases. Waiting for
    // the last event of the sequence means the presses have arrived as well.
    ASSERT_TRUE(waitForCount(ButtonRelease, 3));
    auto presses = window->of(ButtonPress);
    ASSERT_EQ(presses.size(), 3u);
    EXPECT_EQ(presses[0].button, 1u);
    EXPECT_EQ(presses[1].button, 1u);
    EXPECT_EQ(presses[2].button, 3u);
    for (const auto& p : presses) EXPECT_EQ(std::make_pair(p.x, p.y), std::make_pair(200, 300));
    // The two presses of the double click come within any double-click interval.
    EXPECT_LT(presses[1].arrived - presses[0].arrived, std::chrono::milliseconds(250));

    // Within half a second of the move the click still goes to the moved-to point, even though
    // the pointer is now elsewhere.
    XWarpPointer(window->connection(), None, DefaultRootWindow(window->connection()), 0, 0, 0, 0, 600, 500);
    // The warp is made on the window's connection, so the translator knows nothing of it. The sync
    // has the server carry it out before the window's list is cleared and the click is sent.
    XSync(window->connection(), False);
    window->clear();
    clock->advance(0.4);
    translator->handle(InputFrame::MouseClick{MouseButton::left, 1});
    ASSERT_TRUE(waitForCount(ButtonPress, 1));
    EXPECT_EQ(window->of(ButtonPress)[0].x, 200);
    EXPECT_EQ(window->of(ButtonPress)[0].y, 300);

    // Past half a second the click goes to where the pointer is now, wherever that is.
    clock->advance(0.2);
    // Warped again because the click before took the pointer back to (200, 300). The clock now
    // stands 0.6 seconds after the move; had that click renewed the half second, this one would
    // still land on the old point.
    XWarpPointer(window->connection(), None, DefaultRootWindow(window->connection()), 0, 0, 0, 0, 600, 500);
    XSync(window->connection(), False);
    window->clear();
    translator->handle(InputFrame::MouseClick{MouseButton::left, 1});
    ASSERT_TRUE(waitForCount(ButtonPress, 1));
    EXPECT_EQ(window->of(ButtonPress)[0].x, 600);
    EXPECT_EQ(window->of(ButtonPress)[0].y, 500);
}

// X has no wheel events for a core client: a notch is a press and release of button 4 for up, 5
// for down, 6 for left and 7 for right. The second frame scrolls both ways, and its vertical notch
// comes first, hence 4 before 6.
TEST_F(XvfbInputTest, ScrollingTurnsTheWheels) {
    moveTo(500, 500);
    window->clear();
    const int notch = host::InjectingInputTranslator::kPixelsPerWheelNotch;
    translator->handle(InputFrame::Scroll{0, static_cast<int16_t>(-2 * notch)});
    translator->handle(InputFrame::Scroll{static_cast<int16_t>(notch), static_cast<int16_t>(notch)});
    ASSERT_TRUE(waitForCount(ButtonRelease, 4));
    std::vector<unsigned> buttons;
    for (const auto& p : window->of(ButtonPress)) buttons.push_back(p.button);
    EXPECT_EQ(buttons, (std::vector<unsigned>{5, 5, 4, 6}));
}

TEST_F(XvfbInputTest, KeysArriveWithHeldAndOwnModifiersOnPressAndRelease) {
    translator->handle(InputFrame::SetModifiers{ModifierFlags::shift});
    translator->handle(InputFrame::KeyDown{0x08, ModifierFlags::command});  // c
    translator->handle(InputFrame::KeyUp{0x08, ModifierFlags::command});
    translator->handle(InputFrame::KeyDown{0x12, {}});  // 1
    translator->handle(InputFrame::KeyUp{0x12, {}});
    translator->handle(InputFrame::SetModifiers{});
    translator->handle(InputFrame::KeyDown{0x08, ModifierFlags::control});
    translator->handle(InputFrame::KeyUp{0x08, ModifierFlags::control});
    // The second release of c is the last letter event sent, so once it is here the earlier
    // presses and releases are too.
    ASSERT_TRUE(window->waitFor([&](const std::vector<Seen>&) {
        size_t letters = 0;
        for (const auto& s : window->of(KeyRelease))
            if (s.keysym == XK_c) ++letters;
        return letters == 2;
    }));
    using Key = std::pair<KeySym, unsigned>;
    // Leaves out the modifier keys' own events and looks at three modifier bits of the state. The
    // keysym compared is the key's unshifted one: the 1 typed with Shift counts as XK_1 here, and
    // shows as an exclamation mark only in typed().
    const auto keys = [&](int type) {
        std::vector<Key> out;
        for (const auto& s : window->of(type))
            if (s.keysym == XK_c || s.keysym == XK_1)
                out.push_back({s.keysym, s.state & (ShiftMask | ControlMask | Mod4Mask)});
        return out;
    };
    // The held Shift applies to the first two keys and is gone for the third. The first also has
    // its own Command, which arrives as Control and must not linger on the 1.
    const std::vector<Key> expected{{XK_c, ShiftMask | ControlMask}, {XK_1, ShiftMask}, {XK_c, ControlMask}};
    EXPECT_EQ(keys(KeyPress), expected);
    // Releases must show the same modifiers as presses, so the modifiers have to be down again
    // around a key's release and not just around its press.
    EXPECT_EQ(keys(KeyRelease), expected);
    EXPECT_EQ(window->typed().find('!') != std::string::npos, true);  // shift + 1 on a US layout
}

TEST_F(XvfbInputTest, CommandCArrivesAsControlCOrAsSuperCByChoice) {
    struct Case {
        host::CommandKey commandKey;
        unsigned mask;
    };
    for (const auto& c :
         {Case{host::CommandKey::control, ControlMask}, Case{host::CommandKey::super, Mod4Mask}}) {
        // A separate translator on the fixture's injector, since the choice of key is fixed at
        // construction.
        host::InjectingInputTranslator each(injector, clock, c.commandKey);
        window->clear();
        each.handle(InputFrame::KeyDown{0x08, ModifierFlags::command});
        each.handle(InputFrame::KeyUp{0x08, ModifierFlags::command});
        // c goes down and up, each time between a press and a release of the modifier.
        ASSERT_TRUE(waitForCount(KeyRelease, 3));
        // The first of the pair holds the event type, not a keysym. Taking it from seen() keeps
        // press and release in the order they arrived.
        std::vector<std::pair<KeySym, unsigned>> letters;
        for (const auto& s : window->seen())
            if (s.keysym == XK_c)
                letters.push_back({static_cast<KeySym>(s.type), s.state & (ControlMask | Mod4Mask)});
        EXPECT_EQ(letters,
                  (std::vector<std::pair<KeySym, unsigned>>{{KeyPress, c.mask}, {KeyRelease, c.mask}}));
    }
}

TEST_F(XvfbInputTest, CommandHeldThroughAClickGivesAControlClickAndNoLoneKeyPress) {
    moveTo(200, 300);
    window->clear();
    translator->handle(InputFrame::SetModifiers{ModifierFlags::command});
    // A bare move while Command is held must not press Control; a press posted for it would be an
    // extra entry in the list below.
    translator->handle(InputFrame::MouseMove{1, 0});
    translator->handle(InputFrame::MouseClick{MouseButton::left, 1});
    translator->handle(InputFrame::SetModifiers{});
    ASSERT_TRUE(waitForCount(KeyRelease, 1));
    std::vector<std::pair<int, unsigned>> seen;  // type, Control in the state
    for (const auto& s : window->seen())
        if (s.type != MotionNotify) seen.push_back({s.type, s.state & ControlMask});
    // An X event's state is the one just before the event. Control's own press therefore shows 0,
    // and its release still shows Control.
    EXPECT_EQ(seen, (std::vector<std::pair<int, unsigned>>{{KeyPress, 0},
                                                           {ButtonPress, ControlMask},
                                                           {ButtonRelease, ControlMask},
                                                           {KeyRelease, ControlMask}}));
    EXPECT_EQ(window->of(KeyPress).at(0).keysym, static_cast<KeySym>(XK_Control_L));
}

// Caps Lock reaches the translator once as a key's own flag and once through SetModifiers. Either
// way the letter is upper case, while the 1 stays a digit and does not become an exclamation mark.
TEST_F(XvfbInputTest, CapsLockTypesUpperCaseLetters) {
    translator->handle(InputFrame::KeyDown{0x00, ModifierFlags::capsLock});  // a
    translator->handle(InputFrame::KeyUp{0x00, ModifierFlags::capsLock});
    translator->handle(InputFrame::SetModifiers{ModifierFlags::capsLock});
    translator->handle(InputFrame::KeyDown{0x0B, {}});  // b
    translator->handle(InputFrame::KeyUp{0x0B, {}});
    translator->handle(InputFrame::KeyDown{0x12, {}});  // 1
    translator->handle(InputFrame::KeyUp{0x12, {}});
    ASSERT_TRUE(window->waitFor([&](const std::vector<Seen>&) { return window->typed().size() >= 3; }));
    EXPECT_EQ(window->typed(), "AB1");
}

TEST_F(XvfbInputTest, ALongTextArrivesWholeAndWhatFollowsComesAfterIt) {
    std::string text;
    for (int i = 0; text.size() < 5000; ++i) text += "The quick brown fox " + std::to_string(i) + ", ";
    // The text is plain ASCII, so cutting it to 5000 bytes splits no character.
    text.resize(5000);
    translator->handle(InputFrame::UnicodeText{text});
    translator->handle(InputFrame::KeyDown{0x07, {}});  // x
    translator->handle(InputFrame::KeyUp{0x07, {}});
    // One byte more than the text, for the x. If the key overtook the text, the x would stand
    // somewhere inside the string and the comparison would fail.
    ASSERT_TRUE(window->waitFor([&](const std::vector<Seen>&) { return window->typed().size() >= 5001; },
                                std::chrono::seconds(60)))
        << window->typed().size();
    EXPECT_EQ(window->typed(), text + "x");
}

TEST_F(XvfbInputTest, UnicodeTextArrivesInTheFocusedWindow) {
    const std::string text = "Grüße, мир! 中文 ½ x";
    translator->handle(InputFrame::UnicodeText{text});
    // The x is a marker: it occurs only at the end of the text, so its arrival means that what was
    // sent before it has been read.
    ASSERT_TRUE(window->waitFor([&](const std::vector<Seen>&) { return window->typed().ends_with("x"); }))
        << window->typed();
    EXPECT_EQ(window->typed(), text);
}

// What the keyboard has locked and latched, as the X server has it.
struct Locks {
    // Masks of the real modifier bits, as the server keeps them. The group counts from 0, so 1 is
    // the second layout of a list such as us,ru.
    unsigned locked = 0, latched = 0;
    int group = 0;
    bool operator==(const Locks&) const = default;
};

// googletest finds this by its name and namespace and prints a failed comparison with it. The
// masks are in hex, and the stream goes back to decimal for the group.
void PrintTo(const Locks& locks, std::ostream* out) {
    *out << "locked " << std::hex << locks.locked << ", latched " << locks.latched << ", group " << std::dec
         << locks.group;
}

// Fetches the state from the server, so changes made by the injector on its own connection are
// seen too.
Locks locksOf(Display* x) {
    XkbStateRec state{};
    XkbGetState(x, XkbUseCoreKbd, &state);
    return {state.locked_mods, state.latched_mods, state.locked_group};
}

// The mask 0xff covers the eight real modifiers, so bits missing from the wanted set are cleared
// and not left alone. An empty Locks thus unlocks everything and returns to the first group. The
// sync makes the state hold before the next step on another connection.
void setLocks(Display* x, const Locks& locks) {
    XkbLockModifiers(x, XkbUseCoreKbd, 0xff, locks.locked);
    XkbLatchModifiers(x, XkbUseCoreKbd, 0xff, locks.latched);
    XkbLockGroup(x, XkbUseCoreKbd, static_cast<unsigned>(locks.group));
    XSync(x, False);
}

// A layout for one test, and nothing locked; the display's own layout and no locks afterwards.
class TestLayout {
public:
    TestLayout(const std::string& display, const char* layout) : display_(display) { set(layout); }
    // Runs at the end of each loop pass, so the next layout starts from us with nothing locked,
    // also when an assertion ends the test early.
    ~TestLayout() { set("us"); }
    // Not copyable: a copy going out of scope would put the display back to us while the original
    // is still in use.
    TestLayout(const TestLayout&) = delete;
    TestLayout& operator=(const TestLayout&) = delete;

    void set(const char* layout) {
        // setxkbmap changes the map on the server for every client. The locks are cleared after
        // it, since a modifier locked under the old layout may mean another key under the new one.
        const auto result = test_support::runProcess({"setxkbmap", "-display", display_, layout});
        EXPECT_EQ(result.exitCode, 0) << result.output;
        Display* x = XOpenDisplay(display_.c_str());
        setLocks(x, {});
        XCloseDisplay(x);
    }

private:
    std::string display_;
};

// The modifiers a lock or latch of these keys sets, in the layout the display has now.
unsigned modifiersOf(Display* x, std::initializer_list<KeySym> keys) {
    // Asks the current map which modifier bits the symbols are bound to, so it must be called
    // after the layout is set. A symbol the layout doesn't bind adds 0.
    unsigned mask = 0;
    for (KeySym key : keys) mask |= XkbKeysymToModifiers(x, key);
    return mask;
}

// Typing has to work around the lock and then put it back. Restoring a latch is the harder part:
// an ordinary key press uses a latch up, yet the same latched bits are expected afterwards.
TEST_F(XvfbInputTest, TextArrivesAsWrittenWhateverIsLockedOrLatchedAndTheLocksStayAsTheyWere) {
    struct Case {
        const char* name;
        const char* layout;
        std::initializer_list<KeySym> locked, latched;
        int group;
        std::string text;
    };
    const std::string mixed = "Hello World, password: Secret123! Gr\u00fc\u00dfe \u041f\u0440\u0438\u0432\u0435\u0442 "
                              "\u4e2d\u6587 ~|";
    // What would go wrong without care: under Caps Lock the letters change case, in the Russian
    // group the Latin keys give Cyrillic, with AltGr locked on the German layout q, e and 7 give
    // @, the euro sign and {, and with Shift latched the first h would come out as H.
    const Case cases[] = {
        {"Caps Lock", "us", {XK_Caps_Lock}, {}, 0, mixed},
        {"Caps Lock and a Russian group", "us,ru", {XK_Caps_Lock}, {}, 1, mixed},
        {"Caps Lock on a German layout", "de", {XK_Caps_Lock}, {}, 0,
         "Gr\u00fc\u00dfe \u00c4\u00d6\u00dc \u00e4\u00f6\u00fc @\u20ac{} Hello " + mixed},
        {"Num Lock", "us", {XK_Num_Lock}, {}, 0, "0123456789 .,+-*/= Hello"},
        {"Caps Lock and Num Lock", "us", {XK_Caps_Lock, XK_Num_Lock}, {}, 0, "0123456789 .+-*/ Hello"},
        {"AltGr locked", "de", {XK_ISO_Level3_Shift}, {}, 0, "qe7 Hello @\u20ac{"},
        {"Shift latched", "us", {}, {XK_Shift_L}, 0, "hello World"},
        {"Control latched", "us", {}, {XK_Control_L}, 0, "hello World"},
    };
    Display* x = window->connection();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestLayout layout(display_->name(), c.layout);
        const Locks locks{modifiersOf(x, c.locked), modifiersOf(x, c.latched), c.group};
        // Guards against an empty case: if the layout bound none of the named keys, the masks
        // would be 0 and the text would pass with nothing locked.
        ASSERT_NE(locks, Locks{});
        setLocks(x, locks);
        // Confirms that the server took the state, so that the later comparison is against
        // something that really held.
        ASSERT_EQ(locksOf(x), locks);
        window->clear();
        // A phone's text: the translator hands it to the injector as the agent's type action does.
        translator->handle(InputFrame::UnicodeText{c.text});
        // The result is not checked: if the wait times out, the next line shows the text that did
        // arrive, which says more.
        window->waitFor([&](const std::vector<Seen>&) { return window->typed().size() >= c.text.size(); });
        EXPECT_EQ(window->typed(), c.text);
        // Compared after the text is in, so a lock switched off for typing and not put back, or a
        // latch used up by a key, fails here.
        EXPECT_EQ(locksOf(x), locks);
    }
}

TEST_F(XvfbInputTest, AKeyNamedByTheAgentTypesWhatItNamesAndAPhonesKeyKeepsTheLocksMeaning) {
    struct Press {
        KeySym symbol;
        bool asNamed;  // the agent's key, else a phone's
    };
    struct Case {
        const char* name;
        std::initializer_list<KeySym> locked;
        std::vector<Press> presses;  // each pressed and released, the Shift_L ones held until the end
        std::vector<KeySym> arrived;  // what the window's key presses mean, modifier keys left out
    };
    // Several pairs share one key in the usual PC keymaps and differ by modifiers: KP_7 and
    // KP_Home by Num Lock, Print and Sys_Req by Alt, Pause and Break by Control. Under Caps Lock a
    // held Shift would turn r back to lower case, so a key pressed as named needs the lock kept
    // out of the way.
    const Case cases[] = {
        {"r under Caps Lock", {XK_Caps_Lock}, {{XK_r, true}}, {XK_r}},
        {"shift+r under Caps Lock", {XK_Caps_Lock}, {{XK_Shift_L, true}, {XK_r, true}}, {XK_R}},
        {"a phone's r under Caps Lock", {XK_Caps_Lock}, {{XK_r, false}}, {XK_R}},
        {"the keypad's 7 and Home", {XK_Num_Lock}, {{XK_KP_7, true}, {XK_KP_Home, true}}, {XK_KP_7, XK_KP_Home}},
        {"Sys_Req and Break", {}, {{XK_Sys_Req, true}, {XK_Break, true}}, {XK_Sys_Req, XK_Break}},
        {"Print and Pause", {}, {{XK_Print, true}, {XK_Pause, true}}, {XK_Print, XK_Pause}},
    };
    Display* x = window->connection();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Locks locks{modifiersOf(x, c.locked), 0, 0};
        setLocks(x, locks);
        window->clear();
        std::vector<KeySym> held;
        for (const Press& press : c.presses) {
            // Chooses between the two entry points of the injector: pressKeyAsNamed must give the
            // symbol whatever is locked, while pressKey leaves the lock in force, so r arrives as
            // R.
            const auto pressKey = [&](bool down) {
                return press.asNamed ? injector->pressKeyAsNamed(static_cast<platform::KeySymbol>(press.symbol), down, {})
                                     : injector->pressKey(static_cast<platform::KeySymbol>(press.symbol), down, {});
            };
            ASSERT_TRUE(pressKey(true));
            // A modifier stays down so that it applies to the keys after it; other keys are
            // released at once.
            if (IsModifierKey(press.symbol))
                held.push_back(press.symbol);
            else
                ASSERT_TRUE(pressKey(false));
        }
        // The shared display must have no modifier left down when the next case begins.
        for (KeySym key : held) ASSERT_TRUE(injector->pressKeyAsNamed(static_cast<platform::KeySymbol>(key), false, {}));
        // Reads levelSymbol, the symbol that the modifiers and locks in force select on the key,
        // and not the plain keysym. Modifier presses are left out, because the injector may press
        // some itself to reach a symbol.
        const auto arrived = [&] {
            std::vector<KeySym> symbols;
            for (const auto& s : window->of(KeyPress))
                if (!IsModifierKey(s.levelSymbol)) symbols.push_back(s.levelSymbol);
            return symbols;
        };
        window->waitFor([&](const std::vector<Seen>&) { return arrived().size() >= c.arrived.size(); });
        EXPECT_EQ(arrived(), c.arrived);
        EXPECT_EQ(locksOf(x), locks);
    }
    // The server is the suite's, and this test has no TestLayout to clear the last case's lock for
    // it.
    setLocks(x, {});
}

// The same in a real xterm, whose program writes each line it reads to a file.
TEST(X11InputInjector, APhonesTextReachesAProgramInARealXtermAsSentUnderCapsLockAndAnotherGroup) {
    // Checked before a display is started, so a machine without xterm skips the test and doesn't
    // fail it.
    if (!test_support::haveProgram("xterm")) GTEST_SKIP() << "xterm is not installed";
    test_support::VirtualDisplay display(1024, 768);
    const auto layout = test_support::runProcess({"setxkbmap", "-display", display.name(), "us,ru"});
    ASSERT_EQ(layout.exitCode, 0) << layout.output;
    test_support::TempDir dir;
    const auto lines = dir.path() / "lines";
    // Created empty beforehand, so the loops below can read it before the shell in xterm has
    // opened it.
    test_support::writeFile(lines, "");
    // The file's path is passed as the argument after the script, which the shell sees as $0, so
    // the path needs no quoting inside the script. The UTF-8 locale is needed for xterm to hand on
    // the characters beyond ASCII.
    test_support::BackgroundProcess xterm(
        {"xterm", "-display", display.name(), "-geometry", "100x20+0+0", "-e", "sh", "-c", "exec cat > \"$0\"",
         lines.string()},
        {{"LC_ALL", "C.UTF-8"}});
    auto injector = std::make_shared<platform::X11InputInjector>(display.name());
    host::InjectingInputTranslator translator(injector);
    // With no window manager the keys go to the window under the pointer.
    ASSERT_TRUE(injector->movePointer({100, 100}, {}));
    // The xterm may not have its window or its program yet, and keys typed before that are lost.
    // So the line is typed again every second until something is in the file, which may then hold
    // several such lines.
    ASSERT_TRUE(test_support::waitUntil(
        [&] {
            translator.handle(InputFrame::UnicodeText{"ready\n"});
            return test_support::waitUntil([&] { return !test_support::readFile(lines).empty(); },
                                           std::chrono::seconds(1));
        },
        std::chrono::seconds(60)))
        << "xterm never read a line";

    Display* x = XOpenDisplay(display.name().c_str());
    ASSERT_NE(x, nullptr);
    // Caps Lock by its core modifier bit, and group 1, the Russian one of us,ru.
    const Locks locks{LockMask, 0, 1};
    setLocks(x, locks);
    const std::string text = "Hello World, password: Secret123! Gr\u00fc\u00dfe \u041f\u0440\u0438\u0432\u0435\u0442 \u4e2d\u6587";
    translator.handle(InputFrame::UnicodeText{text + "\n"});
    // Gives the last complete line with its newline, or nothing while the line is unfinished. The
    // search starts two from the end to step over the closing newline: in "ready\\nHi\\n", 9
    // characters, it starts at 7, finds the newline at 5 and returns "Hi\\n".
    const auto lastLine = [&] {
        const std::string all = test_support::readFile(lines);
        const auto start = all.rfind('\n', all.size() >= 2 ? all.size() - 2 : 0);
        return all.ends_with("\n") ? all.substr(start == std::string::npos ? 0 : start + 1) : std::string();
    };
    // The terminal passes a line on only when its newline is typed, so the text was sent with one
    // and is compared with one.
    EXPECT_TRUE(test_support::waitUntil([&] { return lastLine() == text + "\n"; }, std::chrono::seconds(30)))
        << test_support::readFile(lines);
    EXPECT_EQ(locksOf(x), locks);
    XCloseDisplay(x);
}

// Killed while it types under Caps Lock, at any moment, a process leaves the lock on and no key
// down: each character's events, the lock set aside and put back among them, go in one write.
TEST(X11InputInjector, AProcessKilledWhileTypingUnderCapsLockLeavesTheLockOnAndNoKeyDown) {
    test_support::VirtualDisplay display(1024, 768);
    XTestWindow window(display.name(), 0, 0, 1024, 768);
    Display* x = window.connection();
    const Locks locks{LockMask, 0, 0};
    setLocks(x, locks);
    std::string text;
    while (text.size() < 100'000) text += "Hello World, Secret123! ";
    // The moment of the kill matters, so it is moved: the rounds wait for 50, 87, 124 and so on up
    // to 309 characters. The sentence is 24 characters long, so these fall at different places in
    // it.
    for (int round = 0; round < 8; ++round) {
        // Cleared before the typist starts: on a busy machine it types before this thread runs on.
        window.clear();
        const pid_t typist = fork();
        ASSERT_GE(typist, 0);
        if (typist == 0) {
            // The child opens a connection of its own and leaves the parent's alone, because two
            // processes writing on one X connection would mix up its protocol stream.
            platform::X11InputInjector injector(display.name());
            injector.typeText(text, platform::Cancellation::none());
            // Ends the child without running the parent's destructors or the rest of the test
            // program in it.
            _exit(0);
        }
        // The window reads along until the typist has typed a while, a different while each round.
        const std::size_t typed = 50 + 37 * static_cast<std::size_t>(round);
        EXPECT_TRUE(window.waitFor([&](const std::vector<Seen>&) { return window.typed().size() >= typed; },
                                   std::chrono::seconds(30)))
            << "round " << round << ": waited for " << typed << " characters, the window read \"" << window.typed()
            << "\"";
        // SIGKILL can't be caught, so the typist gets no chance to tidy up. What the server holds
        // afterwards is the result of the writes that got through.
        kill(typist, SIGKILL);
        // Collects the dead child, so the checks below run when it can no longer send anything and
        // no zombie is left behind.
        waitpid(typist, nullptr, 0);
        XSync(x, False);
        window.read();
        EXPECT_EQ(locksOf(x), locks) << "round " << round;
        // 256 key codes with one bit each, set while the key is down.
        char keys[32];
        XQueryKeymap(x, keys);
        for (char byte : keys) EXPECT_EQ(byte, 0) << "round " << round;
        const std::string got = window.typed();
        // How far the typist got is unknown, so what arrived is compared with as much of the start
        // of the text. A wrong case, a gap or a doubled character shows up here.
        EXPECT_EQ(got, text.substr(0, got.size())) << "round " << round;
    }
}

// `count` characters no key of the default map types, each one different, with Latin between.
std::string charactersTheLayoutLacks(int count) {
    std::string text;
    for (int i = 0; i < count; ++i) {
        // Consecutive characters from U+4E00 on, so no two are the same and a lost or swapped one
        // can't go unnoticed. Each takes three bytes in UTF-8.
        platform::appendUtf8(text, 0x4E00 + static_cast<char32_t>(i));
        // After every 50 characters comes some Latin, which the layout does have, so typing
        // switches between borrowed keys and ordinary ones. For 2000 characters that is 40 * 4
        // bytes more, 6160 in all.
        if (i % 50 == 49) text += " ok ";
    }
    return text;
}

TEST_F(XvfbInputTest, EveryCharacterTheLayoutLacksArrivesInOrderAtFullSpeed) {
    // Far more characters than spare keys, so each key means many characters in turn; the
    // window reads along on this thread as an application's would. Losses came now and then:
    // three runs.
    const std::string text = charactersTheLayoutLacks(2000);
    for (int run = 0; run < 3; ++run) {
        window->clear();
        // Typing goes on its own thread because this one has to read the window meanwhile. A key
        // that is given a new meaning must not be changed again before the window has read the
        // earlier press.
        std::thread typist([&] { EXPECT_TRUE(injector->typeText(text, platform::Cancellation::none())); });
        const bool whole = window->waitFor(
            [&](const std::vector<Seen>&) { return window->typed().size() >= text.size(); }, std::chrono::seconds(120));
        // Joined before the assertion: a failed ASSERT returns from the test, and destroying a
        // thread that is still joinable ends the whole program.
        typist.join();
        ASSERT_TRUE(whole) << "run " << run << ": " << platform::codePointCount(window->typed()) << " characters";
        EXPECT_EQ(window->typed(), text) << "run " << run;
    }
}

TEST_F(XvfbInputTest, OthersEventsGoBetweenThePiecesOfALongTextAndAStopEndsIt) {
    // 4000 characters make 12,320 bytes, long enough for a pointer move and a stop to fall in the
    // middle of the typing.
    const std::string text = charactersTheLayoutLacks(4000);
    platform::CancelSignal stop;
    std::thread typist([&] { injector->typeText(text, stop); });
    // The 300 counts bytes, about a hundred characters, so typing is well under way when the
    // pointer moves.
    ASSERT_TRUE(window->waitFor([&](const std::vector<Seen>&) { return window->typed().size() >= 300; },
                                std::chrono::seconds(60)));
    // Another phone moves the pointer: the move goes in while the text is typed.
    injector->movePointer({321, 123}, {});
    ASSERT_TRUE(window->waitFor([&](const std::vector<Seen>&) { return !window->of(MotionNotify).empty(); }));
    const auto motion = window->of(MotionNotify).back().arrived;
    // Adds up the bytes typed up to the move's arrival. If the injector held the text as one
    // piece, the move would come after the whole of it; less than half shows that it was let in
    // between.
    size_t typedBeforeTheMove = 0;
    for (const auto& s : window->seen())
        if (s.type == KeyPress && s.arrived <= motion) typedBeforeTheMove += s.text.size();
    EXPECT_LT(typedBeforeTheMove, text.size() / 2);

    // A stop ends the text between two characters: what came is the start of the text.
    stop.cancel();
    typist.join();
    // The typist has returned, so nothing more is sent. The sync fetches what the server still had
    // for this window, and read() takes it in.
    XSync(window->connection(), False);
    window->read();
    const std::string typed = window->typed();
    EXPECT_LT(typed.size(), text.size());
    // Matching the start of the text also shows that the stop split no character and left none
    // out.
    EXPECT_EQ(typed, text.substr(0, typed.size()));
}

TEST_F(XvfbInputTest, KeysTheLayoutLacksGetASpareKey) {
    translator->handle(InputFrame::KeyDown{0x5A, {}});  // F20: no key of the default map has it
    translator->handle(InputFrame::KeyUp{0x5A, {}});
    ASSERT_TRUE(waitForCount(KeyRelease, 1));
    // The window reads XK_F20 from a key that didn't have it before, so the symbol was put on a
    // spare key before the press reached the window.
    EXPECT_EQ(window->of(KeyPress).at(0).keysym, static_cast<KeySym>(XK_F20));
}

TEST_F(XvfbInputTest, ReleaseAllLetsGoOfTheHeldButtonAndKeys) {
    moveTo(300, 300);
    translator->handle(InputFrame::MouseDown{MouseButton::left});
    translator->handle(InputFrame::SetModifiers{ModifierFlags::control});
    // The Control key itself and a, never released by the phone.
    translator->handle(InputFrame::KeyDown{0x3B, ModifierFlags::control});
    translator->handle(InputFrame::KeyDown{0x00, {}});
    // Waits for a, the last thing pressed, so Control and the button are down at the server before
    // anything is let go.
    ASSERT_TRUE(window->waitFor([&](const std::vector<Seen>&) {
        return !window->of(KeyPress).empty() && window->of(KeyPress).back().keysym == XK_a;
    }));
    // Control stayed down from its own press: a came with it, and no release came between.
    EXPECT_EQ(window->of(KeyPress).back().state & ControlMask, static_cast<unsigned>(ControlMask));
    // Control is both a held flag and a key that is down. Had the flag been pressed and released
    // around a, that release would have lifted the phone's own Control as well.
    EXPECT_TRUE(window->of(KeyRelease).empty());
    window->clear();
    translator->releaseAll();
    // Two keys were pressed as keys, Control and a, so two releases come; the held flag adds none.
    ASSERT_TRUE(waitForCount(KeyRelease, 2));
    ASSERT_TRUE(waitForCount(ButtonRelease, 1));
    EXPECT_EQ(window->of(ButtonRelease)[0].button, 1u);
    Window root, child;
    int x, y, wx, wy;
    // The mask holds pointer buttons and modifiers together, so one query covers both. The key map
    // read below it would also show a key that is no modifier.
    unsigned mask = 0;
    XQueryPointer(window->connection(), DefaultRootWindow(window->connection()), &root, &child, &x, &y, &wx,
                  &wy, &mask);
    EXPECT_EQ(mask & (Button1Mask | ControlMask), 0u);
    char keys[32];
    XQueryKeymap(window->connection(), keys);
    for (char byte : keys) EXPECT_EQ(byte, 0);
}

// Whether the server has no key and no pointer button down.
bool nothingDown(Display* connection) {
    // The map has one bit for each of 256 key codes, so a byte other than 0 means that some key is
    // down.
    char keys[32];
    XQueryKeymap(connection, keys);
    for (char byte : keys)
        if (byte != 0) return false;
    Window root, child;
    int x, y, wx, wy;
    unsigned mask = 0;
    XQueryPointer(connection, DefaultRootWindow(connection), &root, &child, &x, &y, &wx, &wy, &mask);
    // Looks at the left, middle and right buttons; the wheel buttons are not included.
    return (mask & (Button1Mask | Button2Mask | Button3Mask)) == 0;
}

TEST_F(XvfbInputTest, WhatASilentPhoneHeldIsLetGoOfAndItsLateReleasesPostNothing) {
    using namespace std::chrono_literals;
    // libsodium must be initialised before the encrypted channels are made. It returns 1 when that
    // was done earlier in the process, so the check is for 0 or more.
    ASSERT_GE(sodium_init(), 0);
    // A phone's session over loopback TCP, as the application runs it; the pool outlives the io
    // threads, since the runner keeps an input strand made on it.
    boost::asio::thread_pool pool(2);
    kit_test::IoThreads io(2);
    host::FakeAgentServices agent;
    // Two connected ends with mirrored keys, so what the phone's channel encrypts the computer's
    // can decrypt, and the other way round.
    auto transports = kit_test::connectedTransports(io.io());
    auto keys = kit_test::mirroredKeys();
    auto computer = kit::SecureSession::create(io.executor(), transports.accepted,
                                               std::make_unique<kit::AEADChannel>(keys.computer));
    auto phone = kit::SecureSession::create(io.executor(), transports.dialled,
                                            std::make_unique<kit::AEADChannel>(keys.phone));
    // The clock is the fixture's fake, which the test doesn't advance. The silence is timed by the
    // BootClockScheduler in real time, so the test really waits it out.
    host::SessionRunner::Services services{agent.services(),
                                           clock,
                                           std::make_shared<platform::FakeScreenCapturer>(),
                                           std::make_shared<platform::FakeVideoEncoderFactory>(),
                                           pool.get_executor(),
                                           pool.get_executor(),
                                           std::make_shared<host::BootClockScheduler>(io.executor())};
    auto runner = host::SessionRunner::create(
        io.executor(), computer, std::make_shared<host::InjectingInputTranslator>(injector, clock),
        std::make_shared<host::FakeActionPerformer>(), {}, services);
    // The handler holds the runner by shared pointer, so the runner lives as long as the session
    // may call it.
    kit::SecureSession::FrameHandler onFrame = [runner](kit::Frame frame) {
        return runner->handle(std::move(frame));
    };
    kit::SecureSession::ErrorHandler onError = [](std::exception_ptr) -> boost::asio::awaitable<void> {
        co_return;
    };
    auto loop = kit_test::spawn(io.executor(), computer->run(std::move(onFrame), std::move(onError)));
    // Returns when the frame has been sent, not when the computer has handled it, so the tests of
    // its effect wait on the window.
    const auto send = [&](InputFrame frame) {
        kit_test::runSync(io.executor(), phone->send(kit::Frame(frame)));
    };
    // A guard at scope exit: shared_ptr calls its deleter even for a null pointer, also when an
    // ASSERT returns early. As the last object declared here it runs first, while the io threads
    // and the pool still work. It closes both ends, waits for the session's loop and then ends the
    // input.
    const std::shared_ptr<void> leave(nullptr, [&](void*) {
        phone->close();
        computer->close();
        kit_test::finishesWithin(loop);
        kit_test::runSync(io.executor(), runner->endInput());
    });

    // The phone holds the left button and a, then sends nothing more.
    send(InputFrame::MouseMoveAbsolute{300 * 65535 / kWidth, 300 * 65535 / kHeight});
    send(InputFrame::MouseDown{MouseButton::left});
    // Taken before the last frame is sent, so the time measured from here can't be shorter than
    // the silence the runner sees, and a timely release doesn't fail the check below.
    const auto lastSent = std::chrono::steady_clock::now();
    send(InputFrame::KeyDown{0x00, {}});
    // Both must be down at the server first; otherwise nothingDown would be true from the start
    // and the wait below would prove nothing.
    ASSERT_TRUE(window->waitFor([&](const std::vector<Seen>&) {
        return count(ButtonPress) == 1 && !window->of(KeyPress).empty() &&
               window->of(KeyPress)[0].keysym == XK_a;
    }));
    ASSERT_TRUE(test_support::waitUntil([&] { return nothingDown(window->connection()); }, 60s))
        << "still down after a minute of silence";
    // The lower bound: letting go earlier than the promised silence would break a long press or a
    // slow drag.
    EXPECT_GE(std::chrono::steady_clock::now() - lastSent, host::SessionRunner::kSilenceBeforeLettingGo);
    // Brings in the releases that the letting go caused, so that the clear removes them and they
    // aren't taken for the late ones.
    XSync(window->connection(), False);
    window->clear();

    // It comes back: its late releases post nothing, and its next key arrives as usual.
    send(InputFrame::KeyUp{0x00, {}});
    send(InputFrame::MouseUp{MouseButton::left});
    // The key b is the marker that follows the late releases. Frames are handled in order, so when
    // its release arrives the frames before it have been dealt with, and the exact counts below
    // are final.
    send(InputFrame::KeyDown{0x0B, {}});
    send(InputFrame::KeyUp{0x0B, {}});
    ASSERT_TRUE(waitForCount(KeyRelease, 1));
    XSync(window->connection(), False);
    window->read();
    ASSERT_EQ(count(KeyPress), 1u);
    EXPECT_EQ(window->of(KeyPress)[0].keysym, static_cast<KeySym>(XK_b));
    ASSERT_EQ(count(KeyRelease), 1u);
    EXPECT_EQ(window->of(KeyRelease)[0].keysym, static_cast<KeySym>(XK_b));
    // A late MouseUp that was posted would appear here. The one for a would have made two key
    // releases above.
    EXPECT_EQ(count(ButtonRelease), 0u);
    EXPECT_TRUE(nothingDown(window->connection()));
}

// Uses a display of its own, since a changed screen size would upset the tests that share the
// suite's.
TEST(X11InputInjector, TheDisplayListFollowsAMonitorChange) {
    test_support::VirtualDisplay display(1024, 768);
    platform::X11InputInjector injector(display.name());
    const auto before = injector.displays();
    ASSERT_EQ(before.size(), 1u);
    EXPECT_EQ(std::make_pair(before[0].width, before[0].height), std::make_pair(1024, 768));

    // Another client switches the monitor to 800x600, as a display settings panel would.
    Display* settings = XOpenDisplay(display.name().c_str());
    ASSERT_TRUE(settings);
    const Window root = DefaultRootWindow(settings);
    XRRScreenResources* resources = XRRGetScreenResources(settings, root);
    ASSERT_TRUE(resources && resources->ncrtc > 0 && resources->noutput > 0);
    char modeName[] = "800x600";
    // The length is given without the closing zero, hence sizeof less 1.
    XRRModeInfo* mode = XRRAllocModeInfo(modeName, sizeof modeName - 1);
    // The timings have to make sense together: 40,000,000 dots a second over 1056 * 628 dots a
    // frame is about 60 frames a second.
    mode->width = 800;
    mode->height = 600;
    mode->dotClock = 40'000'000;
    mode->hTotal = 1056;
    mode->vTotal = 628;
    // The order matters: the mode must exist before it can be added to the output, and the output
    // must offer it before the CRTC can be switched to it.
    const RRMode made = XRRCreateMode(settings, root, mode);
    XRRAddOutputMode(settings, resources->outputs[0], made);
    // Read first so that the switch keeps the present rotation and outputs and changes just the
    // mode.
    XRRCrtcInfo* crtc = XRRGetCrtcInfo(settings, resources, resources->crtcs[0]);
    EXPECT_EQ(XRRSetCrtcConfig(settings, resources, resources->crtcs[0], CurrentTime, 0, 0, made, crtc->rotation,
                               crtc->outputs, crtc->noutput),
              RRSetConfigSuccess);
    XRRFreeCrtcInfo(crtc);
    XRRFreeModeInfo(mode);
    XRRFreeScreenResources(resources);
    // Has the server carry out the requests before the connection is closed.
    XSync(settings, False);
    XCloseDisplay(settings);

    // The injector may learn of the change a little later, so its list is polled for up to ten
    // seconds. The last list read is kept, and the checks after the loop report it if the change
    // never came.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    std::vector<platform::DisplayInfo> after;
    do {
        after = injector.displays();
        if (after.size() == 1 && after[0].width == 800) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    } while (std::chrono::steady_clock::now() < deadline);
    ASSERT_EQ(after.size(), 1u);
    EXPECT_EQ(std::make_pair(after[0].width, after[0].height), std::make_pair(800, 600));
}

TEST(X11InputInjector, NoDisplayIsLoggedOnceAndNothingIsPosted) {
    auto sink = std::make_shared<platform::FakeLogSink>();
    // The sink is in place before the injector is made, so a message logged during construction
    // would be counted as well.
    platform::ScopedLogSink scoped(sink);
    platform::X11InputInjector injector(":65000");
    // Five calls that each need the display, and each reports failure by its result, empty or
    // false, without throwing.
    EXPECT_TRUE(injector.displays().empty());
    EXPECT_FALSE(injector.pointerPosition());
    EXPECT_FALSE(injector.movePointer({1, 1}, {}));
    EXPECT_FALSE(injector.pressKey(XK_a, true, {}));
    EXPECT_FALSE(injector.typeText("a", platform::Cancellation::none()));
    auto messages = sink->messages("input");
    // One message for the five failures: repeating it for every pointer move would flood the log.
    ASSERT_EQ(messages.size(), 1u);
    EXPECT_EQ(messages[0], "input injection failed: Cannot open the X display \":65000\".");
}

}  // namespace
