/*
 * Stores each task as a JSON file named after its id, and carries out each change by reading the
 * record, altering it and writing it back. Ids are checked before they become part of a path.
 * append, set_status and set_usage pass a small change to update, which holds this object's mutex
 * and the file's lock from the read to the write. Creation instead relies on exclusive file
 * creation, so it never replaces a record. The single lookup and the listing turn unreadable files
 * into absence, while changes report them as errors.
 */
#include "agent-store-fs/src/fs_task_store.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/folder_entries.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

namespace agent_store_fs {

using agent_core::AgentError;
using agent_core::Result;
using agent_core::TaskRecord;

namespace uuid_like {

std::atomic<std::uint64_t> N{0};

// 255 nanoseconds after the epoch with the counter at 16 gives "ff-10". A clock set before the
// epoch counts as 0, and the counter alone then tells the ids of this process apart.
std::string next_id(std::chrono::system_clock::time_point now) {
    const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
    const std::uint64_t time = nanos < 0 ? 0 : static_cast<std::uint64_t>(nanos);
    const std::uint64_t counter = N.fetch_add(1);
    auto hex = [](std::uint64_t value) {
        static constexpr char kDigits[] = "0123456789abcdef";
        std::string out;
        // The body runs once even for 0, so zero becomes "0" and not an empty string. The lowest
        // digit is found first, hence the insertion at the front.
        do {
            out.insert(out.begin(), kDigits[value & 0xF]);
            value >>= 4;
        } while (value != 0);
        return out;
    };
    return hex(time) + "-" + hex(counter);
}

}  // namespace uuid_like

namespace {

// Task files are written with 0666 less the process's file-creation mask.
constexpr mode_t kTaskFileMode = 0666;
// A run rewrites its task file on every event: waiting for the disk each time would slow every
// step, and a record that loses its last events to a power cut is still a whole record.
constexpr platform::Flush kTaskFileFlush = platform::Flush::None;

std::uint64_t unixSeconds(std::chrono::system_clock::time_point now) {
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(now.time_since_epoch()).count();
    // Negative seconds are caught before the cast, which would turn them into a huge unsigned
    // number and sort the record as the newest.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

AgentError storeError(std::string text) {
    return AgentError(AgentError::StoreError, std::move(text));
}

AgentError noSuchTask(std::string_view id) {
    return storeError("no such task: " + std::string(id));
}

// A ".json" extension exactly: the part after the last "." of the name, where a name whose only
// "." is its first character has none.
bool hasJsonExtension(std::string_view name) {
    // "a.json" passes; ".json" fails because its dot comes first, and "a.json.tmp" fails because
    // its last part is "tmp".
    const std::size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return false;
    return name.substr(dot + 1) == "json";
}

}  // namespace

Result<std::shared_ptr<FsTaskStore>> FsTaskStore::open(const std::filesystem::path& dir) {
    return open(dir, [] { return std::chrono::system_clock::now(); });
}

Result<std::shared_ptr<FsTaskStore>> FsTaskStore::open(const std::filesystem::path& dir, Clock clock) {
    std::error_code error;
    std::filesystem::create_directories(dir, error);
    if (error) return storeError(platform::osErrorText(error.value()));
    // Whatever else stands at that path, a store needs a folder.
    if (!std::filesystem::is_directory(dir, error)) return storeError(platform::osErrorText(ENOTDIR));
    // Matches temporaries of any task file, since this store owns no single name in the folder.
    platform::removeStaleTemporaries(dir, [](std::string_view target) { return hasJsonExtension(target); });
    return std::shared_ptr<FsTaskStore>(new FsTaskStore(dir, std::move(clock)));
}

FsTaskStore::FsTaskStore(std::filesystem::path dir, Clock clock)
    : dir_(std::move(dir)), clock_(std::move(clock)) {}

// The id is joined to the folder unchecked, so callers must have passed it through
// is_valid_task_id. The public methods that take an id do so first.
std::filesystem::path FsTaskStore::taskPath(std::string_view id) const {
    return dir_ / (std::string(id) + ".json");
}

Result<TaskRecord> FsTaskStore::read_rec(std::string_view id) const {
    std::string text;
    // Any read failure, and not just an absent file, is reported as no such task; only a parse
    // failure keeps its own text.
    if (platform::readRegularFile(taskPath(id), platform::Links::Refuse, text) != 0) return noSuchTask(id);
    TaskRecord record;
    if (platform::json::Status status = agent_core::task::parse_task_record(text, record); !status)
        return storeError(status.text());
    return record;
}

Result<void> FsTaskStore::write_rec(const TaskRecord& record) const {
    try {
        // Replaces whatever record stands at the path, so it is for updates. New tasks go through
        // createFileAtomically instead.
        platform::writeFileAtomically(taskPath(record.id), agent_core::task::write_task_record(record),
                                      kTaskFileMode, kTaskFileFlush);
    } catch (const std::system_error& error) {
        return storeError(platform::osErrorText(error));
    }
    return {};
}

Result<std::string> FsTaskStore::create(std::string_view prompt, const std::optional<std::string>& scope) {
    // The clock is read here for the id and again in create_with_id for created_at_unix, so the
    // two times can differ slightly.
    std::string id = uuid_like::next_id(clock_());
    if (Result<void> made = create_with_id(id, prompt, scope); !made) return made.error();
    return id;
}

Result<void> FsTaskStore::create_with_id(std::string_view id, std::string_view prompt,
                                         const std::optional<std::string>& scope) {
    if (!agent_core::task::is_valid_task_id(id)) return storeError(agent_core::task::unusable_id_text(id));
    std::lock_guard guard(mutex_);
    const std::filesystem::path path = taskPath(id);
    struct stat info {};
    // lstat doesn't follow links, so even a dangling symbolic link counts as an id in use. This is
    // only an early answer: if lstat fails for any reason, the exclusive creation below decides.
    if (::lstat(path.c_str(), &info) == 0) return storeError(agent_core::task::already_exists_text(id));

    TaskRecord record;
    record.id = std::string(id);
    record.prompt = std::string(prompt);
    record.status = agent_core::TaskStatus::Queued;
    record.created_at_unix = unixSeconds(clock_());
    record.scope = scope;
    // Created exclusively, so a second writer given the same id at the same moment cannot
    // replace the first one's record.
    try {
        platform::createFileAtomically(path, agent_core::task::write_task_record(record), kTaskFileMode,
                                       kTaskFileFlush);
    } catch (const std::system_error& error) {
        // Another writer may have created the file since the lstat above. The category is compared
        // too, because the same number in another error category would mean something else.
        if (error.code().value() == EEXIST && error.code().category() == std::system_category())
            return storeError(agent_core::task::already_exists_text(id));
        return storeError(platform::osErrorText(error));
    }
    return {};
}

Result<void> FsTaskStore::update(std::string_view id, const std::function<void(TaskRecord&)>& change) {
    if (!agent_core::task::is_valid_task_id(id)) return storeError(agent_core::task::unusable_id_text(id));
    std::lock_guard guard(mutex_);
    // Taken after the mutex and held until write_rec has finished, so another store object in this
    // process can't write between this read and this write.
    platform::PathLock fileLock(taskPath(id));
    Result<TaskRecord> record = read_rec(id);
    if (!record) return record.error();
    change(*record);
    // The file's name decides where the record lives.
    record->id = std::string(id);
    return write_rec(*record);
}

Result<void> FsTaskStore::append(std::string_view id, const agent_core::TaskEvent& event) {
    // Each event costs a read and a rewrite of the whole record, so the cost of an append grows
    // with the events already held.
    return update(id, [&](TaskRecord& record) { record.events.push_back(event); });
}

Result<void> FsTaskStore::set_status(std::string_view id, agent_core::TaskStatus status) {
    return update(id, [&](TaskRecord& record) { record.status = status; });
}

Result<void> FsTaskStore::set_usage(std::string_view id, const agent_core::Usage& usage,
                                    std::string_view model) {
    // Both fields go into one write, so a reader doesn't find new usage beside an old model. The
    // usage replaces the stored one and isn't added to it.
    return update(id, [&](TaskRecord& record) {
        record.usage = usage;
        record.model = std::string(model);
    });
}

Result<std::optional<TaskRecord>> FsTaskStore::get(std::string_view id) {
    // An unusable id gets the same answer as an unknown task, before any lock or file is touched.
    if (!agent_core::task::is_valid_task_id(id)) return std::optional<TaskRecord>();
    std::lock_guard guard(mutex_);
    Result<TaskRecord> record = read_rec(id);
    if (!record) return std::optional<TaskRecord>();
    return std::optional<TaskRecord>(std::move(record).value());
}

Result<std::vector<TaskRecord>> FsTaskStore::list(std::size_t limit) {
    std::lock_guard guard(mutex_);
    std::vector<TaskRecord> records;
    for (const std::string& name : platform::folderEntryNames(dir_)) {
        if (!hasJsonExtension(name)) continue;
        std::string text;
        if (platform::readRegularFile(dir_ / name, platform::Links::Refuse, text) != 0) continue;
        TaskRecord record;
        // One malformed file is passed over, so it doesn't hide the other tasks.
        if (!agent_core::task::parse_task_record(text, record)) continue;
        records.push_back(std::move(record));
    }
    // Sorting has to come before the cut, as the listing's order says nothing about age. Times 5,
    // 9, 9 come out as 9, 9, 5, and a limit of 2 then drops the 5.
    std::stable_sort(records.begin(), records.end(), [](const TaskRecord& a, const TaskRecord& b) {
        return a.created_at_unix > b.created_at_unix;
    });
    // The size check keeps begin() + limit inside the vector; a limit of 0 empties the list.
    if (records.size() > limit)
        records.erase(records.begin() + static_cast<std::ptrdiff_t>(limit), records.end());
    return records;
}

}  // namespace agent_store_fs
