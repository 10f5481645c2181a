/*
 * Drives an analytics session through foreground changes with times passed in by hand, so nothing
 * depends on the real clock. becameActive() answers whether a new session began, leftForeground()
 * notes when the time away started, and takeEngagementMsec() hands out the time since the last
 * take and starts counting afresh. The session id follows from the start time and so changes only
 * with a new session. The last test covers the separate question of which regions have analytics
 * off by default.
 */
#include "kit/analytics/analytics_session.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "kit/wall_clock.h"

namespace {

using kit::AnalyticsConsent;
using kit::AnalyticsSession;

// A point in time given as seconds since 1970, as the session takes it (since 2001).
double unix(double seconds) {
    // Shifts from the 1970 epoch to the 2001 one, 978307200 seconds later; a start of 0 in the id
    // test below shows that number.
    return seconds - kit::referenceDateUnixSeconds;
}

TEST(AnalyticsSession, AFreshSessionHasNoIdAndNoEngagement) {
    AnalyticsSession session;
    EXPECT_EQ(session.sessionID(), std::nullopt);
    EXPECT_EQ(session.takeEngagementMsec(10), 0);
    EXPECT_TRUE(session.becameActive(10));
    EXPECT_FALSE(session.becameActive(20));  // already in the foreground: nothing changes
    EXPECT_EQ(session.startedAt(), 10);
}

// The limit itself still counts as the same session: leaving at 1000 and returning at 2800 is 1800
// s and continues it, a millisecond more does not. A return earlier than the leave begins a new
// session however small the step back.
TEST(AnalyticsSession, BeginsANewSessionOnlyAfterMoreThanThirtyMinutesAwayOrWhenTheClockWentBack) {
    const struct {
        const char* what;
        double leave;
        double back;
        bool newSession;
    } cases[] = {
        {"exactly 1800 s away", 1000, 2800, false}, {"1800.001 s away", 1000, 2800.001, true},
        {"back before the leave", 1000, 900, true}, {"back before the session began", 1000, 400, true},
        {"back at once", 1000, 1000, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        AnalyticsSession session;
        ASSERT_TRUE(session.becameActive(500));
        session.leftForeground(c.leave);
        EXPECT_EQ(session.leftForegroundAt(), c.leave);
        EXPECT_EQ(session.becameActive(c.back), c.newSession);
        // A continued session keeps its start at 500; a new one starts at the return.
        EXPECT_EQ(session.startedAt(), c.newSession ? c.back : 500);
        EXPECT_EQ(session.leftForegroundAt(), std::nullopt);
    }
}

TEST(AnalyticsSession, TimeAwayCountsFromTheFirstLeave) {
    AnalyticsSession session;
    ASSERT_TRUE(session.becameActive(0));
    session.leftForeground(100);
    session.leftForeground(200);
    EXPECT_EQ(session.leftForegroundAt(), 100);
    // Counted from the second leave it would be 1750 s and the old session would go on, so the
    // result tells the two readings apart.
    EXPECT_TRUE(session.becameActive(1950));  // 1850 s since the first leave
}

TEST(AnalyticsSession, MeasuresEngagementInMillisecondsCappedAtThirtyMinutes) {
    AnalyticsSession session;
    ASSERT_TRUE(session.becameActive(1000));
    // 0.0625 is exact in binary, so this is a true tie at 62.5 ms; rounding half to even would
    // give 62.
    EXPECT_EQ(session.takeEngagementMsec(1000.0625), 63);  // 62.5 rounds away from zero
    EXPECT_EQ(session.takeEngagementMsec(1000.0625), 0);
    // 7200 s would be 7200000 ms, and the cap leaves 1800000. The take also moves the mark to
    // 8200.0625, which makes the 5000 that follows a step back.
    EXPECT_EQ(session.takeEngagementMsec(1000.0625 + 7200), 1800000);
    EXPECT_EQ(session.takeEngagementMsec(5000), 0);  // the clock went back: nothing, but it starts over here
    EXPECT_EQ(session.takeEngagementMsec(5001.5), 1500);

    // Away, nothing is engaged; what was not taken before leaving is lost.
    session.leftForeground(5010);
    // The 8.5 s between the last take at 5001.5 and the leave at 5010 are the part that is lost.
    EXPECT_EQ(session.takeEngagementMsec(5020), 0);
    EXPECT_FALSE(session.becameActive(5030));
    // Counting resumes at the return, 5030, although the session is the same one.
    EXPECT_EQ(session.takeEngagementMsec(5032), 2000);
}

TEST(AnalyticsSession, IdIsTheStartInWholeSecondsSince1970CutTowardZero) {
    // The negative starts separate cutting from rounding down: -10.9 gives -10, where rounding
    // down would give -11.
    const struct {
        double start;
        std::int64_t id;
    } cases[] = {
        {unix(1765929600.9), 1765929600},
        {unix(1765929600.0), 1765929600},
        {unix(-10.9), -10},
        {unix(-0.5), 0},
        {0, 978307200},
    };
    for (const auto& c : cases) {
        AnalyticsSession session;
        session.becameActive(c.start);
        EXPECT_EQ(session.sessionID(), c.id) << c.start;
    }
    // It changes only with a new session.
    AnalyticsSession session;
    session.becameActive(unix(1000));
    session.leftForeground(unix(1100));
    session.becameActive(unix(1200));
    EXPECT_EQ(session.sessionID(), 1000);
    // Away for 2700 s this time, beyond the limit, against 100 s before; so the id moves from 1000
    // to 4000.
    session.leftForeground(unix(1300));
    session.becameActive(unix(4000));
    EXPECT_EQ(session.sessionID(), 4000);
}

TEST(AnalyticsConsent, IsOffByDefaultOnlyInOptInRegions) {
    // Regions match whole codes regardless of case, after a Unicode upper-casing that turns the
    // ligature into FI and the dotless i into I. UK is not the listed code, GB is, and an absent,
    // empty or three-letter region counts as not listed.
    const struct {
        std::optional<std::string> region;
        bool enabled;
    } cases[] = {
        {std::nullopt, true}, {"DE", false}, {"de", false}, {"US", true},      {"UK", true},
        {"GB", false},        {"", true},    {"ch", false}, {"\uFB01", false},  // the ligature "fi": Finland
        {"\u0131e", false},                                                     // dotless i and e: Ireland
        {"Ax", false},        {"DEU", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.region.value_or("(none)"));
        EXPECT_EQ(AnalyticsConsent::defaultEnabled(c.region ? std::optional<std::string_view>(*c.region)
                                                            : std::nullopt),
                  c.enabled);
    }
    // Adding or removing a region has to change this number too.
    EXPECT_EQ(AnalyticsConsent::optInRegions().size(), 43u);
}

}  // namespace
