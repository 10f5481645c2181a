/*
 * Keeps the schedules as one JSON array on disk and turns a change into a read, an edit in memory
 * and a rewrite of the whole file. `change` and `upsert` hold the path's lock from their first
 * read to the save, and both ask `mayReplace` whether the bytes already there may be overwritten.
 * `entries` takes no lock and shows a broken file simply as no entries. Due times come from the
 * runtime through `scheduleNextRun`, which does not touch the file, so `nextRun` can be called
 * from inside a change.
 */
#include "app/agent/schedule_file.h"

#include "app/agent/json_text.h"
#include "kit/schedule_rules.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"
#include "platform/unicode.h"

#include <cerrno>
#include <chrono>
#include <ctime>
#include <limits>
#include <system_error>

namespace agent_host {
namespace json = platform::json;

namespace {

constexpr const char* kFileName = "schedule.json";

const platform::Logger& log() {
    static const platform::Logger logger("schedule");
    return logger;
}

// Fills a local cadence and moves it to `out` only when the whole object was read, so a failure
// leaves `out` as it was. The hour is limited only by its 8 bits: 300 is refused here, while 25
// passes and is left to the runtime.
json::Status readCadence(const json::Cursor& value, ScheduleEntry::Cadence& out) {
    if (value.kind() != json::Kind::Object) return value.invalidType("struct Cadence");
    ScheduleEntry::Cadence cadence;
    json::Status status = json::Record("struct Cadence")
                              .required("kind", cadence.kind)
                              .optional("at_unix", cadence.atUnix)
                              .optional("hour", cadence.hour)
                              .optional("minute", cadence.minute)
                              .optional("hours", cadence.hours)
                              .read(value);
    if (status) out = std::move(cadence);
    return status;
}

// Values above the signed maximum become that maximum. A plain cast would turn 2^64 - 1 into -1, a
// moment before 1970.
std::int64_t clampToSigned(std::uint64_t value) {
    return static_cast<std::int64_t>(
        std::min<std::uint64_t>(value, std::numeric_limits<std::int64_t>::max()));
}

}  // namespace

json::Status readScheduleEntry(const json::Cursor& value, ScheduleEntry& out) {
    if (value.kind() != json::Kind::Object) return value.invalidType("struct Entry");
    ScheduleEntry entry;
    json::Status status =
        json::Record("struct Entry")
            .required("id", entry.id)
            .required("prompt", entry.prompt)
            .required("cadence", [&](const json::Cursor& c) { return readCadence(c, entry.cadence); })
            .required("enabled", entry.enabled)
            .required("next_run_unix", entry.nextRunUnix)
            .optional("last_run_unix", entry.lastRunUnix)
            .optional("last_outcome", entry.lastOutcome)
            .optional("scope", entry.scope)
            .optional("briefing", entry.briefing)
            .read(value);
    if (status) out = std::move(entry);
    return status;
}

json::Status readScheduleEntries(std::string_view text, std::vector<ScheduleEntry>& out) {
    return json::readText(text, out, [](const json::Cursor& c, std::vector<ScheduleEntry>& entries) {
        return c.readArray(entries, readScheduleEntry);
    });
}

nlohmann::ordered_json cadenceJson(const ScheduleEntry::Cadence& cadence) {
    // The inner braces are one key and value pair, which the JSON library takes as an object. The
    // ordered type then keeps the keys in the order they are added below.
    nlohmann::ordered_json object = {{"kind", cadence.kind}};
    if (cadence.atUnix) object["at_unix"] = *cadence.atUnix;
    if (cadence.hour) object["hour"] = *cadence.hour;
    if (cadence.minute) object["minute"] = *cadence.minute;
    if (cadence.hours) object["hours"] = *cadence.hours;
    return object;
}

nlohmann::ordered_json scheduleEntryJson(const ScheduleEntry& entry) {
    nlohmann::ordered_json object = {{"id", entry.id},
                                     {"prompt", entry.prompt},
                                     {"cadence", cadenceJson(entry.cadence)},
                                     {"enabled", entry.enabled},
                                     {"next_run_unix", entry.nextRunUnix}};
    if (entry.lastRunUnix) object["last_run_unix"] = *entry.lastRunUnix;
    if (entry.lastOutcome) object["last_outcome"] = *entry.lastOutcome;
    if (entry.scope) object["scope"] = *entry.scope;
    if (entry.briefing) object["briefing"] = *entry.briefing;
    return object;
}

std::string encodeScheduleEntries(const std::vector<ScheduleEntry>& entries) {
    // Made an array explicitly, so that no entries are written as "[]"; a default-constructed
    // value would be written as null.
    nlohmann::ordered_json array = nlohmann::ordered_json::array();
    for (const ScheduleEntry& entry : entries) array.push_back(scheduleEntryJson(entry));
    return json::write(array, json::Layout::Compact);
}

// Equal bytes settle it without normalizing. Otherwise "é" as one code point and "e" with a
// combining accent still name the same entry.
bool sameScheduleId(std::string_view a, std::string_view b) {
    return a == b || platform::toNfc(a) == platform::toNfc(b);
}

std::int64_t utcOffsetAt(std::int64_t at) {
    const std::time_t moment = static_cast<std::time_t>(at);
    std::tm local{};
    // When the moment cannot be converted the zone counts as UTC. A zone two hours east gives
    // 7200.
    if (!::localtime_r(&moment, &local)) return 0;
    return local.tm_gmtoff;
}

// The path is built from `services_.folder`, not from the parameter, which has been moved from by
// then; this relies on `services_` being declared before `path_`.
ScheduleFile::ScheduleFile(Services services)
    : services_(std::move(services)), path_(services_.folder / kFileName) {}

std::int64_t ScheduleFile::now() const {
    if (services_.now) return services_.now();
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

ScheduleFile::Contents ScheduleFile::read() const {
    Contents contents;
    std::string bytes;
    const int error =
        platform::readRegularFile(path_, platform::Links::Follow, bytes, platform::kSettingsFileSizeLimit);
    // A missing file leaves both failure marks unset, so a change starts from no entries and its
    // save creates the file.
    if (error == ENOENT) return contents;
    if (error != 0) {
        contents.readFailure = platform::osErrorText(platform::regularFileError(error, ""));
        return contents;
    }
    if (const json::Status status = readScheduleEntries(bytes, contents.entries); !status) {
        // One bad entry makes the whole file undecodable, so entries decoded before the fault must
        // not pass for the full list.
        contents.entries.clear();
        contents.undecodable = true;
    }
    return contents;
}

std::vector<ScheduleEntry> ScheduleFile::entries() const {
    return read().entries;
}

// Returns whether the path may now be written. The caller holds the path's lock, so no other
// change of this process comes between this step and the save.
bool ScheduleFile::setAside() {
    try {
        const auto aside = platform::setAsideUnreadable(path_);
        log().error("kept the unreadable " + path_.string() + " as " + aside.string());
        return true;
    } catch (const std::system_error& error) {
        if (error.code().value() == ENOENT) return true;  // gone meanwhile: nothing to keep
        log().error("could not keep the unreadable " + path_.string() + " aside: " + error.code().message() +
                    "; the schedules are not changed");
        return false;
    }
}

bool ScheduleFile::save(const std::vector<ScheduleEntry>& entries) {
    try {
        platform::writeFileAtomically(path_, encodeScheduleEntries(entries), platform::kPrivateFileMode);
        return true;
    } catch (const std::exception& error) {
        log().error("could not save " + path_.string() + ": " + error.what());
        return false;
    }
}

bool ScheduleFile::mayReplace(const Contents& contents) {
    if (contents.readFailure) {
        log().error("could not read " + path_.string() + ": " + *contents.readFailure +
                    "; it is left as it is and the schedules are not changed");
        return false;
    }
    // The short circuit matters: a file that decoded, or was missing, is never set aside, and an
    // undecodable one is replaced only once its bytes have been kept.
    return !contents.undecodable || setAside();
}

bool ScheduleFile::change(const std::function<bool(std::vector<ScheduleEntry>&)>& change) {
    platform::PathLock lock(path_);
    Contents contents = read();
    // `mayReplace` is called here for its log line; with a read failure it returns false.
    if (contents.readFailure) return mayReplace(contents);
    // The callback runs before anything is set aside, so one that declines leaves even an
    // undecodable file where it is. It also runs with the path's lock held, so a slow callback
    // holds up the other changes.
    if (!change(contents.entries)) return false;
    if (!mayReplace(contents)) return false;
    return save(contents.entries);
}

std::optional<std::uint64_t> scheduleNextRun(AgentRuntime& runtime, const ScheduleEntry::Cadence& cadence,
                                             std::uint64_t after, std::int64_t present) {
    std::string text;
    try {
        text = json::write(cadenceJson(cadence), json::Layout::Compact);
    } catch (const std::exception&) {
        // A cadence that cannot be written as JSON is treated like one the runtime cannot read, so
        // callers handle a single kind of failure.
        return std::nullopt;
    }
    const std::int64_t next =
        runtime.scheduleNextRun(text.c_str(), clampToSigned(after), utcOffsetAt(present));
    // A negative result is the runtime's sign for no due time; cast to unsigned it would become a
    // moment in the far future.
    if (next < 0) return std::nullopt;
    return static_cast<std::uint64_t>(next);
}

std::optional<std::uint64_t> ScheduleFile::nextRun(const ScheduleEntry::Cadence& cadence,
                                                   std::uint64_t after) const {
    if (!services_.runtime) return std::nullopt;
    return scheduleNextRun(*services_.runtime, cadence, after, now());
}

// Works in two stages: the phone's object is completed from the raw stored one, then decoded and
// put in the place of the typed entry. Every early return comes before the file is touched.
void ScheduleFile::upsert(const std::string& text) {
    const Json incoming = parseJson(text);
    if (incoming.is_discarded() || !incoming.is_object()) return;
    const auto id = incoming.find("id");
    if (id == incoming.end() || !id->is_string()) return;
    const std::string incomingId = id->get<std::string>();

    // Taken before the stored object is looked up and kept until the save, so the object merged
    // from and the list written back belong to the same state of the file.
    platform::PathLock lock(path_);
    // The stored object as it is, unknown keys included: it fills in what the phone left out.
    Json stored;
    {
        std::string bytes;
        if (platform::readRegularFile(path_, platform::Links::Follow, bytes, platform::kSettingsFileSizeLimit) ==
            0) {
            const Json all = parseJson(bytes);
            if (!all.is_discarded() && all.is_array()) {
                for (const auto& object : all) {
                    if (!object.is_object()) {
                        stored = nullptr;
                        break;
                    }
                    const auto storedId = object.find("id");
                    // Keeps the first match, as the search through the typed entries below does,
                    // so with duplicate ids both pick the same entry.
                    if (stored.is_null() && storedId != object.end() && storedId->is_string() &&
                        sameScheduleId(storedId->get<std::string>(), incomingId)) {
                        stored = object;
                    }
                }
            }
        }
    }
    Json merged = incoming;
    if (stored.is_object()) {
        for (const auto& [key, value] : stored.items()) {
            // Only absent keys are filled in. A key sent as null counts as present: with a stored
            // scope of "work", sending "scope": null clears it, and leaving the key out keeps
            // "work". A sent cadence replaces the stored one whole, so no hour of an old daily
            // cadence lingers in a new one.
            if (!merged.contains(key)) merged[key] = value;
        }
    }
    ScheduleEntry entry;
    json::Document document;
    // The merged object passes the same strict reader as the file, so nothing is saved that would
    // make the file undecodable at the next read. A new entry therefore has to bring all required
    // keys, "next_run_unix" among them.
    if (!json::Document::fromValue(merged, document) || !readScheduleEntry(document.root(), entry)) return;

    // Stays empty for a new entry, which lets the rules tell a first save from switching a stored
    // entry on or off.
    std::optional<bool> wasEnabled;
    if (stored.is_object()) {
        const auto enabled = stored.find("enabled");
        if (enabled != stored.end() && enabled->is_boolean()) wasEnabled = enabled->get<bool>();
    }
    const std::string provider = services_.activeProvider ? services_.activeProvider() : std::string();
    const auto saved = kit::ScheduleRules::onSave(entry.enabled, wasEnabled, entry.lastOutcome, provider);
    entry.enabled = saved.enabled;
    entry.lastOutcome = saved.lastOutcome;

    const std::int64_t present = now();
    const std::uint64_t nowUnix = present < 0 ? 0 : static_cast<std::uint64_t>(present);
    // A time equal to the present counts as past. At 1000, a due time of 1000 or of 0 is computed
    // anew, while 1001 is kept as it was sent or stored.
    if (entry.nextRunUnix <= nowUnix) {
        const auto next = nextRun(entry.cadence, nowUnix);
        if (!next) return;
        entry.nextRunUnix = *next;
    }

    // The second read under the same lock gives the typed list to write back, and also notes
    // whether the file was unreadable or undecodable, which the raw lookup above passes over in
    // silence.
    Contents contents = read();
    auto& entries = contents.entries;
    auto found = std::find_if(entries.begin(), entries.end(),
                              [&](const ScheduleEntry& e) { return sameScheduleId(e.id, entry.id); });
    if (found != entries.end()) {
        *found = std::move(entry);
    } else {
        entries.push_back(std::move(entry));
    }
    if (!mayReplace(contents)) return;
    save(entries);
}

void ScheduleFile::remove(const std::string& id) {
    // Returning true even without a match means that removing from an undecodable file sets it
    // aside and writes an empty array.
    change([&](std::vector<ScheduleEntry>& entries) {
        std::erase_if(entries, [&](const ScheduleEntry& entry) { return sameScheduleId(entry.id, id); });
        return true;
    });
}

}  // namespace agent_host
