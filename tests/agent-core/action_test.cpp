/*
 * Pins down how agent actions are read from JSON, printed, named, rounded and matched to an app.
 * Most tests are tables: each row gives an input and the exact result, and one loop at the end
 * runs them, adding the input to the failure message. JSON rows go through read_ok when an action
 * is expected and through read_error when the refusal text matters. The texts are compared in
 * full, so a change of wording in the reader or printer fails here.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "agent-core/src/backend.h"
#include "agent-core/src/types.h"

namespace {

using agent_core::Action;
using agent_core::Point;
namespace types = agent_core::types;

// Returns the status text, which is empty when reading succeeds. The input must be well-formed
// JSON, since parse throws on anything else before the action reader is reached.
std::string read_error(const char* input) {
    Action action;
    return types::action_from_json(nlohmann::json::parse(input), action).text();
}

// Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
// read the action is still returned, so the caller's comparison runs and may report a second
// failure.
Action read_ok(const char* input) {
    Action action;
    platform::json::Status s = types::action_from_json(nlohmann::json::parse(input), action);
    EXPECT_TRUE(s) << input << ": " << s.text();
    return action;
}

// Members that a variant does not use are skipped without a type check, so cursor_position accepts
// a numeric "text". A null "text" on a click counts as absent, and a hold_key without a duration
// gets 0.0. The scroll direction is kept as given, even "sideways", and a negative amount passes
// too.
TEST(ActionReading, ReadsEveryVariantAndDropsOtherMembers) {
    struct Case {
        const char* input;
        // The lowest 32-bit value is written as -2147483647 - 1 because 2147483648 on its own does
        // not fit an int.
        Action expected;
    } cases[] = {
        {R"({"action":"screenshot","coordinate":[1,2]})", {Action::Screenshot{}}},
        {R"({"action":"cursor_position","text":5})", {Action::CursorPosition{}}},
        {R"({"action":"wait","duration":2})", {Action::Wait{2.0}}},
        {R"({"action":"wait","duration":0.25})", {Action::Wait{0.25}}},
        {R"({"action":"mouse_move","coordinate":[-5,3]})", {Action::MouseMove{{-5, 3}}}},
        {R"({"action":"left_click","coordinate":[10,20]})", {Action::LeftClick{{{10, 20}, std::nullopt}}}},
        {R"({"action":"left_click","coordinate":[10,20],"text":null})",
         {Action::LeftClick{{{10, 20}, std::nullopt}}}},
        {R"({"action":"right_click","coordinate":[1,2],"text":"cmd"})",
         {Action::RightClick{{{1, 2}, "cmd"}}}},
        {R"({"action":"middle_click","coordinate":[1,2]})", {Action::MiddleClick{{{1, 2}, std::nullopt}}}},
        {R"({"action":"double_click","coordinate":[1,2]})", {Action::DoubleClick{{{1, 2}, std::nullopt}}}},
        {R"({"action":"triple_click","coordinate":[2147483647,-2147483648]})",
         {Action::TripleClick{{{2147483647, -2147483647 - 1}, std::nullopt}}}},
        {R"({"action":"left_click_drag","start_coordinate":[1,2],"coordinate":[30,40]})",
         {Action::LeftClickDrag{{1, 2}, {30, 40}}}},
        {R"({"action":"scroll","coordinate":[5,6],"scroll_direction":"sideways","scroll_amount":-3})",
         {Action::Scroll{{5, 6}, "sideways", -3, std::nullopt}}},
        {R"({"action":"key","text":"cmd+q"})", {Action::Key{"cmd+q"}}},
        {R"({"action":"hold_key","text":"shift"})", {Action::HoldKey{"shift", 0.0}}},
        {R"({"action":"hold_key","text":"shift","duration":1.5})", {Action::HoldKey{"shift", 1.5}}},
        {R"({"action":"type","text":"héllo\n"})", {Action::Type{"héllo\n"}}},
        // Positional form: optional trailing members may be left off.
        {R"(["left_click",[10,20]])", {Action::LeftClick{{{10, 20}, std::nullopt}}}},
        {R"(["left_click",[10,20],"shift"])", {Action::LeftClick{{{10, 20}, "shift"}}}},
        {R"(["hold_key","a"])", {Action::HoldKey{"a", 0.0}}},
        {R"(["screenshot"])", {Action::Screenshot{}}},
    };
    for (const auto& c : cases) EXPECT_EQ(read_ok(c.input), c.expected) << c.input;
}

// A value of the wrong JSON kind gives "invalid type", while a whole number outside the 32-bit
// range, such as 2147483648, gives "invalid value". A coordinate with a decimal point or exponent
// is refused even if it is whole: 10.0 fails, and 1e3 is reported as 1000.0. A hold_key duration
// may be left out but not be null, unlike the text of a click.
TEST(ActionReading, RefusesWithTheTextsTheModelIsTold) {
    struct Case {
        const char* input;
        // An empty text marks a row that must be read without error, as with the escaped quote in
        // "type". In the positional rows the reported length leaves out the action name:
        // ["wait",1,2] has length 2. Too few members name the variant in the message, too many
        // only give the expected count.
        const char* error;
    } cases[] = {
        {R"("screenshot")", "invalid type: string \"screenshot\", expected internally tagged enum Action"},
        {"null", "invalid type: null, expected internally tagged enum Action"},
        {"true", "invalid type: boolean `true`, expected internally tagged enum Action"},
        {"2.5", "invalid type: floating point `2.5`, expected internally tagged enum Action"},
        {"{}", "missing field `action`"},
        {R"({"action":4})", "invalid type: integer `4`, expected variant identifier"},
        {R"({"action":"Left_Click","coordinate":[1,2]})",
         "unknown variant `Left_Click`, expected one of `screenshot`, `wait`, `cursor_position`, "
         "`mouse_move`, "
         "`left_click`, `right_click`, `middle_click`, `double_click`, `triple_click`, `left_click_drag`, "
         "`scroll`, "
         "`key`, `hold_key`, `type`"},
        {R"({"action":"left_click"})", "missing field `coordinate`"},
        {R"({"action":"key","text":null})", "invalid type: null, expected a string"},
        {R"({"action":"key","text":7})", "invalid type: integer `7`, expected a string"},
        {R"({"action":"wait"})", "missing field `duration`"},
        {R"({"action":"wait","duration":null})", "invalid type: null, expected f64"},
        {R"({"action":"hold_key","text":"a","duration":null})", "invalid type: null, expected f64"},
        {R"({"action":"wait","duration":"2"})", "invalid type: string \"2\", expected f64"},
        {R"({"action":"mouse_move","coordinate":[10.5,3]})",
         "invalid type: floating point `10.5`, expected i32"},
        {R"({"action":"mouse_move","coordinate":[10.0,3]})",
         "invalid type: floating point `10.0`, expected i32"},
        {R"({"action":"mouse_move","coordinate":[1e3,3]})",
         "invalid type: floating point `1000.0`, expected i32"},
        {R"({"action":"mouse_move","coordinate":[2147483648,0]})",
         "invalid value: integer `2147483648`, expected i32"},
        {R"({"action":"mouse_move","coordinate":[0,-2147483649]})",
         "invalid value: integer `-2147483649`, expected i32"},
        {R"({"action":"mouse_move","coordinate":[1]})", "invalid length 1, expected an array of length 2"},
        {R"({"action":"mouse_move","coordinate":[]})", "invalid length 0, expected an array of length 2"},
        {R"({"action":"mouse_move","coordinate":[1,2,3]})",
         "invalid length 3, expected 2 elements in sequence"},
        {R"({"action":"mouse_move","coordinate":{"x":1,"y":2}})",
         "invalid type: map, expected an array of length 2"},
        {R"({"action":"mouse_move","coordinate":null})", "invalid type: null, expected an array of length 2"},
        {R"({"action":"scroll","coordinate":[1,2],"scroll_direction":"up","scroll_amount":1.0})",
         "invalid type: floating point `1.0`, expected i32"},
        {R"({"action":"scroll","coordinate":[1,2],"scroll_direction":"up"})",
         "missing field `scroll_amount`"},
        // The first required member missing in declared order is named.
        {R"({"action":"left_click_drag"})", "missing field `start_coordinate`"},
        // Members are read in the order of their names: "coordinate" before "start_coordinate".
        {R"({"action":"left_click_drag","start_coordinate":"x","coordinate":[1]})",
         "invalid length 1, expected an array of length 2"},
        {R"({"action":"type","text":"a\"b"})", ""},
        // Positional form.
        {"[]", "missing field `action`"},
        {R"([4])", "invalid type: integer `4`, expected variant identifier"},
        {R"(["left_click"])", "invalid length 0, expected struct variant Action::LeftClick with 2 elements"},
        {R"(["wait"])", "invalid length 0, expected struct variant Action::Wait with 1 element"},
        {R"(["wait",1,2])", "invalid length 2, expected 1 element in sequence"},
        {R"(["left_click",[1,2],"a","b"])", "invalid length 3, expected 2 elements in sequence"},
        {R"(["screenshot",1])", "invalid length 1, expected 0 elements in sequence"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.input), c.error) << c.input;
}

// Goes from raw text straight to an action, without the parsed tree the helpers build. The
// coordinate comes before the action name here, so the reader cannot count on knowing the variant
// when it meets the first member.
TEST(ActionReading, ReadsTheSameFromText) {
    Action action;
    ASSERT_TRUE(platform::json::readText(R"({"coordinate":[3,4],"action":"mouse_move"})", action,
                                         types::read_action));
    EXPECT_EQ(action, (Action{Action::MouseMove{{3, 4}}}));
}

// Durations always show that they are floating point: 2.0 keeps its ".0". The exponent form starts
// at 1e16 and below 0.0001, so 9999999999999998.0 and 0.0001 stay plain while 0.00005 becomes
// 5e-5. Negative zero keeps its sign.
TEST(ActionReadableForm, MatchesTheDebugText) {
    struct Case {
        Action action;
        // Quotes, backslashes and control characters come out escaped, as do a combining accent
        // and a zero-width space, while a check mark is printed as it is. The row ending in "\r"
        // loses its "\0x" before printing, because a string built from a plain literal stops at
        // the first zero byte; the next row passes a length of 3 to keep that byte.
        const char* text;
    } cases[] = {
        {{Action::Screenshot{}}, "Screenshot"},
        {{Action::CursorPosition{}}, "CursorPosition"},
        {{Action::Wait{2.0}}, "Wait { duration: 2.0 }"},
        {{Action::Wait{0.00005}}, "Wait { duration: 5e-5 }"},
        {{Action::Wait{1.5e16}}, "Wait { duration: 1.5e16 }"},
        {{Action::Wait{-0.5}}, "Wait { duration: -0.5 }"},
        {{Action::Wait{0.1}}, "Wait { duration: 0.1 }"},
        {{Action::Wait{0.0001}}, "Wait { duration: 0.0001 }"},
        {{Action::Wait{1e16}}, "Wait { duration: 1e16 }"},
        {{Action::Wait{9999999999999998.0}}, "Wait { duration: 9999999999999998.0 }"},
        {{Action::Wait{0.0}}, "Wait { duration: 0.0 }"},
        {{Action::Wait{-0.0}}, "Wait { duration: -0.0 }"},
        {{Action::Wait{-1e-7}}, "Wait { duration: -1e-7 }"},
        {{Action::Wait{std::numeric_limits<double>::infinity()}}, "Wait { duration: inf }"},
        {{Action::Wait{std::numeric_limits<double>::quiet_NaN()}}, "Wait { duration: NaN }"},
        {{Action::Wait{1e300}}, "Wait { duration: 1e300 }"},
        {{Action::MouseMove{{-5, 3}}}, "MouseMove { coordinate: [-5, 3] }"},
        {{Action::RightClick{{{512, 300}, std::nullopt}}},
         "RightClick { coordinate: [512, 300], text: None }"},
        {{Action::LeftClick{{{1, 2}, "cmd+\"x\""}}},
         R"(LeftClick { coordinate: [1, 2], text: Some("cmd+\"x\"") })"},
        {{Action::DoubleClick{{{0, 0}, std::nullopt}}}, "DoubleClick { coordinate: [0, 0], text: None }"},
        {{Action::LeftClickDrag{{1, 2}, {30, 40}}},
         "LeftClickDrag { start_coordinate: [1, 2], coordinate: [30, 40] }"},
        {{Action::Scroll{{5, 6}, "down", -3, std::nullopt}},
         R"(Scroll { coordinate: [5, 6], scroll_direction: "down", scroll_amount: -3, text: None })"},
        {{Action::HoldKey{"shift", 1.5}}, R"(HoldKey { text: "shift", duration: 1.5 })"},
        {{Action::Key{"a\\b"}}, R"(Key { text: "a\\b" })"},
        {{Action::Type{"line\n\ttab\r\0x"}}, R"(Type { text: "line\n\ttab\r" })"},
        {{Action::Type{std::string("a\0b", 3)}}, R"(Type { text: "a\0b" })"},
        {{Action::Type{"e\xcc\x81 \xe2\x80\x8b ✓ it's"}}, R"(Type { text: "e\u{301} \u{200b} ✓ it's" })"},
    };
    for (const auto& c : cases) EXPECT_EQ(types::debug_text(c.action), c.text);
    // The JSON integer 2 is stored as a double, so it prints the same as 2.0.
    EXPECT_EQ(types::debug_text(read_ok(R"({"action":"wait","duration":2})")), "Wait { duration: 2.0 }");
}

// The samples are the first, tenth and last of the fourteen names in the unknown-variant message.
// Default-built variants are enough, since the name depends on the kind of action and not on its
// members.
TEST(ActionNames, FollowTheDeclaredOrder) {
    EXPECT_EQ(types::action_name(Action{Action::Screenshot{}}), "screenshot");
    EXPECT_EQ(types::action_name(Action{Action::LeftClickDrag{}}), "left_click_drag");
    EXPECT_EQ(types::action_name(Action{Action::Type{}}), "type");
}

// Halves round away from zero, so 2.5 gives 3 and -2.5 gives -3. Values beyond the 32-bit range
// stop at its nearest end, and NaN becomes 0. Converting such doubles to an integer directly is
// undefined in C++, so they have to be caught before the cast.
TEST(ActionCoordinates, RoundAndSaturateWithoutUndefinedBehaviour) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    struct Case {
        double value;
        std::int32_t expected;
    } cases[] = {{2.5, 3},          {-2.5, -3},
                 {2.49, 2},         {nan, 0},
                 {inf, 2147483647}, {-inf, -2147483647 - 1},
                 {3e9, 2147483647}, {-3e9, -2147483647 - 1},
                 {-0.4, 0}};
    for (const auto& c : cases) EXPECT_EQ(types::round_to_i32(c.value), c.expected) << c.value;
}

}  // namespace

namespace {

// The two functions are needed together: a screenshot and a key press both lack a point, but only
// the key press acts on an app. For keyboard actions the missing point stands for the frontmost
// app.
TEST(ActionTargets, TheAppUnderThePointOrTheFrontmostApp) {
    using agent_core::backend::app_point;
    using agent_core::backend::targets_app;
    struct Case {
        const char* input;
        bool targets;
        // A drag is judged by where it ends: from [1,2] to [7,8] the point is [7,8], so the app
        // under the start is not the one reported.
        std::optional<Point> point;
    } cases[] = {
        {R"({"action":"screenshot"})", false, std::nullopt},
        {R"({"action":"wait","duration":1})", false, std::nullopt},
        {R"({"action":"cursor_position"})", false, std::nullopt},
        {R"({"action":"mouse_move","coordinate":[1,2]})", true, Point{1, 2}},
        {R"({"action":"triple_click","coordinate":[3,4]})", true, Point{3, 4}},
        {R"({"action":"scroll","coordinate":[5,6],"scroll_direction":"up","scroll_amount":1})", true,
         Point{5, 6}},
        {R"({"action":"left_click_drag","start_coordinate":[1,2],"coordinate":[7,8]})", true, Point{7, 8}},
        {R"({"action":"key","text":"a"})", true, std::nullopt},
        {R"({"action":"hold_key","text":"a"})", true, std::nullopt},
        {R"({"action":"type","text":"a"})", true, std::nullopt},
    };
    for (const auto& c : cases) {
        // Read once per row, so both checks below look at the same action.
        const Action action = read_ok(c.input);
        EXPECT_EQ(targets_app(action), c.targets) << c.input;
        EXPECT_EQ(app_point(action), c.point) << c.input;
    }
}

}  // namespace
