/*
 * Checks analytics events from raw text to stamped copy. Events arise in two ways: validated()
 * takes an untrusted name and parameters and may refuse them, while the named constructors take
 * enum values and clamp their numbers. Both must end in events that isAcceptedByCollector() agrees
 * with, and that check is the stricter one, since it fails on an unknown key that validated()
 * merely drops. The tests walk the enums through allCases, so a new enumerator is covered without
 * a change to the loops.
 */
#include "kit/analytics/analytics_event.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kit::AnalyticsEvent;
using Name = AnalyticsEvent::Name;
using Params = AnalyticsEvent::Params;
using Value = AnalyticsEvent::Value;

// A token has 1 to 40 characters; the accepted samples use lower-case letters, digits and the
// underscore. A text Value is valid under the same rule, so both are checked against one column.
TEST(AnalyticsEvent, TokensAreShortLowerCaseAsciiWords) {
    const struct {
        std::string text;
        bool token;
    } cases[] = {
        {std::string(40, 'a'), true},
        {std::string(41, 'a'), false},
        {"", false},
        {"screen_2", true},
        {"Lan", false},
        {"pair-start", false},
        {"pair start", false},
        {"caf\u00e9", false},
        {"a.b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(AnalyticsEvent::isToken(c.text), c.token) << c.text;
        EXPECT_EQ(Value(c.text).isValid(), c.token) << c.text;
    }
}

// The order of the enumerators matters as well as their text: the full list of names is compared
// in sequence, and two entries are looked up by position.
TEST(AnalyticsEvent, NamesAndValuesKeepTheirRawValuesInOrder) {
    std::vector<std::string_view> names;
    for (Name name : kit::allCases<Name>()) names.push_back(kit::rawValue(name));
    EXPECT_EQ(names,
              (std::vector<std::string_view>{"app_open", "screen_view", "pair_start", "pair_success",
                                             "pair_failed", "session_start", "session_end", "task_run"}));
    EXPECT_EQ(kit::rawValue(kit::allCases<AnalyticsEvent::PairFailure>()[1]), "handshake_failed");
    EXPECT_EQ(kit::rawValue(kit::allCases<AnalyticsEvent::Screen>().back()), "schedules");
    EXPECT_EQ(kit::allCases<AnalyticsEvent::Screen>().size(), 11u);
    EXPECT_EQ(kit::fromRawValue<AnalyticsEvent::Outcome>("cancelled"), AnalyticsEvent::Outcome::Cancelled);
    // Lookup by raw value needs the exact text: another case or a longer word finds nothing.
    EXPECT_EQ(kit::fromRawValue<AnalyticsEvent::Transport>("LAN"), std::nullopt);
    EXPECT_EQ(kit::fromRawValue<Name>("app_opened"), std::nullopt);
}

TEST(AnalyticsEvent, ValidationDropsUnknownKeysAndRejectsAKnownKeyOfTheWrongKind) {
    // In the last column an empty Params means accepted with nothing kept, which differs from
    // none. A text parameter is checked for its form as a token and not against the enum, hence
    // the accepted carrier_pigeon. A key known for one name is still unknown for another:
    // transport is dropped from pair_start.
    const struct {
        std::string what;
        std::string name;
        Params params;
        std::optional<Params> kept;  // none: the whole event is refused
    } cases[] = {
        {"no parameters", "app_open", {}, Params{}},
        {"a name in other case", "App_open", {}, std::nullopt},
        {"a longer name", "app_openx", {}, std::nullopt},
        {"an unknown key is dropped",
         "pair_success",
         {{"transport", "lan"}, {"colour", "red"}},
         Params{{"transport", "lan"}}},
        {"any token is a transport",
         "session_start",
         {{"transport", "carrier_pigeon"}},
         Params{{"transport", "carrier_pigeon"}}},
        {"digits as a string for an integer", "session_end", {{"duration_sec", "12"}}, std::nullopt},
        {"an integer below the range", "session_end", {{"duration_sec", -1}}, std::nullopt},
        {"the lower end", "session_end", {{"duration_sec", 0}}, Params{{"duration_sec", 0}}},
        {"the upper end",
         "session_end",
         {{"duration_sec", 2147483647}},
         Params{{"duration_sec", 2147483647}}},
        {"above the range", "session_end", {{"duration_sec", std::int64_t{2147483648}}}, std::nullopt},
        {"a text that is no token", "task_run", {{"outcome", "Done"}}, std::nullopt},
        {"the common parameters on any name",
         "pair_start",
         {{"session_id", 5}, {"engagement_time_msec", 0}, {"transport", "lan"}},
         Params{{"engagement_time_msec", 0}, {"session_id", 5}}},
        {"a session id as a string", "app_open", {{"session_id", "5"}}, std::nullopt},
        {"an integer for a text", "screen_view", {{"screen_name", 3}}, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::optional<AnalyticsEvent> event = AnalyticsEvent::validated(c.name, c.params);
        // This has to be an ASSERT: once both sides agree, a present event guarantees that c.kept
        // can be dereferenced below.
        ASSERT_EQ(event.has_value(), c.kept.has_value());
        if (!event) continue;
        EXPECT_EQ(kit::rawValue(event->name()), c.name);
        EXPECT_EQ(event->params(), *c.kept);
        // Accepted as it is only when nothing was dropped.
        AnalyticsEvent carrying = *event;
        // Puts the unfiltered parameters back, past validation. For the pair_success case this
        // restores colour, so the event must now be refused although validated() accepted it.
        carrying.params() = c.params;
        EXPECT_EQ(carrying.isAcceptedByCollector(), c.params == *c.kept);
    }
    // Text and integer values differ even when they show the same digit; without this the
    // parameter comparisons above could not tell the two kinds apart.
    EXPECT_NE(Value("5"), Value(5));
}

TEST(AnalyticsEvent, ConstructorsClampAndEveryMadeEventIsAccepted) {
    // Durations are held to 0 through 2147483647, the range the validation table accepts: -5
    // becomes 0, and 3000000000 becomes the upper end.
    EXPECT_EQ(AnalyticsEvent::sessionEnd(AnalyticsEvent::Transport::Relay, -5).params(),
              (Params{{"transport", "relay"}, {"duration_sec", 0}}));
    EXPECT_EQ(
        AnalyticsEvent::sessionEnd(AnalyticsEvent::Transport::Lan, 3000000000).params().at("duration_sec"),
        Value(2147483647));

    // The two extreme durations belong here because a clamp that narrowed the number before
    // comparing it could let them through with a wrong value.
    std::vector<AnalyticsEvent> made = {
        AnalyticsEvent::appOpen(), AnalyticsEvent::pairStart(),
        AnalyticsEvent::sessionEnd(AnalyticsEvent::Transport::Lan, INT64_MIN),
        AnalyticsEvent::sessionEnd(AnalyticsEvent::Transport::Lan, INT64_MAX)};
    for (auto screen : kit::allCases<AnalyticsEvent::Screen>())
        made.push_back(AnalyticsEvent::screenView(screen));
    for (auto transport : kit::allCases<AnalyticsEvent::Transport>()) {
        made.push_back(AnalyticsEvent::pairSuccess(transport));
        made.push_back(AnalyticsEvent::sessionStart(transport));
    }
    for (auto reason : kit::allCases<AnalyticsEvent::PairFailure>())
        made.push_back(AnalyticsEvent::pairFailed(reason));
    for (auto outcome : kit::allCases<AnalyticsEvent::Outcome>())
        made.push_back(AnalyticsEvent::taskRun(outcome));
    for (const AnalyticsEvent& event : made) {
        SCOPED_TRACE(event.toJson().dump());
        EXPECT_TRUE(event.isAcceptedByCollector());
        // Drives both stamps out of range in opposite directions: the session id is far too large
        // and the engagement time far too small, and the result must still be accepted.
        EXPECT_TRUE(event.stamped(INT64_MAX, INT64_MIN).isAcceptedByCollector());
        EXPECT_TRUE(event.stamped(12, 34).isAcceptedByCollector());
    }
}

TEST(AnalyticsEvent, StampingClampsReplacesAndLeavesTheOriginal) {
    // The original already carries both stamps, so the second call has to overwrite existing keys;
    // an insertion that skips present keys would leave 1 and 2 in place.
    const AnalyticsEvent original = AnalyticsEvent::taskRun(AnalyticsEvent::Outcome::Done).stamped(1, 2);
    // The session id comes first and the engagement time second: 2200000000 is cut to 2147483647
    // and -1 is raised to 0.
    const AnalyticsEvent stamped = original.stamped(2200000000, -1);
    EXPECT_EQ(stamped.params(),
              (Params{{"outcome", "done"}, {"session_id", 2147483647}, {"engagement_time_msec", 0}}));
    // Stamping returns a changed copy, so one event can be stamped repeatedly without the calls
    // affecting each other.
    EXPECT_EQ(original.params(),
              (Params{{"outcome", "done"}, {"session_id", 1}, {"engagement_time_msec", 2}}));
    EXPECT_EQ(stamped.name(), Name::TaskRun);
}

}  // namespace
