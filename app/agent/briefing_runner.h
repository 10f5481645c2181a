#pragma once
// The morning and evening briefings: where the owner's notes folder is ("vault.json" in the
// agent data folder names it), the prompt of a briefing run (composed by the agent runtime from
// the notes), the finished report filed as a Markdown page in the notes folder's "briefings"
// folder, and the newest pages listed for the phone. No state: every call reads its files anew.
// Log category "briefing". Any thread.

#include "app/agent/agent_runtime.h"
#include "app/agent/scheduled_briefings.h"
#include "app/host/agent_services.h"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace agent_host {

class BriefingRunner final : public host::BriefingRunner, public ScheduledBriefings {
public:
    enum class Slot { Morning = 0, Evening = 1 };

    // "morning" or "evening".
    static std::string_view slotName(Slot slot);
    // The slot of exactly "morning" or "evening"; none for any other text.
    static std::optional<Slot> slotFrom(std::string_view text);

    // Characters of a page sent to the phone whole; a longer page is cut and noted.
    static constexpr std::size_t kBodyCharacters = 12000;
    static constexpr std::string_view kTrimmedNote =
        "\n\n\u2026 (trimmed for the phone; the full report is in your notes)";

    // Briefings for the agent data folder `dataFolder`, composed by `runtime`.
    BriefingRunner(std::filesystem::path dataFolder, std::shared_ptr<AgentRuntime> runtime);

    // The notes folder that "vault.json" in `dataFolder` names under "root" (taken literally: no
    // "~" expansion, relative to the working folder), or none when the file is missing,
    // unreadable, not a JSON object, or has no non-empty text "root". Nothing else is checked.
    static std::optional<std::filesystem::path> vaultRootIn(const std::filesystem::path& dataFolder);
    std::optional<std::filesystem::path> vaultRoot() const { return vaultRootIn(dataFolder_); }
    bool isConfigured() override { return vaultRoot().has_value(); }

    // The default briefing schedules, their due times from the runtime; without a runtime none.
    std::vector<ScheduleEntry> defaultSchedules(std::uint64_t now) override;

    // The briefing prompt for the slot on the local date of `when`, or none (logged with the
    // runtime's reason) when the runtime composes none.
    std::optional<std::string> prompt(Slot slot, std::chrono::system_clock::time_point when);

    // Files the report, trimmed, under a short front matter as "briefings/{yyyy-MM-dd}-{slot}.md"
    // in the notes folder (the local date of `when`), replacing a page of that name. The page's
    // path, or none when no notes folder is configured or the folder or page cannot be written.
    std::optional<std::filesystem::path> write(std::string_view report, Slot slot,
                                               std::chrono::system_clock::time_point when);

    // The same for the schedule runner: the slot by name ("morning", "evening"; any other name
    // gives none and is logged) and the date in Unix seconds.
    std::optional<std::string> prompt(const std::string& slot, std::int64_t date) override;
    std::optional<std::filesystem::path> write(const std::string& report, const std::string& slot,
                                               std::int64_t date) override;

    // The newest `limit` pages by file name as a compact array of {"date", "slot", "body"}; "[]"
    // without a notes folder. A page that cannot be read as UTF-8 text is left out.
    std::string recentJSON(int limit) override;

private:
    const std::filesystem::path dataFolder_;
    const std::shared_ptr<AgentRuntime> runtime_;
};

}  // namespace agent_host
