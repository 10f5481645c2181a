/*
 * Turns lists of events into upload batches and compares the result with what the collector is to
 * receive. The helper batchesOf fills in an acceptable platform and version and no country, so a
 * test spells out just the argument it varies. Refusal has three outcomes here: a bad event is
 * left out, a bad platform or version yields no batch at all, and a bad country is omitted while
 * its batch survives. The last test fixes the exact JSON text and the two size limits.
 */
#include "kit/analytics/analytics_batch.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using kit::AnalyticsBatch;
using kit::AnalyticsEvent;

// Written in upper case while the tests expect lower case back, so the change of case is covered
// along with the value.
const kit::Uuid kClient = *kit::Uuid::parse("6BA7B810-9DAD-11D1-80B4-00C04FD430C8");

// The n-th of a run of acceptable events, told apart by their duration.
AnalyticsEvent numbered(int n) {
    return AnalyticsEvent::sessionEnd(AnalyticsEvent::Transport::Lan, n);
}

// Durations run from 0 to count - 1, so a second call with the same count gives an equal list to
// compare against; a lost, doubled or swapped event breaks that equality.
std::vector<AnalyticsEvent> numberedEvents(int count) {
    std::vector<AnalyticsEvent> events;
    for (int i = 0; i < count; ++i) events.push_back(numbered(i));
    return events;
}

std::vector<std::size_t> sizesOf(const std::vector<AnalyticsBatch>& batches) {
    std::vector<std::size_t> sizes;
    for (const AnalyticsBatch& batch : batches) sizes.push_back(batch.events().size());
    return sizes;
}

std::vector<AnalyticsBatch> batchesOf(const std::vector<AnalyticsEvent>& events,
                                      std::string_view platform = "ios", std::string_view version = "1.4.0",
                                      std::optional<std::string_view> country = std::nullopt) {
    return AnalyticsBatch::batches(events, kClient, platform, version, country);
}

// The edges are the full batch and the empty list: 20 events give one batch and no empty one after
// it, 21 give 20 and 1, and 0 events give no batch.
TEST(AnalyticsBatch, CutsAcceptedEventsIntoRunsOfTwentyInOrder) {
    const struct {
        int events;
        std::vector<std::size_t> sizes;
    } cases[] = {{45, {20, 20, 5}}, {20, {20}}, {21, {20, 1}}, {1, {1}}, {0, {}}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.events);
        const auto batches = batchesOf(numberedEvents(c.events));
        EXPECT_EQ(sizesOf(batches), c.sizes);
        // The sizes alone would not notice reordering, so the batches are joined again and
        // compared with the input.
        std::vector<AnalyticsEvent> flattened;
        for (const AnalyticsBatch& batch : batches) {
            flattened.insert(flattened.end(), batch.events().begin(), batch.events().end());
            EXPECT_EQ(batch.clientID(), "6ba7b810-9dad-11d1-80b4-00c04fd430c8");
        }
        EXPECT_EQ(flattened, numberedEvents(c.events));
    }
}

TEST(AnalyticsBatch, LeavesOutEventsTheCollectorRefuses) {
    // Writing through params() goes past the checks and clamping of the named constructors, which
    // is how a refusable event can be made here: one with an unknown key, and one with a duration
    // below zero.
    AnalyticsEvent stray = numbered(2);
    stray.params().emplace("colour", "red");
    AnalyticsEvent invalid = numbered(3);
    invalid.params().insert_or_assign("duration_sec", -1);
    // The refused event stands between two good ones: they must close up into a single batch, in
    // their order.
    const auto batches = batchesOf({numbered(1), stray, numbered(4)});
    ASSERT_EQ(batches.size(), 1u);
    EXPECT_EQ(batches[0].events(), (std::vector<AnalyticsEvent>{numbered(1), numbered(4)}));
    EXPECT_TRUE(batchesOf({stray, invalid}).empty());
}

TEST(AnalyticsBatch, RefusesTheUploadForAMalformedPlatformOrVersion) {
    const std::vector<AnalyticsEvent> events = {numbered(1)};
    for (std::string_view platform : {"ios", "web", "mac"}) EXPECT_EQ(batchesOf(events, platform).size(), 1u);
    // The platform is matched exactly, so another case or a trailing space is enough to refuse it.
    for (std::string_view platform : {"iOS", "ios ", "linux", ""})
        EXPECT_TRUE(batchesOf(events, platform).empty());

    // The prefix has 19 characters and the sevens add 13, which makes 32, the longest version
    // accepted; one more seven below makes it 33 and refused.
    const std::string longest = "1.2.3-beta.4+build." + std::string(13, '7');
    ASSERT_EQ(longest.size(), 32u);
    for (std::string_view version : {std::string_view("2.0.1-rc.1+b42"), std::string_view(longest)})
        EXPECT_EQ(batchesOf(events, "mac", version).size(), 1u) << version;
    for (std::string version : {longest + "7", std::string(), std::string("1.0 beta"), std::string("1_0")})
        EXPECT_TRUE(batchesOf(events, "mac", version).empty()) << version;
    EXPECT_TRUE(AnalyticsBatch::isAppVersion("1.0.0"));
    EXPECT_FALSE(AnalyticsBatch::isAppVersion("1.0 (2)"));
}

TEST(AnalyticsBatch, KeepsOnlyAWellFormedCountry) {
    const std::vector<AnalyticsEvent> events = {numbered(1)};
    const auto withGermany = batchesOf(events, "web", "1.0", "DE");
    ASSERT_EQ(withGermany.size(), 1u);
    EXPECT_EQ(withGermany[0].country(), "DE");
    EXPECT_EQ(withGermany[0].toJson().at("country"), "DE");
    // Lower case, three letters, one letter, empty text and no country at all must end the same
    // way: one batch, without a country.
    for (std::optional<std::string_view> country :
         {std::optional<std::string_view>("de"), std::optional<std::string_view>("DEU"),
          std::optional<std::string_view>("D"), std::optional<std::string_view>(""),
          std::optional<std::string_view>()}) {
        const auto batches = batchesOf(events, "web", "1.0", country);
        ASSERT_EQ(batches.size(), 1u);
        EXPECT_EQ(batches[0].country(), std::nullopt);
        // The key has to be absent, not present with a null value.
        EXPECT_FALSE(batches[0].toJson().contains("country"));
    }
}

TEST(AnalyticsBatch, WritesItsJsonByteForByte) {
    const std::vector<AnalyticsEvent> events = {
        AnalyticsEvent::appOpen().stamped(1765929600, 0),
        AnalyticsEvent::sessionEnd(AnalyticsEvent::Transport::Relay, 95).stamped(1765929600, 4250),
    };
    const auto batches = batchesOf(events, "ios", "1.4.0+7", "FR");
    ASSERT_EQ(batches.size(), 1u);
    // The outer keys keep a fixed order that is not alphabetical, while the keys inside params are
    // sorted. A renamed key, a changed order or added white space fails this comparison.
    EXPECT_EQ(
        batches[0].toJson().dump(),
        R"({"client_id":"6ba7b810-9dad-11d1-80b4-00c04fd430c8","platform":"ios","app_version":"1.4.0+7",)"
        R"("country":"FR","events":[{"name":"app_open","params":{"engagement_time_msec":0,)"
        R"("session_id":1765929600}},{"name":"session_end","params":{"duration_sec":95,)"
        R"("engagement_time_msec":4250,"session_id":1765929600,"transport":"relay"}}]})");
    EXPECT_EQ(AnalyticsBatch::kMaxEvents, 20u);
    EXPECT_EQ(AnalyticsBatch::kMaxBytes, 16384u);
}

}  // namespace
