/*
 * Composes briefing prompts through the agent runtime, files finished reports as dated Markdown
 * pages and reads the newest pages back as JSON. The file name is the link between writing and
 * listing: `write` puts the local date and slot into it, and `recentJSON` sorts by it and takes
 * both values from it again without parsing the front matter. The overloads that take a slot name
 * and Unix seconds check the name and pass on to the typed ones. The notes folder is looked up
 * again for each write and listing, so a changed "vault.json" counts from the next call.
 */
#include "app/agent/briefing_runner.h"

#include "app/agent/json_text.h"
#include "platform/atomic_file.h"
#include "platform/folder_entries.h"
#include "platform/log.h"
#include "platform/regular_file.h"
#include "platform/unicode.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <system_error>
#include <vector>

namespace agent_host {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("briefing");
    return logger;
}

// Uses `localtime_r`, which fills the caller's own struct, because calls may come from several
// threads and `localtime` shares one static result.
std::tm localTime(std::chrono::system_clock::time_point when) {
    const std::time_t seconds = std::chrono::system_clock::to_time_t(when);
    std::tm local{};
    localtime_r(&seconds, &local);
    return local;
}

// "yyyy-MM-dd"
std::string dayText(const std::tm& local) {
    char text[32];
    std::snprintf(text, sizeof text, "%04d-%02d-%02d", local.tm_year + 1900, local.tm_mon + 1, local.tm_mday);
    return text;
}

// "yyyy-MM"
std::string monthText(const std::tm& local) {
    char text[24];
    std::snprintf(text, sizeof text, "%04d-%02d", local.tm_year + 1900, local.tm_mon + 1);
    return text;
}

// "yyyy-MM-dd HH:mm zzz", the zone as the system's time-zone data abbreviates it.
std::string generatedText(const std::tm& local) {
    char clock[16];
    std::snprintf(clock, sizeof clock, "%02d:%02d", local.tm_hour, local.tm_min);
    char zone[64] = "";
    std::strftime(zone, sizeof zone, "%Z", &local);
    return dayText(local) + " " + clock + " " + zone;
}

}  // namespace

// These words end up in page names, front matter, schedule ids and the runtime's slot argument,
// and `slotFrom` must accept the same ones. Changing one also breaks the suffix arithmetic in
// `recentJSON`.
std::string_view BriefingRunner::slotName(Slot slot) {
    return slot == Slot::Evening ? "evening" : "morning";
}

std::optional<BriefingRunner::Slot> BriefingRunner::slotFrom(std::string_view text) {
    if (text == "morning") return Slot::Morning;
    if (text == "evening") return Slot::Evening;
    return std::nullopt;
}

BriefingRunner::BriefingRunner(std::filesystem::path dataFolder, std::shared_ptr<AgentRuntime> runtime)
    : dataFolder_(std::move(dataFolder)), runtime_(std::move(runtime)) {}

std::optional<std::filesystem::path> BriefingRunner::vaultRootIn(const std::filesystem::path& dataFolder) {
    std::string text;
    if (platform::readRegularFile(dataFolder / "vault.json", platform::Links::Follow, text,
                                  platform::kSettingsFileSizeLimit) != 0)
        return std::nullopt;
    const Json value = parseJson(text);
    // The type is checked before `find`, so a file holding, say, an array or a bare number counts
    // as no notes folder.
    if (!value.is_object()) return std::nullopt;
    const auto root = value.find("root");
    if (root == value.end() || !root->is_string() || root->get_ref<const std::string&>().empty())
        return std::nullopt;
    return std::filesystem::path(root->get<std::string>());
}

std::optional<std::string> BriefingRunner::prompt(Slot slot, std::chrono::system_clock::time_point when) {
    if (!runtime_) {
        log().info("no briefing to compose: the agent runtime is not part of this build");
        return std::nullopt;
    }
    // Date and month come from one broken-down time, so they cannot disagree around midnight at
    // the end of a month.
    const std::tm local = localTime(when);
    const std::string storeDirectory = (dataFolder_ / "tasks").string();
    const std::string slotText(slotName(slot));
    const std::string date = dayText(local);
    const std::string month = monthText(local);
    // `takeString` copies the runtime's text and gives the original back at once, so nothing here
    // has to be freed. The last error is read right after, on the same thread, before another
    // runtime call can replace it.
    std::optional<std::string> prompt = runtime_->takeString(
        runtime_->briefingPrompt(storeDirectory.c_str(), slotText.c_str(), date.c_str(), month.c_str()));
    if (!prompt) log().info("no briefing to compose: " + runtime_->lastErrorText().value_or("unknown"));
    return prompt;
}

std::optional<std::filesystem::path> BriefingRunner::write(std::string_view report, Slot slot,
                                                           std::chrono::system_clock::time_point when) {
    const std::optional<std::filesystem::path> vault = vaultRoot();
    if (!vault) return std::nullopt;
    const std::filesystem::path folder = *vault / "briefings";
    std::error_code error;
    // Folders that already exist are no error, so this also serves each later briefing.
    std::filesystem::create_directories(folder, error);
    if (error) {
        log().error("could not create " + folder.string() + ": " + error.message());
        return std::nullopt;
    }
    const std::tm local = localTime(when);
    // A morning report for 5 March 2025 becomes "2025-03-05-morning.md". The zero-padded date at
    // the front is what makes sorting by name sort by day.
    const std::string name = dayText(local) + "-" + std::string(slotName(slot)) + ".md";
    // Both "date" and "generated" come from `when`, not from the moment of writing, so a report
    // finished after midnight still carries the day it was asked for.
    std::string content = "---\ndate: " + dayText(local) + "\nslot: " + std::string(slotName(slot)) +
                          "\ngenerated: " + generatedText(local) + "\nsource: Halcyrine\n---\n\n";
    content += platform::trimWhiteSpace(report);
    content += '\n';
    const std::filesystem::path page = folder / name;
    // A failed write is turned into an empty result, so callers handle it like a missing notes
    // folder.
    try {
        platform::writeFileAtomically(page, content);
    } catch (const std::system_error& failure) {
        log().error("could not write the briefing: " + failure.code().message());
        return std::nullopt;
    }
    log().info("wrote " + name);
    return page;
}

std::optional<std::string> BriefingRunner::prompt(const std::string& slot, std::int64_t date) {
    const std::optional<Slot> known = slotFrom(slot);
    if (!known) {
        log().info("no briefing to compose: unknown slot '" + slot + "'");
        return std::nullopt;
    }
    return prompt(*known, std::chrono::system_clock::from_time_t(static_cast<std::time_t>(date)));
}

std::optional<std::filesystem::path> BriefingRunner::write(const std::string& report, const std::string& slot,
                                                           std::int64_t date) {
    const std::optional<Slot> known = slotFrom(slot);
    if (!known) {
        log().error("could not write the briefing: unknown slot '" + slot + "'");
        return std::nullopt;
    }
    return write(std::string_view(report), *known,
                 std::chrono::system_clock::from_time_t(static_cast<std::time_t>(date)));
}

std::vector<ScheduleEntry> BriefingRunner::defaultSchedules(std::uint64_t now) {
    struct Default {
        Slot slot;
        std::uint8_t hour;
        std::uint8_t minute;
    };
    // Local wall-clock times: 07:00 for the morning and 18:30 for the evening.
    constexpr Default kDefaults[] = {{Slot::Morning, 7, 0}, {Slot::Evening, 18, 30}};
    std::vector<ScheduleEntry> defaults;
    if (!runtime_) return defaults;
    // Capped before the cast, since a value above INT64_MAX would otherwise turn into a negative
    // time.
    const auto present = static_cast<std::int64_t>(std::min<std::uint64_t>(now, INT64_MAX));
    for (const Default& slot : kDefaults) {
        const std::string name(slotName(slot.slot));
        ScheduleEntry entry;
        // The id is fixed per slot, "briefing-morning" or "briefing-evening", so repeated calls
        // give the same ids.
        entry.id = "briefing-" + name;
        entry.prompt = "Daily " + name + " report";
        entry.cadence.kind = "daily";
        entry.cadence.hour = slot.hour;
        entry.cadence.minute = slot.minute;
        entry.enabled = true;
        entry.briefing = name;
        const auto next = scheduleNextRun(*runtime_, entry.cadence, now, present);
        // A schedule without a due time is left out, while the other slot is still offered.
        if (!next) continue;
        entry.nextRunUnix = *next;
        defaults.push_back(std::move(entry));
    }
    return defaults;
}

std::string BriefingRunner::recentJSON(int limit) {
    const std::optional<std::filesystem::path> vault = vaultRoot();
    if (!vault) return "[]";
    const std::filesystem::path folder = *vault / "briefings";
    std::vector<std::string> names = platform::folderEntryNames(folder);
    // Other files in the folder are dropped before the limit applies, so they take no place among
    // the newest pages.
    std::erase_if(names,
                  [](const std::string& name) { return std::filesystem::path(name).extension() != ".md"; });
    // Byte order of UTF-8 is code point order: the newest date first, morning before evening.
    std::sort(names.begin(), names.end(), std::greater<>());
    // A negative limit counts as 0. The cut comes before the reading, so a page skipped below as
    // unreadable is not replaced by an older one and the list may be shorter than `limit`.
    names.resize(std::min(names.size(), static_cast<std::size_t>(std::max(limit, 0))));

    Json list = Json::array();
    std::string content;
    for (const std::string& name : names) {
        if (platform::readRegularFile(folder / name, platform::Links::Follow, content) != 0 ||
            !platform::isValidUtf8(content))
            continue;
        // Drops the three bytes of ".md", which the filter above guarantees.
        const std::string base = name.substr(0, name.size() - 3);
        const std::size_t baseCharacters = platform::graphemeCount(base);
        Json page = Json::object();
        // "-morning" and "-evening" are both 8 characters long, so cutting 8 leaves the date:
        // "2025-03-05-morning" has 18 characters and keeps the first 10, "2025-03-05". A name too
        // short for that gets an empty date.
        page["date"] =
            baseCharacters > 8 ? std::string(platform::graphemePrefix(base, baseCharacters - 8)) : "";
        // A page whose name has neither ending is listed as a morning one.
        page["slot"] = base.ends_with("-evening") ? "evening" : "morning";
        // Counted in graphemes rather than bytes, so the cut never splits a character. The front
        // matter counts towards the limit, while the note is added on top of it.
        if (platform::graphemeCount(content) > kBodyCharacters)
            page["body"] =
                std::string(platform::graphemePrefix(content, kBodyCharacters)) + std::string(kTrimmedNote);
        else
            page["body"] = content;
        list.push_back(std::move(page));
    }
    return writeJson(list).value_or("[]");
}

}  // namespace agent_host
