// The schedule rules shared with the phone: how runs and saves change a schedule, and the exact
// sentences it shows.

#include "kit/schedule_rules.h"

#include <gtest/gtest.h>

#include <string>

namespace {

using kit::ScheduleRules;
using RunState = ScheduleRules::RunState;
using SaveState = ScheduleRules::SaveState;

// Repeats whole units, so a character of several bytes or code points is never split by the
// helper.
std::string repeated(const std::string& unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += unit;
    return text;
}

TEST(ScheduleRulesTest, SentencesAreTheSharedOnesByteForByte) {
    // U+2019 in "can’t" and "app’s", U+203A between Settings and Model, a plain apostrophe in
    // the unreadable-cadence text.
    EXPECT_EQ(ScheduleRules::unreadableCadenceOutcome, "Disabled: this schedule's timing could not be read.");
    EXPECT_EQ(ScheduleRules::refusedLead, "Off: the Claude subscription can\xE2\x80\x99t run schedules.");
    EXPECT_EQ(ScheduleRules::skippedLead, "Skipped: the Claude subscription can\xE2\x80\x99t run schedules.");
    // Both outcomes are a lead followed by this text, which brings its own leading space. The lead
    // is therefore always a prefix of the outcome.
    const std::string explanation =
        " Claude Code works from a screenshot, and a scheduled run takes none. Choose another model in the "
        "app\xE2\x80\x99s Model settings.";
    EXPECT_EQ(ScheduleRules::refusedOutcome, std::string(ScheduleRules::refusedLead) + explanation);
    EXPECT_EQ(ScheduleRules::skippedOutcome, std::string(ScheduleRules::skippedLead) + explanation);
    EXPECT_EQ(
        ScheduleRules::unsupportedModelExplanation,
        "Schedules can\xE2\x80\x99t run on the Claude subscription: Claude Code works from a screenshot, "
        "and a scheduled run takes none. Choose another model under Settings \xE2\x80\xBA Model to use "
        "them.");
    EXPECT_EQ(ScheduleRules::outcomePreviewLimit, 180u);
}

TEST(ScheduleRulesTest, AfterRunMovesOnOrSwitchesOffWithoutANextRun) {
    // The states are written by position: switched on or not, next run, last run, last outcome.
    struct Case {
        const char* name;
        RunState before;
        std::optional<std::uint64_t> next;
        RunState after;
    };
    const std::string unreadable(ScheduleRules::unreadableCadenceOutcome);
    // The run happens at time 1000. Without a next run the schedule is switched off, keeps its old
    // next time of 500 and shows the unreadable-timing sentence instead of "ran", though the run
    // is still recorded. With one, 4600 replaces 500. A run never switches a disabled schedule
    // back on, but its times and outcome are updated all the same.
    const Case cases[] = {
        {"no next run", {true, 500, std::nullopt, "earlier"}, std::nullopt, {false, 500, 1000, unreadable}},
        {"next run", {true, 500, 400, std::nullopt}, 4600, {true, 4600, 1000, "ran"}},
        {"disabled stays off", {false, 500, std::nullopt, std::nullopt}, 4600, {false, 4600, 1000, "ran"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScheduleRules::afterRun(c.before, 1000, "ran", c.next), c.after) << c.name;
    }
}

TEST(ScheduleRulesTest, AfterRunKeepsTheFirst180CharactersOfTheOutcome) {
    const RunState on{true, 0, std::nullopt, std::nullopt};
    const std::string a181 = repeated("a", 181);
    EXPECT_EQ(ScheduleRules::afterRun(on, 1, a181, 2).lastOutcome, repeated("a", 180));
    // 180 emoji of several code points each (a family, a flag) stay whole: the limit counts
    // what a person sees, not bytes.
    const std::string family = "\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7";
    const std::string flag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
    // The family is 18 bytes in 5 code points and the flag 8 bytes in 2, so this text has 2340
    // bytes and 630 code points but 180 visible characters. A limit on bytes or code points would
    // cut it. Flags in a row also need their code points counted in pairs.
    const std::string emoji = repeated(family, 90) + repeated(flag, 90);
    EXPECT_EQ(ScheduleRules::afterRun(on, 1, emoji, 2).lastOutcome, emoji);
    // The 181st character is a flag, and both its code points go; half of it would show as a stray
    // letter symbol.
    EXPECT_EQ(ScheduleRules::afterRun(on, 1, emoji + flag, 2).lastOutcome, emoji);
    EXPECT_EQ(ScheduleRules::afterRun(on, 1, "", 2).lastOutcome, "");
}

TEST(ScheduleRulesTest, OnSaveTable) {
    const std::string refused(ScheduleRules::refusedOutcome);
    const std::string skipped(ScheduleRules::skippedOutcome);
    // An empty wasEnabled stands for an entry that has not been saved before. The result is
    // written as switched on or not, then the outcome.
    struct Case {
        const char* name;
        bool enabled;
        std::optional<bool> wasEnabled;
        std::optional<std::string> lastOutcome;
        const char* provider;
        SaveState result;
    };
    // Under claude-code a save is refused only when it switches the schedule on, from off or as a
    // new entry; one that was already on is left alone. Elsewhere, switching on clears exactly the
    // refusal sentence, as it no longer applies, and keeps other outcomes, the skipped note among
    // them. Saving as off changes nothing, whatever the provider.
    const Case cases[] = {
        {"new entry switched on under claude-code",
         true,
         std::nullopt,
         std::nullopt,
         "claude-code",
         {false, refused}},
        {"switched on from off under claude-code", true, false, "ran", "claude-code", {false, refused}},
        {"already on under claude-code stays on",
         true,
         true,
         std::nullopt,
         "claude-code",
         {true, std::nullopt}},
        {"on under another provider drops the refusal", true, false, refused, "claude", {true, std::nullopt}},
        {"a skipped note stays", true, false, skipped, "claude", {true, skipped}},
        {"off keeps its outcome", false, true, "ran", "claude-code", {false, "ran"}},
        {"off keeps even a refusal", false, std::nullopt, refused, "claude", {false, refused}},
        {"on keeps an ordinary outcome", true, std::nullopt, "ran", "claude", {true, "ran"}},
        {"capitalised id is another provider",
         true,
         std::nullopt,
         std::nullopt,
         "Claude-Code",
         {true, std::nullopt}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(ScheduleRules::onSave(c.enabled, c.wasEnabled, c.lastOutcome, c.provider), c.result)
            << c.name;
    }
}

TEST(ScheduleRulesTest, OnlyTheExactClaudeCodeIdRefusesARun) {
    // A refused run reports the skipped sentence, not the one a refused save leaves behind.
    EXPECT_EQ(ScheduleRules::runRefusal("claude-code"), std::string(ScheduleRules::skippedOutcome));
    // The id is compared exactly: other letter case, a trailing space or an empty id all let the
    // run go ahead.
    for (const char* provider : {"claude", "CLAUDE-CODE", "claude-code ", "", "ollama"}) {
        EXPECT_EQ(ScheduleRules::runRefusal(provider), std::nullopt) << provider;
    }
}

}  // namespace
