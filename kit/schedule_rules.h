#pragma once
// How a schedule's run state changes after a run, when it is saved and when the active model
// provider cannot serve it, and the sentences a schedule shows as its last outcome; the phone
// application uses the same rules and words. Pure values and functions: any thread.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kit {

struct ScheduleRules {
    ScheduleRules() = delete;

    // The part of a schedule that its runs and saves change.
    struct RunState {
        bool enabled = false;
        std::uint64_t nextRunUnix = 0;             // when it is next due, Unix seconds
        std::optional<std::uint64_t> lastRunUnix;  // the check that last found it due
        std::optional<std::string> lastOutcome;    // what the last run or refusal said

        bool operator==(const RunState&) const = default;
    };

    // What enabled and lastOutcome become when a schedule is saved.
    struct SaveState {
        bool enabled = false;
        std::optional<std::string> lastOutcome;

        bool operator==(const SaveState&) const = default;
    };

    // Characters (grapheme clusters) kept of a run's outcome.
    static constexpr std::size_t outcomePreviewLimit = 180;

    // The provider that cannot run schedules: it works from a screenshot, and a scheduled run
    // takes none. Compared by exact text.
    static constexpr std::string_view claudeSubscription = "claude-code";

    static constexpr std::string_view unreadableCadenceOutcome =
        "Disabled: this schedule's timing could not be read.";
    static constexpr std::string_view refusedLead = "Off: the Claude subscription can\u2019t run schedules.";
    static constexpr std::string_view skippedLead =
        "Skipped: the Claude subscription can\u2019t run schedules.";
    static constexpr std::string_view refusedOutcome =
        "Off: the Claude subscription can\u2019t run schedules. Claude Code works from a screenshot, and a "
        "scheduled run takes none. Choose another model in the app\u2019s Model settings.";
    static constexpr std::string_view skippedOutcome =
        "Skipped: the Claude subscription can\u2019t run schedules. Claude Code works from a screenshot, and "
        "a "
        "scheduled run takes none. Choose another model in the app\u2019s Model settings.";
    static constexpr std::string_view unsupportedModelExplanation =
        "Schedules can\u2019t run on the Claude subscription: Claude Code works from a screenshot, and a "
        "scheduled run takes none. Choose another model under Settings \u203a Model to use them.";

    // The state after a run at `ranAt` that said `outcome`. With a next due time the schedule
    // moves to it and keeps the first outcomePreviewLimit characters of the outcome; without
    // one (its cadence cannot be read) it is switched off, keeps its due time and shows
    // unreadableCadenceOutcome.
    static RunState afterRun(const RunState& state, std::uint64_t ranAt, std::string_view outcome,
                             std::optional<std::uint64_t> nextRun);

    // What to save for a schedule about to be saved as `enabled` (stored before as
    // `wasEnabled`, none for a new one): switching it on under claudeSubscription switches it
    // off with refusedOutcome; a schedule that stays on drops a stale refusal note.
    static SaveState onSave(bool enabled, std::optional<bool> wasEnabled,
                            const std::optional<std::string>& lastOutcome, std::string_view provider);

    // skippedOutcome under claudeSubscription (the run must not start), else none.
    static std::optional<std::string> runRefusal(std::string_view provider);
};

}  // namespace kit
