#pragma once
// The owner's schedules in "schedule.json" of the agent data folder: the entry as it is read,
// stored and sent to the phone, strict reading and compact writing, the phone's upsert and
// removal, and the next due time of a cadence. Only this application opens the file.
//
// Every change reads the whole file, changes it in memory and replaces it atomically, holding
// one in-process lock for the file's path for the whole cycle, so that a phone's change and the
// schedule runner's settling never undo each other. A file whose bytes were read but do not
// decode is kept aside as "schedule.json.unreadable-<UTC time>" before a change is written; when
// that fails, the change is not written. A file that is there but cannot be read (a FIFO in its
// place, no descriptor left, no access) is left exactly as it is and no change is written: the
// failure may pass, and the schedules in it must not be lost. The file is owner-only: it holds
// private prompts.
// Any thread.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/agent/agent_runtime.h"
#include "platform/json_reader.h"

namespace agent_host {

// One schedule: a prompt, or a morning or evening briefing, with its cadence and run state.
struct ScheduleEntry {
    // When the entry is due. Which fields a kind needs is the runtime's to judge (a cadence it
    // cannot read has no next due time); here values only have to fit their types.
    struct Cadence {
        std::string kind;                     // "once", "daily", "weekdays", "every_hours"
        std::optional<std::uint64_t> atUnix;  // once: the due time
        std::optional<std::uint8_t> hour;     // daily, weekdays: local hour
        std::optional<std::uint8_t> minute;   // daily, weekdays
        std::optional<std::uint8_t> hours;    // every_hours: the interval

        bool operator==(const Cadence&) const = default;
    };

    std::string id;
    std::string prompt;
    Cadence cadence;
    bool enabled = false;
    std::uint64_t nextRunUnix = 0;
    std::optional<std::uint64_t> lastRunUnix;
    std::optional<std::string> lastOutcome;
    std::optional<std::string> scope;     // the workspace the run is scoped to
    std::optional<std::string> briefing;  // "morning" or "evening" makes it a briefing

    bool operator==(const ScheduleEntry&) const = default;
};

// Reads one entry object: required keys present and not null, every value of its JSON type and
// range (no negative, fractional or too large number); null optional keys read as absent;
// unknown keys are skipped. An array in place of an object is refused.
platform::json::Status readScheduleEntry(const platform::json::Cursor& value, ScheduleEntry& out);
// The whole file: one array of entry objects; one unreadable entry makes it unreadable.
platform::json::Status readScheduleEntries(std::string_view text, std::vector<ScheduleEntry>& out);

// The JSON forms, keys in declared order, absent fields left out.
nlohmann::ordered_json cadenceJson(const ScheduleEntry::Cadence& cadence);
nlohmann::ordered_json scheduleEntryJson(const ScheduleEntry& entry);
// The file's bytes: a compact array.
std::string encodeScheduleEntries(const std::vector<ScheduleEntry>& entries);

// Whether two ids name one entry: equal once both are in Normalization Form C.
bool sameScheduleId(std::string_view a, std::string_view b);

// The local zone's offset from UTC, in seconds east, at the Unix time `at` (localtime_r).
std::int64_t utcOffsetAt(std::int64_t at);

// The next due time of the cadence after `after`, as the runtime computes it with the local
// zone's offset at the moment `present` (not at `after`, not at the due time); none when the
// runtime cannot read the cadence.
std::optional<std::uint64_t> scheduleNextRun(AgentRuntime& runtime, const ScheduleEntry::Cadence& cadence,
                                             std::uint64_t after, std::int64_t present);

class ScheduleFile {
public:
    struct Services {
        std::filesystem::path folder;  // the agent data folder
        std::shared_ptr<AgentRuntime> runtime;
        std::function<std::string()> activeProvider;  // the active model provider's id
        std::function<std::int64_t()> now;            // Unix seconds; the system clock when unset
    };

    // What reading found.
    struct Contents {
        std::vector<ScheduleEntry> entries;  // empty unless the file was read and decoded
        bool undecodable = false;            // its bytes were read and do not decode
        std::optional<std::string> readFailure;  // it is there but could not be read: why
    };

    explicit ScheduleFile(Services services);

    std::filesystem::path path() const { return path_; }

    // The entries in file order; none for a missing or unreadable file.
    std::vector<ScheduleEntry> entries() const;

    // Adds the entry given as the phone's JSON text, or changes the stored one with its id:
    // merged key by key over the stored object (the cadence whole), switched as the schedule
    // rules say for the active provider, and given a next due time unless it has a future one.
    // Text that is not an object with a string "id" (or nests deeper than the JSON files may), a
    // merged entry that cannot be read, a due time that cannot be computed, or a file that cannot
    // be read writes nothing.
    void upsert(const std::string& json);
    // Removes every entry with that id and saves (also when none matched).
    void remove(const std::string& id);

    // The next due time of the cadence after `after`, computed with the local offset of the
    // present moment; none when the runtime cannot read the cadence.
    std::optional<std::uint64_t> nextRun(const ScheduleEntry::Cadence& cadence, std::uint64_t after) const;

    // One read-modify-write cycle under the file's lock: `change` gets the entries (none for a
    // missing or undecodable file) and returns whether to save them. An undecodable file is kept
    // aside first; when that fails, nothing is written. A file that cannot be read is logged and
    // left alone, and `change` is not called. Returns whether a save happened and succeeded (a
    // failed save is logged).
    bool change(const std::function<bool(std::vector<ScheduleEntry>&)>& change);

    // Present time in whole Unix seconds, from the injected clock.
    std::int64_t now() const;

private:
    Contents read() const;
    bool save(const std::vector<ScheduleEntry>& entries);
    // Whether a change may be written over what `contents` found: an undecodable file is kept
    // aside first; a file that could not be read is logged and refuses the change.
    bool mayReplace(const Contents& contents);
    bool setAside();

    Services services_;
    std::filesystem::path path_;
};

}  // namespace agent_host
