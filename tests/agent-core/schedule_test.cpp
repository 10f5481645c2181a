/*
 * Pins down the scheduler's observable behaviour: when a cadence next fires, how cadence text is
 * read, and how a list of tasks is picked from and moved on. Times are Unix seconds in UTC, and a
 * separate offset in seconds shifts them to local time, so day and weekday decisions follow the
 * local calendar while results come back in UTC. The table-driven tests feed a cadence, or its
 * JSON text, straight to the scheduler and compare exact values or exact error texts. The task
 * tests then cover the running cycle, in which due selects from the stored next run and advance
 * replaces it.
 */
#include "agent-core/src/schedule.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

namespace {

using agent_core::schedule::Cadence;
using agent_core::schedule::ScheduledTask;
namespace schedule = agent_core::schedule;

constexpr std::int64_t kDay = 86400;
constexpr std::int64_t kHour = 3600;
// Monday 2024-01-01 00:00:00 UTC.
constexpr std::int64_t kMonday = 1704067200;
// Counted from a known Monday, so weekday cases can be checked by hand: four days on is Friday
// 2024-01-05.
constexpr std::int64_t kFriday = kMonday + 4 * kDay;
constexpr std::int64_t kSaturday = kMonday + 5 * kDay;
constexpr std::int64_t kSunday = kMonday + 6 * kDay;
constexpr std::int64_t kNextMonday = kMonday + 7 * kDay;
constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();

// The arguments are deliberately unchecked, so a test can build times such as 30:75 or 255:00 and
// see how they are handled.
Cadence daily(std::uint8_t hour, std::uint8_t minute) { return {Cadence::Daily{hour, minute}}; }
Cadence weekdays(std::uint8_t hour, std::uint8_t minute) { return {Cadence::Weekdays{hour, minute}}; }
Cadence every(std::uint8_t hours) { return {Cadence::EveryHours{hours}}; }
Cadence once(std::uint64_t at) { return {Cadence::Once{at}}; }

// The shared rule for daily and weekday cadences is to add the offset, find the first matching
// local time strictly after now, then subtract the offset. For example, Monday 23:30 UTC at +1 h
// is Tuesday 00:30 locally; 00:15 has passed, so the answer is Wednesday 00:15 local, which is
// Tuesday 23:15 UTC.
TEST(NextRun, FollowsEachKindAcrossDayWeekAndOffsetBoundaries) {
    struct Case {
        const char* what;
        Cadence cadence;
        std::int64_t now;
        std::int64_t offset;
        std::int64_t expected;
    };
    const std::int64_t at0730 = kMonday + 7 * kHour + 30 * 60;
    // Interval cadences ignore the offset and count from now, with 0 hours treated as 1. A
    // one-time cadence returns its own time even when that is past. Daily and weekday results
    // never go below 0: 23:30 on the day before the epoch would be -1800, and 0 is expected. In
    // the case with an offset of -6 days, local time is Friday 1969-12-26, so weekday arithmetic
    // must also hold for negative day numbers.
    const std::vector<Case> cases = {
        {"daily, now exactly at the time", daily(7, 30), at0730, 0, at0730 + kDay},
        {"daily, one second before", daily(7, 30), at0730 - 1, 0, at0730},
        {"daily, later the same day", daily(7, 30), at0730 + kHour, 0, at0730 + kDay},
        {"daily, local day ahead of UTC", daily(0, 15), kMonday + 23 * kHour + 30 * 60, kHour,
         kMonday + kDay + 23 * kHour + 15 * 60},
        {"daily, local day behind UTC", daily(23, 0), kMonday + 30 * 60, -kHour, kMonday + kDay},
        {"daily, out-of-range time is 23:59", daily(30, 75), kMonday, 0, kMonday + 23 * kHour + 59 * 60},
        {"daily, 23:59 itself", daily(23, 59), kMonday, 0, kMonday + 23 * kHour + 59 * 60},
        {"daily, last day of a year", daily(6, 0), 1735689600 - kHour, 0, 1735689600 + 6 * kHour},
        {"weekdays, Friday after the time", weekdays(9, 0), kFriday + 10 * kHour, 0, kNextMonday + 9 * kHour},
        {"weekdays, Saturday", weekdays(9, 0), kSaturday + 8 * kHour, 0, kNextMonday + 9 * kHour},
        {"weekdays, Sunday", weekdays(9, 0), kSunday + 20 * kHour, 0, kNextMonday + 9 * kHour},
        {"weekdays, Monday before the time", weekdays(9, 0), kMonday + 8 * kHour, 0, kMonday + 9 * kHour},
        {"weekdays, Tuesday after the time", weekdays(9, 0), kMonday + kDay + 10 * kHour, 0,
         kMonday + 2 * kDay + 9 * kHour},
        {"weekdays, Friday late UTC is Saturday locally", weekdays(9, 0), kFriday + 23 * kHour + 30 * 60, kHour,
         kNextMonday + 8 * kHour},
        {"weekdays, Monday early UTC is Sunday locally", weekdays(9, 0), kNextMonday + 30 * 60, -kHour,
         kNextMonday + 10 * kHour},
        {"weekdays, Sunday late UTC is Monday locally", weekdays(0, 30), kSunday + 23 * kHour + 45 * 60, 2 * kHour,
         kNextMonday + kDay + 30 * 60 - 2 * kHour},
        {"weekdays, local Friday before the epoch", weekdays(9, 0), 0, -6 * kDay, 9 * kHour},
        {"every 0 hours", every(0), kMonday + 17, 0, kMonday + 17 + kHour},
        {"every hour", every(1), kMonday + 17, 5 * kHour, kMonday + 17 + kHour},
        {"every 6 hours", every(6), kMonday + 1234, -7 * kHour, kMonday + 1234 + 6 * kHour},
        {"every 255 hours", every(255), kMonday, 0, kMonday + 255 * kHour},
        {"once in the past", once(1000), kMonday, 0, 1000},
        {"once in the future", once(kNextMonday), kMonday, 12345, kNextMonday},
        {"daily before the epoch is 0", daily(23, 30), -kHour, 0, 0},
        {"weekdays before the epoch is 0", weekdays(7, 0), -10 * kDay, 0, 0},
    };
    for (const Case& c : cases)
        EXPECT_EQ(schedule::next_run(c.cadence, c.now, c.offset), c.expected) << c.what;
}

// Signed overflow is undefined behaviour in C++, so the sums of now, offset and interval have to
// be clamped rather than allowed to wrap. A wrapped result would be a time in the distant past,
// and the task would look due at once.
TEST(NextRun, SaturatesInsteadOfOverflowing) {
    // The stored time is unsigned 64-bit but the result is signed, so values above the signed
    // maximum are capped instead of turning negative.
    EXPECT_EQ(schedule::next_run(once(std::numeric_limits<std::uint64_t>::max()), 0, 0), kMax);
    EXPECT_EQ(schedule::next_run(every(6), kMax - 10, 0), kMax);
    EXPECT_EQ(schedule::next_run(daily(7, 0), kMax, 0), kMax);
    // Here now plus offset already exceeds 64 bits, before any calendar step is taken.
    EXPECT_EQ(schedule::next_run(weekdays(7, 0), kMax, kMax), kMax);
    EXPECT_EQ(schedule::next_run(daily(7, 0), kMax - 100, -kHour), kMax);
    EXPECT_EQ(schedule::next_run(daily(7, 0), kMin, 0), 0);
    EXPECT_EQ(schedule::next_run(weekdays(7, 0), kMin, kMin), 0);
    // Offsets far outside any zone still give the exact next local 07:00, counted back to UTC.
    EXPECT_EQ(schedule::next_run(daily(7, 0), 0, kMin), 81008);
    // This offset makes the local time of day 15:30:07, so 30593 s to midnight plus 25200 s to
    // 07:00 gives 55793. With the lowest offset, in the check above, it is 08:29:52, and 55808 +
    // 25200 gives 81008.
    EXPECT_EQ(schedule::next_run(daily(7, 0), 0, kMax), 55793);
    // Local time is -1, a Wednesday, so the next run is Thursday 07:00 local, or 25200.
    // Subtracting the lowest offset takes that past the maximum.
    EXPECT_EQ(schedule::next_run(weekdays(7, 0), kMax, kMin), kMax);
    // Unlike daily and weekday cadences, an interval is not raised to 0, so a negative now can
    // give a negative result.
    EXPECT_EQ(schedule::next_run(every(0), kMin, 0), kMin + kHour);
}

TEST(Cadence, ReadsEveryKindInObjectAndArrayForm) {
    struct Case {
        std::string text;
        Cadence expected;
    };
    // Keys may come in any order, and a key the kind does not use, such as hours on a daily
    // cadence, is ignored. The array form gives the kind first and then its values by position.
    // Hour 255 is accepted here because reading checks only that the number fits in 8 bits;
    // limiting it to 23:59 is left to next_run.
    const std::vector<Case> cases = {
        {R"({"kind":"once","at_unix":18446744073709551615})", once(18446744073709551615u)},
        {R"({"hour":7,"minute":30,"kind":"daily"})", daily(7, 30)},
        {R"({"kind":"daily","hour":7,"minute":0,"hours":3})", daily(7, 0)},
        {R"({"kind":"weekdays","hour":255,"minute":0})", weekdays(255, 0)},
        {R"({"kind":"every_hours","hours":0})", every(0)},
        {R"( ["daily", 7, 30] )", daily(7, 30)},
        {R"(["every_hours", 6])", every(6)},
        {R"(["once", 5])", once(5)},
    };
    for (const Case& c : cases) {
        Cadence cadence;
        platform::json::Status status = schedule::parse_cadence(c.text, cadence);
        // The parse status is streamed so that a failing case shows the reason as well as its
        // input.
        EXPECT_TRUE(status.ok()) << c.text << ": " << status.text();
        EXPECT_EQ(cadence, c.expected) << c.text;
    }
}

TEST(Cadence, RefusesTextsThatAreNotACadence) {
    struct Case {
        std::string text;
        std::string error;
    };
    // The whole message is compared, including its position. A bad kind is reported where it
    // stands: `Daily` ends at column 15. Errors in the other fields are reported at the end of the
    // object, as with hour 7.0, which ends at column 26 but is reported at 39, the closing brace.
    const std::vector<Case> cases = {
        {R"({"kind":"Daily","hour":7,"minute":30})",
         "unknown variant `Daily`, expected one of `once`, `daily`, `weekdays`, `every_hours` at line 1 column 15"},
        {R"({"kind":"daily","hour":7.0,"minute":30})",
         "invalid type: floating point `7.0`, expected u8 at line 1 column 39"},
        {R"({"kind":"daily","hour":-1,"minute":30})",
         "invalid value: integer `-1`, expected u8 at line 1 column 38"},
        {R"({"kind":"daily","hour":256,"minute":30})",
         "invalid value: integer `256`, expected u8 at line 1 column 39"},
        {R"({"kind":"daily","hour":"7","minute":30})",
         "invalid type: string \"7\", expected u8 at line 1 column 39"},
        {R"({"kind":"daily","hour":7})", "missing field `minute` at line 1 column 25"},
        {R"({"hour":7,"minute":30})", "missing field `kind` at line 1 column 22"},
        {R"({"kind":"daily","kind":"daily","hour":7,"minute":30})", "duplicate field `kind` at line 1 column 22"},
        {R"({"kind":"daily","hour":7,"hour":8,"minute":30})", "duplicate field `hour` at line 1 column 46"},
        {R"({"kind":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 9"},
        {R"({"kind":"once","at_unix":-5})", "invalid value: integer `-5`, expected u64 at line 1 column 28"},
        {R"(["daily", 7])", "invalid length 1, expected struct variant Cadence::Daily with 2 elements at line 1 column 12"},
        {R"([])", "missing field `kind` at line 1 column 2"},
        {R"("daily")", "invalid type: string \"daily\", expected internally tagged enum Cadence at line 1 column 7"},
        {"null", "invalid type: null, expected internally tagged enum Cadence at line 1 column 4"},
        {"7", "invalid type: integer `7`, expected internally tagged enum Cadence at line 1 column 1"},
        {R"({"kind":"every_hours","hours":6} 6)", "trailing characters at line 1 column 34"},
        {"", "EOF while parsing a value at line 1 column 0"},
    };
    for (const Case& c : cases) {
        Cadence cadence;
        EXPECT_EQ(schedule::parse_cadence(c.text, cadence).text(), c.error) << c.text;
    }
}

// Builds a task with a fixed prompt and leaves the last run at its default, so tests vary only the
// fields that decide selection and advancing.
ScheduledTask task(std::string id, Cadence cadence, bool enabled, std::uint64_t next) {
    ScheduledTask out;
    out.id = std::move(id);
    out.prompt = "Write the morning report";
    out.cadence = cadence;
    out.enabled = enabled;
    out.next_run_unix = next;
    return out;
}

TEST(ScheduledTasks, DueTakesEnabledTasksAtOrBeforeNowInListOrder) {
    // With now at 200, the task at 200 is due and the one at 201 is not, while the disabled one is
    // skipped although its time has passed. The task at 0 comes last in the result because list
    // order is kept and nothing is sorted by time.
    const std::vector<ScheduledTask> tasks = {
        task("late", daily(7, 0), true, 100),
        task("off", daily(7, 0), false, 50),
        task("now", every(1), true, 200),
        task("later", every(1), true, 201),
        task("early", once(10), true, 0),
    };
    const std::vector<ScheduledTask> due = schedule::due(tasks, 200);
    // Stops the test on a wrong size, since the indexing below would otherwise read past the end.
    ASSERT_EQ(due.size(), 3u);
    EXPECT_EQ(due[0], tasks[0]);
    EXPECT_EQ(due[1], tasks[2]);
    EXPECT_EQ(due[2], tasks[4]);
    EXPECT_TRUE(schedule::due({}, 200).empty());
}

TEST(ScheduledTasks, AdvanceRecordsTheRunAndComputesTheNextOne) {
    ScheduledTask one = task("once", once(500), true, 500);
    // A true result marks a one-time task that has now run. Its next run stays at 500 and it stays
    // enabled, so due would pick it again unless the caller acts on that result.
    EXPECT_TRUE(schedule::advance(one, kMonday, 0));
    EXPECT_EQ(one.last_run_unix, kMonday);
    EXPECT_EQ(one.next_run_unix, 500u);
    EXPECT_TRUE(one.enabled);

    ScheduledTask morning = task("morning", daily(7, 30), false, 0);
    // Local time is 09:00 at +1 h, so 07:30 has passed and the next run is Tuesday 07:30 local, or
    // 06:30 UTC. Advancing a disabled task still updates its times and does not enable it.
    EXPECT_FALSE(schedule::advance(morning, kMonday + 8 * kHour, kHour));
    EXPECT_EQ(morning.last_run_unix, kMonday + 8 * kHour);
    EXPECT_EQ(morning.next_run_unix, static_cast<std::uint64_t>(kMonday + kDay + 6 * kHour + 30 * 60));
    EXPECT_FALSE(morning.enabled);

    // A clock before the epoch: the next run is not pushed out of reach.
    ScheduledTask hourly = task("hourly", every(1), true, 0);
    // One hour after -10 h is still negative. Cast straight to the unsigned field it would become
    // a huge time that never comes due, so 0 is stored.
    EXPECT_FALSE(schedule::advance(hourly, -10 * kHour, 0));
    EXPECT_EQ(hourly.next_run_unix, 0u);
}

}  // namespace
