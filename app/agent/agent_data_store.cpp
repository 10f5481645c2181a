#include "app/agent/agent_data_store.h"

#include "agent-core/src/memory.h"
#include "app/agent/json_text.h"
#include "platform/atomic_file.h"
#include "platform/folder_entries.h"
#include "platform/log.h"
#include "platform/regular_file.h"
#include "platform/unicode.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <optional>
#include <system_error>

namespace agent_host {

namespace {

// "memory.json" is written as the runtime's memory store writes it: 0666 less the file-creation mask.
constexpr mode_t kMemoryFileMode = 0666;

const platform::Logger& log() {
    static const platform::Logger logger("agent-data");
    return logger;
}

// What reading "memory.json" found.
struct MemoryFile {
    Json entries = Json::array();  // the file's array of objects; empty unless `problem` is empty
    bool missing = false;          // no file at all: an empty list
    std::string problem;           // why an existing file cannot be used; empty when it can
};

MemoryFile readMemoryFile(const std::filesystem::path& path) {
    MemoryFile file;
    std::string text;
    const int error = platform::readRegularFile(path, platform::Links::Follow, text);
    if (error == ENOENT) {
        file.missing = true;
        return file;
    }
    if (error == platform::kNotRegularFile) {
        file.problem = "it is not a regular file";
        return file;
    }
    if (error != 0) {
        file.problem = std::strerror(error);
        return file;
    }
    Json value = parseJson(text);
    if (value.is_discarded()) {
        file.problem = "it is not JSON";
        return file;
    }
    if (!value.is_array() ||
        !std::all_of(value.begin(), value.end(), [](const Json& e) { return e.is_object(); })) {
        file.problem = "it is not a list of facts";
        return file;
    }
    file.entries = std::move(value);
    return file;
}

bool sameText(std::string_view a, std::string_view b) {
    return a == b || platform::toNfc(a) == platform::toNfc(b);
}

bool hasKey(const Json& entry, std::string_view key) {
    const auto member = entry.find("key");
    return member != entry.end() && member->is_string() &&
           sameText(member->get_ref<const std::string&>(), key);
}

// Stable, larger integers of `name` first.
void sortNewestFirst(std::vector<Json>& objects, std::string_view name) {
    std::vector<std::pair<IntegerKey, std::size_t>> keys;
    keys.reserve(objects.size());
    for (std::size_t i = 0; i < objects.size(); ++i) keys.emplace_back(IntegerKey::of(objects[i], name), i);
    std::stable_sort(keys.begin(), keys.end(),
                     [](const auto& a, const auto& b) { return b.first < a.first; });
    std::vector<Json> sorted;
    sorted.reserve(objects.size());
    for (const auto& [key, index] : keys) sorted.push_back(std::move(objects[index]));
    objects = std::move(sorted);
}

// Writes the whole list, pretty, and logs `done` or the failure. Nothing when it cannot be serialised.
void saveMemory(const std::filesystem::path& path, const Json& entries, std::string_view done) {
    const std::optional<std::string> bytes = writeJson(entries, 2);
    if (!bytes) return;
    try {
        platform::writeFileAtomically(path, *bytes, kMemoryFileMode);
    } catch (const std::system_error& error) {
        log().error("could not update memory: " + error.code().message());
        return;
    }
    log().info(done);
}

bool isTaskFile(const std::string& name) {
    // The task store's temporaries (".{id}.json.{pid}.{ns}.tmp") are writes in progress.
    return std::filesystem::path(name).extension() == ".json" && !platform::temporaryTargetName(name);
}

Json stringOr(const Json& record, std::string_view name, std::string_view fallback) {
    const auto member = record.find(name);
    if (member != record.end() && member->is_string()) return *member;
    return std::string(fallback);
}

Json summary(const Json& record) {
    Json out = Json::object();
    out["id"] = stringOr(record, "id", "");
    out["prompt"] = stringOr(record, "prompt", "");
    out["status"] = stringOr(record, "status", "unknown");
    const auto created = record.find("created_at_unix");
    out["createdAt"] = created != record.end() && created->is_number_integer() ? *created : Json(0);
    std::size_t steps = 0;
    std::string outcome;
    const auto events = record.find("events");
    if (events != record.end() && events->is_array() &&
        std::all_of(events->begin(), events->end(), [](const Json& e) { return e.is_object(); })) {
        steps = events->size();
        if (!events->empty()) {
            const Json& last = events->back();
            const auto text = last.find("text");
            if (text != last.end() && text->is_string())
                outcome = platform::graphemePrefix(text->get_ref<const std::string&>(),
                                                   AgentDataStore::kOutcomeCharacters);
        }
    }
    out["steps"] = steps;
    out["outcome"] = std::move(outcome);
    return out;
}

}  // namespace

AgentDataStore::AgentDataStore(std::filesystem::path root)
    : AgentDataStore(std::move(root), agent_core::memory::unix_seconds_now) {}

AgentDataStore::AgentDataStore(std::filesystem::path root, Clock clock)
    : root_(std::move(root)), clock_(std::move(clock)) {}

std::string AgentDataStore::memoryJSON() {
    MemoryFile file = readMemoryFile(memoryFile());
    if (!file.problem.empty() || file.missing) return "[]";
    std::vector<Json> entries(std::make_move_iterator(file.entries.begin()),
                              std::make_move_iterator(file.entries.end()));
    sortNewestFirst(entries, "updated_at_unix");
    return writeJson(Json(std::move(entries))).value_or("[]");
}

void AgentDataStore::forget(const std::string& key) {
    const std::filesystem::path path = memoryFile();
    platform::PathLock lock(path);
    MemoryFile file = readMemoryFile(path);
    if (!file.problem.empty() || file.missing) return;
    Json kept = Json::array();
    for (Json& entry : file.entries)
        if (!hasKey(entry, key)) kept.push_back(std::move(entry));
    saveMemory(path, kept, "forgot memory key");
}

void AgentDataStore::remember(const std::string& key, const std::string& value) {
    const std::string trimmed(platform::trimWhiteSpace(key));
    if (trimmed.empty()) return;
    const std::filesystem::path path = memoryFile();
    platform::PathLock lock(path);
    MemoryFile file = readMemoryFile(path);
    // Writing over a file that could not be read would wipe every fact in it.
    if (!file.problem.empty()) {
        log().error("could not update memory: " + path.string() + " could not be read (" + file.problem +
                    "), so it was left as it is");
        return;
    }
    Json fresh = Json::object();
    fresh["key"] = trimmed;
    fresh["value"] = value;
    fresh["updated_at_unix"] = clock_();
    fresh["provenance"] = Json{{"kind", "owner"}};
    Json& entries = file.entries;
    const auto found = std::find_if(entries.begin(), entries.end(),
                                    [&](const Json& entry) { return hasKey(entry, trimmed); });
    if (found == entries.end()) {
        entries.push_back(std::move(fresh));
    } else {
        for (auto member = fresh.begin(); member != fresh.end(); ++member) (*found)[member.key()] = *member;
    }
    saveMemory(path, entries, "recorded an owner-asserted fact");
}

std::string AgentDataStore::workspacesJSON() {
    std::string text;
    if (platform::readRegularFile(root_ / "workspaces.json", platform::Links::Follow, text,
                                  platform::kSettingsFileSizeLimit) != 0 ||
        text.empty() || !platform::isValidUtf8(text))
        return R"({"workspaces":[]})";
    return text;
}

std::string AgentDataStore::historyJSON(int limit) {
    const std::filesystem::path folder = tasksFolder();
    std::error_code error;
    if (!std::filesystem::is_directory(folder, error)) return "[]";
    const std::vector<std::string> names = platform::folderEntryNames(folder);
    pruneTaskFiles(names);

    std::vector<Json> summaries;
    std::string text;
    for (const std::string& name : names) {
        if (!isTaskFile(name)) continue;
        if (platform::readRegularFile(folder / name, platform::Links::Follow, text) != 0) continue;
        const Json record = parseJson(text);
        if (!record.is_object()) continue;
        summaries.push_back(summary(record));
    }
    sortNewestFirst(summaries, "createdAt");
    summaries.resize(std::min(summaries.size(), static_cast<std::size_t>(std::max(limit, 0))));
    return writeJson(Json(std::move(summaries))).value_or("[]");
}

void AgentDataStore::pruneTaskFiles(const std::vector<std::string>& names) const {
    std::vector<std::pair<std::filesystem::file_time_type, std::filesystem::path>> files;
    for (const std::string& name : names)
        if (isTaskFile(name))
            files.emplace_back(std::filesystem::file_time_type::min(), tasksFolder() / name);
    if (files.size() <= kKeptTaskFiles) return;
    for (auto& [time, path] : files) {
        std::error_code error;
        const auto modified = std::filesystem::last_write_time(path, error);
        if (!error) time = modified;
    }
    std::stable_sort(files.begin(), files.end(),
                     [](const auto& a, const auto& b) { return a.first > b.first; });
    // The daily spending ceiling sums the records of the last day: none of them may go, however
    // many cheap runs came after an expensive one.
    const auto spendWindowStart = std::chrono::file_clock::from_sys(
                                      std::chrono::system_clock::time_point(std::chrono::seconds(clock_()))) -
                                  kSpendWindow;
    std::size_t kept = kKeptTaskFiles;
    while (kept < files.size() && files[kept].first >= spendWindowStart) ++kept;
    if (kept == files.size()) return;
    for (std::size_t i = kept; i < files.size(); ++i) {
        std::error_code error;
        std::filesystem::remove(files[i].second, error);  // a file that stays is tried again next time
    }
    log().info("pruned " + std::to_string(files.size() - kept) + " old task files");
}

}  // namespace agent_host
