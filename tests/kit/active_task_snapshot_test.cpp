/*
 * Checks the JSON snapshot of a running task, which must fit a byte budget. The prompt is placed
 * first, shortened if need be, and the remaining room goes to events from the newest backwards
 * until one does not fit; those kept are then listed oldest first. Sizes are counted in bytes of
 * the written JSON, escapes included, so the tests work with exact byte sums. The last test covers
 * clipped(), which shortens text without splitting a visible character.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "kit/active_task_snapshot.h"

namespace kit {
namespace {

using Snapshot = ActiveTaskSnapshot;
using Event = ActiveTaskSnapshot::Event;

// These 51 bytes are the fixed cost in the sums of the other tests: prompt bytes and event objects
// come on top.
TEST(ActiveTaskSnapshot, BareObjectIsFiftyOneBytes) {
    const std::string json = Snapshot::json("", 0, {}, Snapshot::maxJSONBytes);
    EXPECT_EQ(json, R"({"prompt":"","running":true,"queued":0,"events":[]})");
    EXPECT_EQ(json.size(), 51u);
}

TEST(ActiveTaskSnapshot, KeepsTheNewestEventsThatFitListedOldestFirst) {
    const std::vector<Event> events = {{TaskEventKind::thinking, "a"}, {TaskEventKind::action, "b"}};
    // The sum is 51 for the bare object, 5 for hello, 21 for each event and 1 for the comma, 99 in
    // all. A budget of 98 is one byte short, so the older event goes and 77 remain.
    const std::string both = Snapshot::json("hello", 0, events, 100);
    EXPECT_EQ(both.size(), 99u);
    const auto parsed = nlohmann::json::parse(both);
    EXPECT_EQ(parsed["prompt"], "hello");
    EXPECT_EQ(parsed["running"], true);
    EXPECT_EQ(parsed["queued"], 0);
    ASSERT_EQ(parsed["events"].size(), 2u);
    EXPECT_EQ(parsed["events"][0]["kind"], 1);
    EXPECT_EQ(parsed["events"][0]["text"], "a");
    EXPECT_EQ(parsed["events"][1]["kind"], 2);

    const std::string newest = Snapshot::json("hello", 0, events, 98);
    EXPECT_EQ(newest.size(), 77u);
    const auto kept = nlohmann::json::parse(newest)["events"];
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(kept[0]["text"], "b");
}

TEST(ActiveTaskSnapshot, AnOlderSmallEventIsNotSentAfterANewerOneDidNotFit) {
    const std::vector<Event> events = {{TaskEventKind::started, "x"},
                                       {TaskEventKind::thinking, std::string(200, 'y')},
                                       {TaskEventKind::action, "z"}};
    // The oldest event would fit: the prompt and the newest take 73 bytes, and a comma and 21 more
    // make 95 of 120. It is left out because the search stops at the first event that does not
    // fit, which keeps the history free of gaps.
    const auto parsed = nlohmann::json::parse(Snapshot::json("p", 3, events, 120));
    EXPECT_EQ(parsed["queued"], 3);
    ASSERT_EQ(parsed["events"].size(), 1u);
    EXPECT_EQ(parsed["events"][0]["text"], "z");
}

TEST(ActiveTaskSnapshot, LongPromptsAndEventTextsAreCutAtTheirLimit) {
    const std::string prompt(10000, 'p');
    const std::vector<Event> events = {{TaskEventKind::done, std::string(9000, 'e')}};
    const auto parsed = nlohmann::json::parse(Snapshot::json(prompt, 0, events, Snapshot::maxJSONBytes));
    // The ellipsis takes three bytes in UTF-8 and counts towards the limit: 8189 + 3 = 8192.
    EXPECT_EQ(parsed["prompt"], std::string(8189, 'p') + "\u2026");
    EXPECT_EQ(parsed["prompt"].get<std::string>().size(), 8192u);
    EXPECT_EQ(parsed["events"][0]["text"], std::string(8189, 'e') + "\u2026");
}

TEST(ActiveTaskSnapshot, StaysWithinTheBudgetWithAFullHistory) {
    std::vector<Event> events;
    for (int i = 0; i < 400; ++i) {
        // The slash and the quote each grow by a backslash when written, so a budget check on the
        // raw text length would come out too low.
        events.push_back({TaskEventKind::action, std::to_string(i) + " " + std::string(500, 'x') + "/\"é"});
    }
    const std::string json = Snapshot::json(std::string(20000, 'q'), 1, events, Snapshot::maxJSONBytes);
    EXPECT_LE(json.size(), static_cast<std::size_t>(Snapshot::maxJSONBytes));
    const auto parsed = nlohmann::json::parse(json);
    const auto& kept = parsed["events"];
    ASSERT_GT(kept.size(), 50u);
    EXPECT_EQ(kept.back()["text"].get<std::string>().substr(0, 4), "399 ");
    // Adding the next older event would have passed the budget: its object is {"kind":2,"text":…}
    // with the solidus escaped, plus a comma.
    const std::string older = nlohmann::json(events[400 - kept.size() - 1].text).dump();
    // 17 bytes lead up to the text, the dump includes its quotes, one byte stands for the
    // backslash that nlohmann does not put before a solidus, and one for the closing brace. The
    // comma is added in the next line.
    const std::size_t olderObject = 17 + older.size() + 1 + 1;
    EXPECT_GT(json.size() + olderObject + 1, static_cast<std::size_t>(Snapshot::maxJSONBytes));
}

TEST(ActiveTaskSnapshot, HalvesThePromptAllowanceOnlyForASmallBudget) {
    const std::string prompt(300, 'p');
    const auto promptIn = [&](std::int64_t budget) {
        return nlohmann::json::parse(
                   Snapshot::json(prompt, 0, {{TaskEventKind::action, "e"}}, budget))["prompt"]
            .get<std::string>();
    };
    // The full prompt needs 51 + 300 = 351 bytes, which 400 covers. With 320 it is cut to 256, and
    // the 21-byte event would then bring 307 to 328; the prompt is not cut further to make room
    // for it.
    EXPECT_EQ(promptIn(400), prompt);
    // 8192 .. 512 keep all 300 bytes; 256 gives 253 letters and the ellipsis (51 + 256 = 307).
    EXPECT_EQ(promptIn(320), std::string(253, 'p') + "\u2026");
    EXPECT_EQ(promptIn(51), "");
    // Below the bare object the bare object comes back anyway.
    EXPECT_EQ(Snapshot::json(prompt, 0, {}, 10), R"({"prompt":"","running":true,"queued":0,"events":[]})");
}

TEST(ActiveTaskSnapshot, EscapesLikeTheSystemWriter) {
    // The space after \x01 also ends the hex escape; a hex digit in its place would be read as
    // part of it.
    const std::string json = Snapshot::json("a/b \"c\" \\ \n\t\x01 é", 0, {}, 1000);
    EXPECT_EQ(json, R"({"prompt":"a\/b \"c\" \\ \n\t\u0001 é","running":true,"queued":0,"events":[]})");
    // Ill-formed UTF-8 still gives valid JSON.
    EXPECT_NO_THROW(nlohmann::json::parse(Snapshot::json("bad \xFF byte", 0, {}, 1000)));
}

TEST(ActiveTaskSnapshot, ClipsByWholeCharacters) {
    // 11 characters, 13 bytes: the second and eighth take two bytes each.
    std::string eleven = "a\u00e9bcdef\u00f1ghi";
    ASSERT_EQ(eleven.size(), 13u);
    // Three of the 8 bytes go to the ellipsis, and the other five hold a, the two-byte é, b and c.
    EXPECT_EQ(Snapshot::clipped(eleven, 8), "a\u00e9bc\u2026");
    EXPECT_EQ(Snapshot::clipped(eleven, 8).size(), 8u);
    EXPECT_EQ(Snapshot::clipped(eleven, 13), eleven);
    // With a limit of 3 the ellipsis alone would fit, yet the result is empty.
    EXPECT_EQ(Snapshot::clipped(eleven, 3), "");
    EXPECT_EQ(Snapshot::clipped(eleven, 0), "");
    EXPECT_EQ(Snapshot::clipped("", 0), "");
    // A flag (8 bytes) and a skin-toned wave (8 bytes) are never split.
    const std::string emoji = "\U0001F1F5\U0001F1F9\U0001F44B\U0001F3FD";
    // 14 less the ellipsis leaves 11 bytes: room for the flag but not for both, which need 16.
    // With 10 only 7 are left, too few for the flag, and the ellipsis stands alone.
    EXPECT_EQ(Snapshot::clipped(emoji, 14), "\U0001F1F5\U0001F1F9\u2026");
    EXPECT_EQ(Snapshot::clipped(emoji, 10), "\u2026");
    // "e" with a combining acute accent is one character of three bytes.
    EXPECT_EQ(Snapshot::clipped("xe\u0301yz", 5), "x\u2026");
}

}  // namespace
}  // namespace kit
