/*
 * Works out, without changing its arguments, what a schedule stores after a run or a save, and
 * whether a provider must skip the run.
 */
#include "kit/schedule_rules.h"

#include "platform/unicode.h"

namespace kit {

ScheduleRules::RunState ScheduleRules::afterRun(const RunState& state, std::uint64_t ranAt,
                                                std::string_view outcome,
                                                std::optional<std::uint64_t> nextRun) {
    RunState after = state;
    after.lastRunUnix = ranAt;
    if (nextRun) {
        after.nextRunUnix = *nextRun;
        after.lastOutcome = std::string(platform::graphemePrefix(outcome, outcomePreviewLimit));
    } else {
        after.enabled = false;
        after.lastOutcome = std::string(unreadableCadenceOutcome);
    }
    return after;
}

ScheduleRules::SaveState ScheduleRules::onSave(bool enabled, std::optional<bool> wasEnabled,
                                               const std::optional<std::string>& lastOutcome,
                                               std::string_view provider) {
    if (!enabled) return {false, lastOutcome};
    // An empty optional differs from true, so a new schedule counts as switched on. One already on
    // does not: it stays enabled even under claudeSubscription, where runRefusal gives the reason
    // to skip.
    const bool switchedOn = wasEnabled != true;
    if (switchedOn && provider == claudeSubscription) return {false, std::string(refusedOutcome)};
    // Matching only the lead also clears notes whose later words differ; skippedOutcome starts
    // differently and is kept.
    if (lastOutcome && lastOutcome->starts_with(refusedLead)) return {true, std::nullopt};
    return {true, lastOutcome};
}

std::optional<std::string> ScheduleRules::runRefusal(std::string_view provider) {
    if (provider == claudeSubscription) return std::string(skippedOutcome);
    return std::nullopt;
}

}  // namespace kit
