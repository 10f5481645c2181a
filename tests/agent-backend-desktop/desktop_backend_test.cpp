// The desktop backend over recording doubles: what each action posts, in which order, with
// which pauses, and what it answers; key combinations; the model's screen size; screenshots
// decoded back; the app under a point.

#include "agent-backend-desktop/src/desktop_backend.h"

#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <cmath>
#include <limits>

#include "platform/base64.h"
#include "platform/fake/fake_app_windows.h"
#include "platform/fake/fake_still_capturer.h"

namespace agent_backend_desktop {
namespace {

using agent_core::Action;
using agent_core::AgentError;
using agent_core::ModelSize;
using agent_core::Point;
using platform::DisplayInfo;
using Log = std::vector<std::string>;

// Gives the readable names used in the expected logs: the table first, then printable ASCII as
// itself, then the number in hex. The space needs its entry because the ASCII range starts above
// 0x20; 0xffc1 has none and is logged as that number.
std::string symbol_name(platform::KeySymbol s) {
    static const std::map<platform::KeySymbol, std::string> names = {
        {0xffeb, "Super"}, {0xffe3, "Control"}, {0xffe9, "Alt"},       {0xffe1, "Shift"},  {0xff0d, "Return"},
        {0xff09, "Tab"},   {0x20, "space"},     {0xff08, "BackSpace"}, {0xffff, "Delete"}, {0xff1b, "Escape"},
        {0xff52, "Up"},    {0xff54, "Down"},    {0xff51, "Left"},      {0xff53, "Right"},  {0xff50, "Home"},
        {0xff57, "End"},   {0xff55, "Prior"},   {0xff56, "Next"},  {0xff8d, "KP_Enter"}, {0xffc2, "F5"},
        {0xff63, "Insert"}, {0xff0a, "Linefeed"}};
    if (auto it = names.find(s); it != names.end()) return it->second;
    if (s > 0x20 && s < 0x7f) return std::string(1, static_cast<char>(s));
    char buffer[16];
    std::snprintf(buffer, sizeof buffer, "0x%x", s);
    return buffer;
}

// Rounds to whole pixels, so 14.0625 is logged as 14. A fraction in a posted position is therefore
// invisible to the log comparisons.
std::string at(platform::PointerPosition p) {
    return std::to_string(std::lround(p.x)) + "," + std::to_string(std::lround(p.y));
}

// An input connection that writes what it posts into a shared log, and fails its n-th post
// when told.
class LoggingInput : public platform::InputInjector {
public:
    // Lives in the test rather than in the connection: each action opens a connection of its own
    // and destroys it, and the log and the post count have to survive that.
    struct Shared {
        Log log;
        // What the input connection reports as monitors. The screen capturer keeps a list of its
        // own, so a test that moves the monitors for both sides has to set both.
        std::vector<DisplayInfo> displays{{1, 0, 0, 1440, 900, true}};
        platform::PointerPosition pointer{};
        int fail_post = 0;  // the post (1, 2, ...) that fails; 0 for none
        int posts = 0;
    };
    // Opening and closing are logged outside post(), so they neither use up a post number nor can
    // be refused.
    explicit LoggingInput(Shared& shared) : s_(shared) { s_.log.push_back("open"); }
    ~LoggingInput() override { s_.log.push_back("close"); }

    std::vector<DisplayInfo> displays() override { return s_.displays; }
    std::optional<platform::PointerPosition> pointerPosition() override { return s_.pointer; }
    // The modifiers passed along with an event are left out of the log here and in the methods
    // below; a held modifier shows only through the key posts that press and release it.
    bool movePointer(platform::PointerPosition to, platform::KeyModifiers) override {
        return post("move " + at(to));
    }
    bool pressButton(platform::PointerButton button, bool down, platform::PointerPosition p,
                     platform::KeyModifiers) override {
        const char* name = button == platform::PointerButton::left     ? "left"
                           : button == platform::PointerButton::middle ? "middle"
                                                                       : "right";
        return post(std::string("button ") + name + (down ? " down " : " up ") + at(p));
    }
    bool turnWheel(platform::WheelDirection direction, int clicks, platform::KeyModifiers) override {
        // Indexed by the enum's value, so the order here has to match that of WheelDirection.
        static const char* names[] = {"up", "down", "left", "right"};
        return post(std::string("wheel ") + names[static_cast<int>(direction)] + " " +
                    std::to_string(clicks));
    }
    // The agent's keys type what they name whatever the keyboard's locks: a press that keeps
    // the locks' meaning is logged apart.
    bool pressKeyAsNamed(platform::KeySymbol symbol, bool down, platform::KeyModifiers) override {
        return post("key " + symbol_name(symbol) + (down ? " down" : " up"));
    }
    bool pressKey(platform::KeySymbol symbol, bool down, platform::KeyModifiers) override {
        return post("keyboard's key " + symbol_name(symbol) + (down ? " down" : " up"));
    }
    bool typeText(std::string_view text, const platform::Cancellation&) override {
        return post("type " + std::string(text));
    }
    // Logged directly rather than through post(), so it is never the refused post and does not
    // shift the numbering.
    void giveBackSpareKeys() override { s_.log.push_back("give back"); }

private:
    bool post(std::string line) {
        // Counting starts at 1, so a `fail_post` of 0 matches nothing. Only that one post is
        // refused and the ones after it succeed, which lets a test see what the backend still
        // releases after a failure.
        if (++s_.posts == s_.fail_post) {
            s_.log.push_back("refused " + line);
            return false;
        }
        s_.log.push_back(std::move(line));
        return true;
    }
    Shared& s_;
};

// Runs a real DesktopBackend over a fake screen, fake windows and the logging input. Tests arrange
// the fakes, call make(), then hand actions to run() or failure(), which check the frame around
// each action's log and leave the middle to the test.
class DesktopBackendTest : public ::testing::Test {
protected:
    DesktopBackendTest() {
        screen = std::make_shared<platform::FakeStillCapturer>(
            std::vector<DisplayInfo>{{1, 0, 0, 1440, 900, true}});
        windows = std::make_shared<platform::FakeAppWindows>();
    }

    // With `trusted` false the input opener returns null, which stands for a desktop that grants
    // no input. The lambdas keep a pointer to the fixture, so the backend must not be used after
    // the test's end.
    std::shared_ptr<DesktopBackend> make(bool trusted = true) {
        DesktopParts parts;
        parts.screen = screen;
        parts.windows = windows;
        parts.open_input = [this, trusted]() -> std::unique_ptr<platform::InputInjector> {
            if (!trusted) return nullptr;
            return std::make_unique<LoggingInput>(input);
        };
        // Records the pause instead of waiting, so the tests run at full speed. std::to_string
        // writes six decimals, which is why the expected logs read "220.000000ms".
        parts.sleep = [this](std::chrono::nanoseconds d, const agent_core::CancelToken&) {
            input.log.push_back("sleep " +
                                std::to_string(std::chrono::duration<double, std::milli>(d).count()) + "ms");
        };
        auto backend = DesktopBackend::create(std::move(parts));
        // The model's size is settled during creation from the monitors the screen reports, so a
        // test sets up `screen` before it calls make().
        EXPECT_TRUE(backend.ok());
        return backend.ok() ? *backend : nullptr;
    }

    // The log of one action, the connection's opening, its giving back of the spare keys after
    // everything else and its closing left out.
    Log run(DesktopBackend& backend, Action action, std::optional<std::string>* answer = nullptr) {
        // Starts the log and the post numbers afresh for each action, so one backend can serve a
        // whole table of cases. `fail_post` is left as it is; it stays 0 in the tests that only
        // use run().
        input.log.clear();
        input.posts = 0;
        auto result = backend.execute(action, agent_core::CancelToken::never());
        EXPECT_TRUE(result.ok()) << (result.ok() ? "" : result.error().to_string());
        if (result.ok() && answer) *answer = *result;
        EXPECT_GE(input.log.size(), 3u);
        // EXPECT_GE does not stop the function, and the iterator arithmetic below would run
        // outside a log with fewer than three entries.
        if (input.log.size() < 3) return input.log;
        EXPECT_EQ(input.log.front(), "open");
        EXPECT_EQ(input.log.end()[-2], "give back");
        EXPECT_EQ(input.log.back(), "close");
        // Drops the first entry and the last two. A log of open, give back, close therefore gives
        // an empty result, which is what a screenshot or a cursor query is expected to post.
        return Log(input.log.begin() + 1, input.log.end() - 2);
    }

    // The error of one action that fails, its `fail_post`-th post refused (0: none), once it is
    // found to be a backend error with `posted` between the connection's opening and its giving
    // back of the spare keys and closing.
    std::string failure(DesktopBackend& backend, const Action& action, int fail_post, const Log& posted) {
        input.log.clear();
        input.posts = 0;
        // Counts from the first post of this action. With 3, for example, the move and the first
        // modifier succeed and the second modifier is refused.
        input.fail_post = fail_post;
        auto result = backend.execute(action, agent_core::CancelToken::never());
        // Names the action in every message, since the callers walk through tables of cases and
        // the line number alone would not tell which one failed.
        const std::string label = agent_core::types::debug_text(action);
        if (result.ok()) {
            ADD_FAILURE() << label << " did not fail";
            return {};
        }
        EXPECT_EQ(result.error().kind(), AgentError::BackendError) << label;
        // The frame is compared as a whole with the posts: even an action that fails must give
        // back its spare keys and then close the connection, in that order.
        Log expected = posted;
        expected.insert(expected.begin(), "open");
        expected.push_back("give back");
        expected.push_back("close");
        EXPECT_EQ(input.log, expected) << label;
        return result.error().to_string();
    }

    // Shared with the backend, so a test can change the monitors, the windows or the failures
    // after the backend has been made.
    std::shared_ptr<platform::FakeStillCapturer> screen;
    std::shared_ptr<platform::FakeAppWindows> windows;
    // Each connection keeps a reference to this, and all connections of a test write into the one
    // log.
    LoggingInput::Shared input;
};

// `text` carries the modifiers to hold during the click, such as "shift" or "ctrl+alt".
Action click(Point p, std::optional<std::string> text = std::nullopt) {
    return Action{Action::LeftClick{{p, std::move(text)}}};
}

// The target keeps the screen's proportions inside 1024x768 and never grows a smaller screen:
// 2880x1800 is limited by its width, 1800 * 1024 / 2880 = 640, while 800x600 stays as it is.
TEST(TargetSize, FitsTheModelScreenWithoutEnlarging) {
    struct Case {
        std::uint32_t w, h;
        ModelSize target;
    };
    // The edge cases fix the rounding and the lower limit. 4000x100 gives a height of 25.6,
    // rounded to 26; 100x5000 gives a width of 15.36, rounded to 15; 100000x1 would round to a
    // height of 0 and is held at 1. A zero side becomes 1 and the other side is not scaled, so
    // 0x900 keeps its 900 although that is above 768.
    const Case cases[] = {
        {2880, 1800, {1024, 640}}, {3024, 1964, {1024, 665}},
        {1920, 1080, {1024, 576}}, {1024, 768, {1024, 768}},
        {800, 600, {800, 600}},    {1440, 900, {1024, 640}},
        {4000, 100, {1024, 26}},   {100, 5000, {15, 768}},
        {100000, 1, {1024, 1}},    {0, 0, {1, 1}},
        {0, 900, {1, 900}},
    };
    for (const auto& c : cases) EXPECT_EQ(target_size(c.w, c.h), c.target) << c.w << "x" << c.h;
}

// Parsing only splits and classifies. A name it does not know, such as "hello", comes back as an
// OtherKey with its spelling kept; whether such a key exists is decided when the action is
// executed.
TEST(ParseCombo, ReadsModifiersAndTheLastKey) {
    using M = Modifier;
    struct Case {
        std::string text;
        std::vector<Modifier> modifiers;
        // std::monostate means that the text held no key beside its modifiers; an action may still
        // press the last modifier then, as "shift+" does.
        std::variant<std::monostate, NamedKey, char32_t, platform::OtherKey> key;
    };
    // When several keys are named the last one wins: "a+b" is b. A plus sign is both separator and
    // key: "ctrl++" and "+++" give the plus key, while "+ +" gives none. Letters are lowered
    // beyond ASCII too, É to é, and the trimming covers Unicode spaces such as U+00A0 and U+2003.
    // Repeated modifiers are kept, so super, meta, win and command give Command four times.
    const Case cases[] = {
        {"cmd+shift+4", {M::Command, M::Shift}, U'4'},
        {"CTRL+A", {M::Control}, U'a'},
        {"cmd+f5", {M::Command}, platform::OtherKey{"f5"}},
        {" KP_Enter ", {}, platform::OtherKey{"KP_Enter"}},
        {"shift+Insert", {M::Shift}, platform::OtherKey{"Insert"}},
        {"minus", {}, U'-'},
        {"ctrl+Plus", {M::Control}, U'+'},
        {"ctrl++", {M::Control}, U'+'},
        {"+", {}, U'+'},
        {"a+b", {}, U'b'},
        {"shift+", {M::Shift}, std::monostate{}},
        {" Super + Meta + win + command ",
         {M::Command, M::Command, M::Command, M::Command},
         std::monostate{}},
        {"alt+opt+option+control", {M::Option, M::Option, M::Option, M::Control}, std::monostate{}},
        {"Return", {}, NamedKey::Return},
        {"ctrl+page_down", {M::Control}, NamedKey::PageDown},
        {"PageUp", {}, NamedKey::PageUp},
        {"esc+a+escape", {}, NamedKey::Escape},
        {"a+hello", {}, platform::OtherKey{"hello"}},
        {"shift+É", {M::Shift}, U'é'},
        {"ctrl+\u2713", {M::Control}, U'\u2713'},
        {"", {}, std::monostate{}},
        {"+++", {}, U'+'},
        {"+ +", {}, std::monostate{}},
        {"\u00a0shift\u2003+\tx", {M::Shift}, U'x'},
    };
    for (const auto& c : cases) {
        const KeyCombo combo = parse_combo(c.text);
        EXPECT_EQ(combo.modifiers, c.modifiers) << c.text;
        EXPECT_EQ(combo.key, c.key) << c.text;
    }
}

// On this 1440x900 monitor one model pixel covers 1440 / 1024 = 1.40625 screen pixels in both
// directions, a factor behind most of the coordinates in these tests.
TEST_F(DesktopBackendTest, ModelPointsLandOnScreenPixels) {
    auto backend = make();
    ASSERT_EQ(backend->model_size(), (ModelSize{1024, 640}));
    // 512 * 1.40625 = 720 and 320 * 1.40625 = 450. The pause comes after the release.
    EXPECT_EQ(run(*backend, click({512, 320})), (Log{"move 720,450", "button left down 720,450",
                                                     "button left up 720,450", "sleep 220.000000ms"}));
    // The last model pixel lands at 1438.6,898.6, which rounds to the monitor's last pixel.
    EXPECT_EQ(run(*backend, Action{Action::MouseMove{{1023, 639}}}), Log{"move 1439,899"});
    // Outside the model's screen: posted there, not clamped.
    EXPECT_EQ(run(*backend, Action{Action::MouseMove{{-10, 700}}}), Log{"move -14,984"});
    // The product, about 3.02 billion, does not fit 32 bits; the position is expected to stop at
    // the largest 32-bit value instead of wrapping round to a negative one.
    EXPECT_EQ(run(*backend, Action{Action::MouseMove{{std::numeric_limits<std::int32_t>::max(), 0}}}),
              Log{"move 2147483647,0"});

    std::optional<std::string> answer;
    // The way back divides by 1.40625 and rounds to the nearest: 100 gives 71.1, so 71, and 101
    // gives 71.8, so 72.
    input.pointer = {100, 101};
    // A cursor query answers without posting anything.
    EXPECT_EQ(run(*backend, Action{Action::CursorPosition{}}, &answer), Log{});
    EXPECT_EQ(answer, "cursor at [71, 72]");
}

TEST_F(DesktopBackendTest, APrimaryMonitorOffTheOriginIsAddedAndSubtracted) {
    // The size comes from the screen's list and the origin from the input connection's list, so
    // both are given the same two monitors. The primary one is second, which shows that its flag
    // counts and not its place.
    screen->setDisplays({{1, 0, 0, 1920, 1080, false}, {2, 1920, 200, 1440, 900, true}});
    input.displays = {{1, 0, 0, 1920, 1080, false}, {2, 1920, 200, 1440, 900, true}};
    auto backend = make();
    ASSERT_EQ(backend->model_size(), (ModelSize{1024, 640}));
    // The origin is added after scaling: 720 + 1920 = 2640 and 450 + 200 = 650.
    EXPECT_EQ(run(*backend, Action{Action::MouseMove{{512, 320}}}), Log{"move 2640,650"});
    std::optional<std::string> answer;
    // The origin is taken off before scaling: 2020 - 1920 = 100 and 301 - 200 = 101, the same
    // position within the monitor as in the test above.
    input.pointer = {2020, 301};
    (void)run(*backend, Action{Action::CursorPosition{}}, &answer);
    EXPECT_EQ(answer, "cursor at [71, 72]");
    // Without a primary monitor the first one counts.
    input.displays = {{2, 1920, 200, 1440, 900, false}, {1, 0, 0, 1920, 1080, false}};
    // Only the input's list was changed, after the backend was made, so an action reads the
    // monitors afresh from its own connection.
    EXPECT_EQ(run(*backend, Action{Action::MouseMove{{0, 0}}}), Log{"move 1920,200"});
}

// Each case gives the exact posts in order. Modifiers go down as written and come up in reverse
// around the key or the click, and a click moves the pointer before its modifiers go down.
TEST_F(DesktopBackendTest, ActionsPostTheirInputWithTheirPauses) {
    auto backend = make();
    struct Case {
        Action action;
        Log posted;
    };
    // Follows key presses, typing, left clicks of any count and drags. Right and middle clicks,
    // moves, scrolls, holds and waits have no such pause, and their cases fix that too.
    const std::string pause = "sleep 220.000000ms";
    // The limits show in the extreme cases. A hold is cut to 5 s and a wait to 3 s; a negative or
    // NaN wait becomes 0. Holding "cmd+c" presses only c. Scroll directions are matched by exact
    // case, so "Up" is not up and falls through to right; a negative amount turns the direction
    // round, and the smallest 32-bit integer ends as 1000 clicks. A click's text lends only its
    // modifiers, so the x in "ctrl+alt+x" is dropped. The symbol 0x1002713 is the code point
    // U+2713 plus 0x01000000.
    const Case cases[] = {
        {Action{Action::Screenshot{}}, {}},
        {Action{Action::Key{"cmd+shift+4"}},
         {"key Super down", "key Shift down", "key 4 down", "key 4 up", "key Shift up", "key Super up",
          pause}},
        {Action{Action::Key{"CTRL+A"}},
         {"key Control down", "key a down", "key a up", "key Control up", pause}},
        {Action{Action::Key{"cmd+f5"}}, {"key Super down", "key F5 down", "key F5 up", "key Super up", pause}},
        {Action{Action::Key{"KP_Enter"}}, {"key KP_Enter down", "key KP_Enter up", pause}},
        {Action{Action::Key{"kp_enter"}}, {"key KP_Enter down", "key KP_Enter up", pause}},
        {Action{Action::Key{"Linefeed"}}, {"key Linefeed down", "key Linefeed up", pause}},
        {Action{Action::Key{"shift+Insert"}}, {"key Shift down", "key Insert down", "key Insert up", "key Shift up", pause}},
        {Action{Action::Key{"minus"}}, {"key - down", "key - up", pause}},
        {Action{Action::Key{"a+b"}}, {"key b down", "key b up", pause}},
        {Action{Action::Key{"shift+"}}, {"key Shift down", "key Shift up", pause}},
        {Action{Action::Key{"cmd++"}}, {"key Super down", "key + down", "key + up", "key Super up", pause}},
        {Action{Action::Key{"alt+Tab"}}, {"key Alt down", "key Tab down", "key Tab up", "key Alt up", pause}},
        {Action{Action::Key{"page_up"}}, {"key Prior down", "key Prior up", pause}},
        {Action{Action::Key{"\u2713"}}, {"key 0x1002713 down", "key 0x1002713 up", pause}},
        // A symbol's number or Unicode name is the key it names.
        {Action{Action::Key{"ctrl+0x71"}}, {"key Control down", "key q down", "key q up", "key Control up", pause}},
        {Action{Action::Key{"ctrl+U0071"}}, {"key Control down", "key q down", "key q up", "key Control up", pause}},
        {Action{Action::Key{"0xff0d"}}, {"key Return down", "key Return up", pause}},
        {Action{Action::Key{"alt+0xffc1"}}, {"key Alt down", "key 0xffc1 down", "key 0xffc1 up", "key Alt up", pause}},
        {Action{Action::HoldKey{"shift", 2.0}}, {"key Shift down", "sleep 2000.000000ms", "key Shift up"}},
        {Action{Action::HoldKey{"F5", 0.5}}, {"key F5 down", "sleep 500.000000ms", "key F5 up"}},
        {Action{Action::HoldKey{"cmd+c", 10.0}}, {"key c down", "sleep 5000.000000ms", "key c up"}},
        {Action{Action::HoldKey{"Return", 0.25}}, {"key Return down", "sleep 250.000000ms", "key Return up"}},
        {Action{Action::HoldKey{"x", 0.0}}, {"key x down", "sleep 0.000000ms", "key x up"}},
        {Action{Action::Wait{7.0}}, {"sleep 3000.000000ms"}},
        {Action{Action::Wait{-1.0}}, {"sleep 0.000000ms"}},
        {Action{Action::Wait{std::nan("")}}, {"sleep 0.000000ms"}},
        {Action{Action::Scroll{{512, 320}, "up", 3, std::nullopt}}, {"move 720,450", "wheel up 3"}},
        {Action{Action::Scroll{{0, 0}, "Up", 3, std::nullopt}}, {"move 0,0", "wheel right 3"}},
        {Action{Action::Scroll{{0, 0}, "right", 2, "shift"}}, {"move 0,0", "wheel right 2"}},
        {Action{Action::Scroll{{0, 0}, "left", 2, std::nullopt}}, {"move 0,0", "wheel left 2"}},
        {Action{Action::Scroll{{0, 0}, "down", -3, std::nullopt}}, {"move 0,0", "wheel up 3"}},
        {Action{Action::Scroll{{0, 0}, "down", 0, std::nullopt}}, {"move 0,0"}},
        {Action{Action::Scroll{{0, 0}, "down", std::numeric_limits<std::int32_t>::min(), std::nullopt}},
         {"move 0,0", "wheel up 1000"}},
        {click({10, 10}, "shift"),
         {"move 14,14", "key Shift down", "button left down 14,14", "button left up 14,14", "key Shift up",
          pause}},
        {click({10, 10}, "ctrl+alt+x"),
         {"move 14,14", "key Control down", "key Alt down", "button left down 14,14", "button left up 14,14",
          "key Alt up", "key Control up", pause}},
        {Action{Action::RightClick{{{10, 10}, std::nullopt}}},
         {"move 14,14", "button right down 14,14", "button right up 14,14"}},
        {Action{Action::MiddleClick{{{10, 10}, std::nullopt}}},
         {"move 14,14", "button middle down 14,14", "button middle up 14,14"}},
        {Action{Action::DoubleClick{{{10, 10}, std::nullopt}}},
         {"move 14,14", "button left down 14,14", "button left up 14,14", "button left down 14,14",
          "button left up 14,14", pause}},
        {Action{Action::TripleClick{{{10, 10}, std::nullopt}}},
         {"move 14,14", "button left down 14,14", "button left up 14,14", "button left down 14,14",
          "button left up 14,14", "button left down 14,14", "button left up 14,14", pause}},
        {Action{Action::LeftClickDrag{{10, 10}, {100, 200}}},
         {"move 14,14", "button left down 14,14", "move 141,281", "button left up 141,281", pause}},
        {Action{Action::Type{"héllo ✓"}}, {"type héllo ✓", pause}},
        // What the keys will type: a carriage return is a Return, a control character nothing.
        {Action{Action::Type{"ls\r\x01x"}}, {"type ls\nx", pause}},
    };
    // All cases run on one backend, so none may leave a state behind that changes the next.
    for (const auto& c : cases)
        EXPECT_EQ(run(*backend, c.action), c.posted) << agent_core::types::debug_text(c.action);
}

// The refused post is the last new input of an action; after it only releases may follow. Which
// releases are due depends on whether the modifiers had all gone down.
TEST_F(DesktopBackendTest, AFailedPostStopsTheActionReleasesModifiersAndSkipsThePause) {
    auto backend = make();
    struct Case {
        Action action;
        int fail_post;
        Log posted;
    };
    // `fail_post` counts every post, the modifiers included. In the double click the move is 1,
    // Control 2, Shift 3 and the button's press 4, so 5 refuses its first release; the second
    // click is then never begun.
    const Case cases[] = {
        // The pointer cannot move: nothing is pressed.
        {click({10, 10}, "shift"), 1, {"refused move 14,14"}},
        // A modifier cannot go down: the ones already down stay until the connection closes.
        {click({10, 10}, "ctrl+shift"), 3, {"move 14,14", "key Control down", "refused key Shift down"}},
        // A button fails: the modifiers are released in reverse order.
        {Action{Action::DoubleClick{{{10, 10}, "ctrl+shift"}}},
         5,
         {"move 14,14", "key Control down", "key Shift down", "button left down 14,14",
          "refused button left up 14,14", "key Shift up", "key Control up"}},
        {Action{Action::Key{"ctrl+shift+t"}},
         3,
         {"key Control down", "key Shift down", "refused key t down", "key Shift up", "key Control up"}},
        {Action{Action::Type{"x"}}, 1, {"refused type x"}},
        {Action{Action::HoldKey{"x", 1.0}}, 1, {"refused key x down"}},
        {Action{Action::LeftClickDrag{{0, 0}, {5, 5}}}, 2, {"move 0,0", "refused button left down 0,0"}},
    };
    // Only the kind of error and the log are checked here, both inside failure(); the wording has
    // its own test below.
    for (const auto& c : cases) (void)failure(*backend, c.action, c.fail_post, c.posted);
}

// A key that cannot be pressed fails the action with a text naming it, never a success with
// nothing sent; a key that cannot be found presses nothing at all.
TEST_F(DesktopBackendTest, AKeyThatCannotBePressedFailsNamingIt) {
    auto backend = make();
    struct Case {
        Action action;
        std::string text;
        int fail_post = 0;
        // Empty in the cases where the key is turned down before anything is posted: not even the
        // modifiers written before it go down. The connection is still opened and closed.
        Log posted = {};
    };
    // Two refusals are told apart: a name X does not know gives "there is no key named", while a
    // known symbol that x11Pressable() turns down gives "does not press". The texts quote the name
    // as the model wrote it, with ill-formed bytes replaced: the two bytes before the X become two
    // U+FFFD. The chords given to the X server are found whatever the order of their modifiers,
    // and by a symbol's number as well. F35 is a pressable key, so only the display's refusal at
    // the second post fails it.
    const Case cases[] = {
        {Action{Action::Key{"ctrl+hello"}}, "there is no key named \"hello\""},
        {Action{Action::Key{"F99"}}, "there is no key named \"F99\""},
        {Action{Action::Key{"\xff\xfeX"}}, "there is no key named \"\uFFFD\uFFFDX\""},
        {Action{Action::HoldKey{"KP_Nothing", 1.0}}, "there is no key named \"KP_Nothing\""},
        {Action{Action::Key{"Caps_Lock"}}, "the agent does not press the key \"Caps_Lock\""},
        {Action{Action::Key{"dead_acute"}}, "the agent does not press the key \"dead_acute\""},
        {Action{Action::Key{"Multi_key"}}, "the agent does not press the key \"Multi_key\""},
        {Action{Action::Key{"XF86PowerOff"}}, "the agent does not press the key \"XF86PowerOff\""},
        {Action{Action::Key{"XF86Switch_VT_1"}}, "the agent does not press the key \"XF86Switch_VT_1\""},
        // Chords the standard keymap gives to the X server.
        {Action{Action::Key{"ctrl+alt+F1"}},
         "the agent does not press \"ctrl+alt+F1\", which the X server takes as a command"},
        {Action{Action::Key{"ctrl+alt+BackSpace"}},
         "the agent does not press \"ctrl+alt+BackSpace\", which the X server takes as a command"},
        {Action{Action::HoldKey{"alt+ctrl+0xffab", 1.0}},
         "the agent does not press \"alt+ctrl+0xffab\", which the X server takes as a command"},
        {Action{Action::Key{""}}, "\"\" names no key"},
        {Action{Action::Key{"\n"}}, "\"\n\" names no key"},
        {Action{Action::HoldKey{"+ +", 1.0}}, "\"+ +\" names no key"},
        // The display cannot press it: the modifiers go up again.
        {Action{Action::Key{"ctrl+F35"}}, "the X display could not press \"ctrl+F35\"", 2,
         {"key Control down", "refused key 0xffe0 down", "key Control up"}},
    };
    // Every text is expected behind the prefix "backend error: ", which to_string() puts before
    // the message of this kind of error.
    for (const auto& c : cases)
        EXPECT_EQ(failure(*backend, c.action, c.fail_post, c.posted), "backend error: " + c.text)
            << agent_core::types::debug_text(c.action);
}

TEST_F(DesktopBackendTest, WithoutInputEveryActionFailsWithThePermissionText) {
    auto backend = make(/*trusted=*/false);
    // Goes through the list of action names itself, so an action added to that list is covered
    // here without a change, as long as the fields below are enough to build it.
    for (auto name : agent_core::types::kActionNames) {
        Action action;
        // One object carries the fields of all the actions at once; the parser has to accept those
        // an action does not use.
        ASSERT_TRUE(agent_core::types::action_from_json(nlohmann::json{{"action", name},
                                                                       {"coordinate", {1, 2}},
                                                                       {"start_coordinate", {1, 2}},
                                                                       {"text", "a"},
                                                                       {"duration", 1},
                                                                       {"scroll_direction", "up"},
                                                                       {"scroll_amount", 1}},
                                                        action)
                        .ok())
            << name;
        auto result = backend->execute(action, agent_core::CancelToken::never());
        ASSERT_FALSE(result.ok()) << name;
        EXPECT_EQ(result.error(), AgentError(AgentError::BackendError, std::string(kNoInputPermission)))
            << name;
    }
    // The opener returned null, so no LoggingInput was ever made and not even "open" may appear in
    // the log.
    EXPECT_TRUE(input.log.empty());
}

TEST_F(DesktopBackendTest, NoMonitorFailsCreationCaptureAndActions) {
    screen->setDisplays({});
    // The parts are put together by hand because make() expects the creation to succeed.
    DesktopParts parts{screen, windows, [] { return std::unique_ptr<platform::InputInjector>(); }, {}};
    auto none = DesktopBackend::create(parts);
    ASSERT_FALSE(none.ok());
    EXPECT_EQ(none.error(), AgentError(AgentError::BackendError, "no monitor found"));

    // A single monitor without the primary flag is enough to create the backend.
    screen->setDisplays({{1, 0, 0, 800, 600, false}});
    auto backend = make();
    // The capturer's own message has to reach the caller unchanged.
    screen->failGrab("The X server refused to read the display (has its size changed?).");
    auto failed = backend->capture();
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.error().text(), "The X server refused to read the display (has its size changed?).");
    // Clears the failure, so that the next capture fails for its missing monitor and not for the
    // refused read.
    screen->failGrab(std::nullopt);
    screen->setDisplays({});
    EXPECT_EQ(backend->capture().error().text(), "no monitor found");
    // The action asks the input connection for the monitors, so that list has to be emptied as
    // well. Even a wait, which needs no position, fails without a monitor.
    input.displays = {};
    auto action = backend->execute(Action{Action::Wait{1}}, agent_core::CancelToken::never());
    ASSERT_FALSE(action.ok());
    EXPECT_EQ(action.error().text(), "no monitor found");
}

TEST_F(DesktopBackendTest, ScreenshotsAreJpegsOfTheModelSize) {
    // The first element names the pair type, which the plain braces after it could not do by
    // themselves. 1x1 is the smallest monitor the encoding has to cope with.
    for (auto [w, h] : {std::pair{2880, 1800}, {3024, 1964}, {1920, 1080}, {800, 600}, {1, 1}}) {
        screen->setDisplays({{1, 0, 0, w, h, true}});
        auto backend = make();
        const ModelSize size = backend->model_size();
        auto shot = backend->capture();
        ASSERT_TRUE(shot.ok());
        EXPECT_EQ(shot->media_type, "image/jpeg");
        EXPECT_EQ(shot->width, size.width);
        EXPECT_EQ(shot->height, size.height);
        // The picture's data is base64 text. It is decoded and its JPEG header read, so the size
        // is checked in the image itself and not only in the numbers reported beside it.
        auto bytes = platform::base64Decode(shot->data);
        ASSERT_TRUE(bytes.has_value());
        tjhandle decoder = tjInitDecompress();
        int jw = 0, jh = 0, subsampling = 0, colourspace = 0;
        ASSERT_EQ(
            tjDecompressHeader3(decoder, bytes->data(), bytes->size(), &jw, &jh, &subsampling, &colourspace),
            0);
        tjDestroy(decoder);
        // Compared with model_size(), since the model's coordinates refer to the picture it is
        // shown.
        EXPECT_EQ(static_cast<std::uint32_t>(jw), size.width) << w << "x" << h;
        EXPECT_EQ(static_cast<std::uint32_t>(jh), size.height) << w << "x" << h;
    }
    // A monitor that changed size keeps the model's size.
    screen->setDisplays({{1, 0, 0, 2880, 1800, true}});
    auto backend = make();
    screen->setDisplays({{1, 0, 0, 1920, 1200, true}});
    auto shot = backend->capture();
    ASSERT_TRUE(shot.ok());
    EXPECT_EQ(shot->width, 1024u);
    EXPECT_EQ(shot->height, 640u);
}

TEST_F(DesktopBackendTest, AppsUnderModelPointsAndTheFrontmostApp) {
    // The primary monitor lies off the origin in both directions, so a lookup that forgot to add
    // the origin would ask about the wrong point.
    screen->setDisplays({{1, 0, 0, 1920, 1080, false}, {2, 1920, 100, 1440, 900, true}});
    // The third value is the window's id, which has to come through to the answer.
    windows->setFrontmost(platform::AppInfo{"org.gnome.TextEditor", "gnome-text-editor", 0x400007});
    // Answers by x alone: 2000 and beyond is firefox, everything to the left of it is no app.
    windows->setLookup([](double x, double) -> std::optional<platform::AppInfo> {
        if (x >= 2000) return platform::AppInfo{"firefox", "firefox"};
        return std::nullopt;
    });
    // Without a point the frontmost app is the answer, and the lookup by position is not asked:
    // the list of asked points below holds only the two real points.
    auto backend = make();
    EXPECT_EQ(backend->app_at(std::nullopt),
              (agent_core::AppIdentity{"org.gnome.TextEditor", "gnome-text-editor"}));
    EXPECT_EQ(backend->app_at(std::nullopt)->window, 0x400007u);  // the window the keys go to
    // 512,320 becomes 720,450 on the monitor and 2640,550 on the desktop, which is to the right of
    // 2000.
    EXPECT_EQ(backend->app_at(Point{512, 320}), (agent_core::AppIdentity{"firefox", "firefox"}));
    // 1,1 becomes 1921.40625,101.40625, left of 2000, so no app is found there.
    EXPECT_EQ(backend->app_at(Point{1, 1}), std::nullopt);
    // Fractions of a screen point are kept.
    EXPECT_EQ(windows->asked(),
              (std::vector<std::pair<double, double>>{{2640, 550}, {1921.40625, 101.40625}}));
    windows->setFrontmost(std::nullopt);
    EXPECT_EQ(backend->app_at(std::nullopt), std::nullopt);
    // Without the list of monitors the point cannot be placed on the desktop; the answer is then
    // no app, not an error.
    screen->failListing("Cannot open the X display \":99\".");
    EXPECT_EQ(backend->app_at(Point{512, 320}), std::nullopt);
}

}  // namespace
}  // namespace agent_backend_desktop
