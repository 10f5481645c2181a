/*
 * Stores an agent's settings, approvals and per-window typed lines as JSON files in one folder,
 * and offers an in-memory store with the same basic calls. A change on disk takes FilesLock, reads
 * the current file, alters the values in memory and replaces the file through write_atomically, so
 * two writers cannot lose each other's work. Plain reads take no lock. A missing file reads as
 * defaults, while an unreadable one is an error that stops the change, except when pausing.
 * Update::parse turns a request text into a typed Update, and FsPolicyStore::update checks its
 * values and applies it.
 */
#include "agent-policy/src/store.h"

#include <array>
#include <cerrno>
#include <cmath>
#include <limits>
#include <system_error>

#include "platform/atomic_file.h"
#include "platform/bounded_json.h"
#include "platform/file_lock.h"
#include "platform/json_reader.h"
#include "platform/os_error.h"

namespace agent_policy {

namespace json = platform::json;

namespace {

// The order must follow the enumerators of GrantKind, because grant_kind_name uses the
// enumerator's number as the index, with no range check. These words are also what the approvals
// file holds, so changing one makes stored entries unreadable.
constexpr std::array<std::string_view, 3> kGrantKindNames = {"app", "tool_server", "tool"};

// The system's text for a failed read; ENOENT (nothing there) is told apart by the caller.
struct ReadFailure {
    // Zero stands for a failure without a usable errno, so it can never be taken for ENOENT.
    int error = 0;
    std::string text;
};

// The whole file, or why not.
std::variant<std::string, ReadFailure> read_file(const std::filesystem::path& path) {
    // Only std::system_error is turned into a ReadFailure; an exception of another kind, such as a
    // failed allocation, passes through to the caller.
    try {
        return platform::readWholeFile(path);
    } catch (const std::system_error& error) {
        // A code's number is an errno only in these two categories. A number from another category
        // could happen to equal ENOENT and make a broken read look like a missing file, which the
        // readers answer with defaults.
        const bool errno_value = error.code().category() == std::system_category() ||
                                 error.code().category() == std::generic_category();
        return ReadFailure{errno_value ? error.code().value() : 0, platform::osErrorText(error)};
    }
}

std::string located(const std::filesystem::path& path, const std::string& why) {
    return path.string() + ": " + why;
}

// ---- Reading --------------------------------------------------------------------------------

json::Status read_settings_record(const json::Cursor& c, Settings& out) {
    if (c.kind() != json::Kind::Object) return c.invalidType("struct Settings");
    // Each member may be absent, but a member outside these five makes the whole file unreadable.
    // A misspelt limit is thus reported instead of being silently ignored.
    return json::Record("struct Settings")
        .defaulted("paused", out.paused)
        .defaulted("daily_usd_ceiling", out.daily_usd_ceiling)
        .defaulted("per_run_input_tokens", out.per_run_input_tokens)
        .defaulted("ask_before_new_apps", out.ask_before_new_apps)
        .defaulted("approval_timeout_s", out.approval_timeout_s)
        .denyUnknown()
        .read(c);
}

json::Status read_subject(const json::Cursor& c, GrantSubject& out) {
    // Unlike the settings and the lines, approvals and their parts are read without denyUnknown. A
    // member not listed here is not written back by the next change, since approval_object writes
    // only the known ones.
    return json::Record("struct GrantSubject")
        .required("kind",
                  [&](const json::Cursor& k) {
                      return json::readEnum(k, kGrantKindNames, "enum GrantKind", out.kind);
                  })
        .required("id", out.id)
        .read(c);
}

json::Status read_hlc(const json::Cursor& c, Hlc& out) {
    return json::Record("struct Hlc")
        .required("wall_ms", out.wall_ms)
        .required("counter", out.counter)
        .required("node", out.node)
        .read(c);
}

json::Status read_approval(const json::Cursor& c, Approval& out) {
    // The class is kept as the text found in the file and is not compared with the known approval
    // classes here. A missing scope stays empty and is left out again on writing.
    return json::Record("struct Approval")
        .required("id", out.id)
        .required("subject", [&](const json::Cursor& s) { return read_subject(s, out.subject); })
        .required("class", out.approval_class)
        .optional("scope", out.scope)
        .required("granted_by", out.granted_by)
        .required("granted_at", out.granted_at)
        .required("hlc", [&](const json::Cursor& h) { return read_hlc(h, out.hlc); })
        .defaulted("tombstone", out.tombstone)
        .read(c);
}

json::Status read_approvals_record(const json::Cursor& c, Approvals& out) {
    if (c.kind() != json::Kind::Object) return c.invalidType("struct Approvals");
    // The version is read and written back as it stands, without being judged. The entries may be
    // missing, but the host id may not, because it goes into each new stamp.
    return json::Record("struct Approvals")
        .required("version", out.version)
        .required("host_id", out.host_id)
        .defaulted("entries", [&](const json::Cursor& e) { return e.readArray(out.entries, read_approval); })
        .read(c);
}

// The lines document: {"version": 2, "lines": [...]}, least recently changed first. Version 1
// knew windows by their X ids, which are reused: its lines cannot be told whose they are.
constexpr std::uint32_t kLinesVersion = 2;

struct LinesDocument {
    std::uint32_t version = kLinesVersion;
    std::vector<StoredLine> lines;
};

json::Status read_stored_line(const json::Cursor& c, StoredLine& out) {
    // The status is held back instead of returned at once, because the cursor can be compared with
    // the text only when both have been read.
    json::Status status = json::Record("struct StoredLine")
                              .required("app", out.app)
                              .required("mark", out.mark)
                              .required("name", out.name)
                              .required("text", out.text)
                              .required("cursor", out.cursor)
                              .defaulted("unknown", out.unknown)
                              .denyUnknown()
                              .read(c);
    if (!status) return status;
    // The cursor counts bytes and may stand just behind the last one: with the text "abc" 3 is
    // accepted and 4 is refused. Users of a stored line may therefore cut the text at the cursor.
    if (out.cursor > out.text.size()) return c.custom("a line's cursor lies past its end");
    return status;
}

json::Status read_lines_record(const json::Cursor& c, LinesDocument& out) {
    if (c.kind() != json::Kind::Object) return c.invalidType("struct Lines");
    // The version is only read here; read_lines decides afterwards whether it is one it can use.
    return json::Record("struct Lines")
        .required("version", out.version)
        .required("lines", [&](const json::Cursor& l) { return l.readArray(out.lines, read_stored_line); })
        .denyUnknown()
        .read(c);
}

std::string line_text(const StoredLine& line) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["app"] = line.app;
    entry["mark"] = line.mark;
    entry["name"] = line.name;
    entry["text"] = line.text;
    entry["cursor"] = line.cursor;
    // An empty reason is left out, which read_stored_line accepts because that member has a
    // default there.
    if (!line.unknown.empty()) entry["unknown"] = line.unknown;
    return json::write(entry);
}

// The document of lines whose entries are already written.
std::string lines_text(const std::vector<std::string>& entries) {
    // The entries are joined as ready text, so change_lines can measure each one and rewrite a
    // single line without writing the rest again. Two entries a and b give
    // {"version":2,"lines":[a,b]}, and none gives an empty array.
    std::string out = R"({"version":)" + std::to_string(kLinesVersion) + R"(,"lines":[)";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i > 0) out += ',';
        out += entries[i];
    }
    out += "]}";
    return out;
}

// ---- Writing --------------------------------------------------------------------------------

// The settings as an object of the given kind (declared order, or sorted for the snapshot).
template <class J>
J settings_object(const Settings& settings) {
    J out = J::object();
    out["paused"] = settings.paused;
    // A limit that is not set is written as null, not left out, so the file and the snapshot show
    // each setting by name.
    out["daily_usd_ceiling"] = settings.daily_usd_ceiling ? J(*settings.daily_usd_ceiling) : J(nullptr);
    out["per_run_input_tokens"] =
        settings.per_run_input_tokens ? J(*settings.per_run_input_tokens) : J(nullptr);
    out["ask_before_new_apps"] = settings.ask_before_new_apps;
    out["approval_timeout_s"] = settings.approval_timeout_s;
    return out;
}

// One shape serves both the approvals file and the snapshot. With ordered_json the members keep
// the order of the assignments below; with plain json they come out sorted by name.
template <class J>
J approval_object(const Approval& entry) {
    J subject = J::object();
    subject["kind"] = grant_kind_name(entry.subject.kind);
    subject["id"] = entry.subject.id;
    J hlc = J::object();
    hlc["wall_ms"] = entry.hlc.wall_ms;
    hlc["counter"] = entry.hlc.counter;
    hlc["node"] = entry.hlc.node;
    J out = J::object();
    out["id"] = entry.id;
    out["subject"] = std::move(subject);
    out["class"] = entry.approval_class;
    if (entry.scope) out["scope"] = *entry.scope;
    out["granted_by"] = entry.granted_by;
    out["granted_at"] = entry.granted_at;
    out["hlc"] = std::move(hlc);
    out["tombstone"] = entry.tombstone;
    return out;
}

// ---- Update documents -----------------------------------------------------------------------

std::string shown(const nlohmann::json& value) {
    return json::write(value);
}

// Rejected means the request itself was refused. Store, made by the next helper, means the files
// could not be locked, read, set aside or written, so the same request may succeed later.
UpdateError rejected(std::string text) {
    return UpdateError{UpdateError::Kind::Rejected, std::move(text)};
}
UpdateError store_failure(std::string text) {
    return UpdateError{UpdateError::Kind::Store, std::move(text)};
}

}  // namespace

// ---- Values ---------------------------------------------------------------------------------

std::chrono::nanoseconds Settings::approval_timeout() const {
    // Nanoseconds in a signed 64-bit count reach 9223372036 whole seconds. A larger setting, which
    // a hand-edited file can hold because reading does not check the range, becomes the longest
    // duration instead of overflowing in the conversion.
    constexpr std::uint64_t kMostSeconds =
        static_cast<std::uint64_t>(std::chrono::nanoseconds::max().count()) / 1'000'000'000;
    if (approval_timeout_s > kMostSeconds) return std::chrono::nanoseconds::max();
    return std::chrono::seconds(static_cast<std::int64_t>(approval_timeout_s));
}

std::string_view grant_kind_name(GrantKind kind) {
    return kGrantKindNames[static_cast<std::size_t>(kind)];
}

// Gives a stamp whose time never falls behind the previous one, even when the clock was set back.
// After wall 5000 with counter 2, a clock at 4000 gives 5000 with counter 3, and a clock at 6000
// gives 6000 with counter 0. An equal clock also counts up. The counter stays at its maximum
// instead of wrapping to zero.
Hlc Hlc::tick(const std::optional<Hlc>& previous, std::uint64_t now_ms, std::string_view node) {
    Hlc next;
    next.node = std::string(node);
    if (previous && previous->wall_ms >= now_ms) {
        next.wall_ms = previous->wall_ms;
        next.counter = previous->counter == std::numeric_limits<std::uint32_t>::max() ? previous->counter
                                                                                      : previous->counter + 1;
    } else {
        next.wall_ms = now_ms;
        next.counter = 0;
    }
    return next;
}

// The new host id exists only in memory until a grant writes the file. While the file is missing,
// read_approvals makes another id on each call.
Approvals Approvals::fresh() {
    Approvals approvals;
    approvals.host_id = agent_core::policy::new_uuid_v4();
    return approvals;
}

bool Approvals::is_granted(const GrantSubject& subject) const {
    for (const Approval& entry : entries) {
        // One live entry is enough, and a revoked entry for the same subject does not outweigh it.
        // This is why grant revives an existing entry instead of adding a second.
        if (!entry.tombstone && entry.subject == subject) return true;
    }
    return false;
}

// Revoked entries count too, so the next stamp also follows the latest revocation. Without entries
// there is no stamp, and Hlc::tick then starts from the clock.
std::optional<Hlc> Approvals::newest_stamp() const {
    std::optional<Hlc> newest;
    for (const Approval& entry : entries) {
        if (!newest || *newest < entry.hlc) newest = entry.hlc;
    }
    return newest;
}

// ---- Files ----------------------------------------------------------------------------------

std::mutex& write_lock() {
    // One mutex serves all stores in the process, whatever their folder. It is not recursive: code
    // that holds it must not start another change, or the thread waits for itself.
    static std::mutex lock;
    return lock;
}

Failure write_atomically(const std::filesystem::path& path, std::string_view bytes) {
    // Refuses a path that ends in a separator and a bare root, since neither names a file to
    // replace.
    if (!path.has_filename() || path.parent_path() == path) return std::string("no directory to write into");
    const std::filesystem::path parent = path.parent_path();
    // A bare file name has an empty parent and means the current directory, so there is nothing to
    // create.
    if (!parent.empty()) {
        std::error_code error;
        std::filesystem::create_directories(parent, error);
        if (error) return platform::osErrorText(error.value());
    }
    try {
        // The new content replaces the old in one step, which is what lets readers go without the
        // lock: they find the file either before or after the change.
        platform::writeFileAtomically(path, bytes, platform::kPrivateFileMode);
    } catch (const std::system_error& error) {
        return located(path, platform::osErrorText(error));
    }
    return std::nullopt;
}

std::string settings_text(const Settings& settings) {
    return json::write(settings_object<nlohmann::ordered_json>(settings), json::Layout::Pretty);
}

std::string approvals_text(const Approvals& approvals) {
    nlohmann::ordered_json entries = nlohmann::ordered_json::array();
    for (const Approval& entry : approvals.entries) {
        entries.push_back(approval_object<nlohmann::ordered_json>(entry));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["version"] = approvals.version;
    out["host_id"] = approvals.host_id;
    out["entries"] = std::move(entries);
    return json::write(out, json::Layout::Pretty);
}

// Opens and creates nothing; the folder is made by the first change. An empty clock is replaced by
// the system clock, so clock_ can be called without a check.
FsPolicyStore::FsPolicyStore(std::filesystem::path dir, Clock clock, std::chrono::milliseconds lock_wait)
    : dir_(std::move(dir)),
      clock_(clock ? std::move(clock) : Clock([] { return std::chrono::system_clock::now(); })),
      lock_wait_(lock_wait) {}

// Keeps every other writer out of the two files from the first read of a change to its write:
// other threads by the process-wide lock, other processes by the lock file beside the files.
class FsPolicyStore::FilesLock {
public:
    // The members are built in the order they are declared: first the mutex, then the lock file.
    // Threads of this process therefore queue on the mutex, without a time limit, and only one at
    // a time waits up to lock_wait_ for another process. Release runs in reverse order.
    explicit FilesLock(const FsPolicyStore& store)
        : guard_(write_lock()), file_(made_folder(store.dir_) / kLockFile, store.lock_wait_) {}

    // Why the change cannot go ahead: another process kept the files for the whole wait. A lock
    // file that cannot be made or locked (a folder that cannot be written fails the change's
    // write anyway, a file system without locks has to do without) lets the change go ahead.
    Failure failure(const FsPolicyStore& store) const {
        if (file_.state() != platform::FileLock::State::Busy) return std::nullopt;
        const auto wait = store.lock_wait_;
        // Whole seconds are shown as such: 5000 ms reads "5 s", while 1500 ms stays "1500 ms".
        const std::string waited = wait.count() % 1000 == 0 ? std::to_string(wait.count() / 1000) + " s"
                                                            : std::to_string(wait.count()) + " ms";
        return located(store.lock_path(),
                       "another process kept the policy files locked for more than " + waited);
    }

private:
    // The files' folder, made when missing so that the lock file can be; a failure is left to
    // the change's write to report in its own words.
    static const std::filesystem::path& made_folder(const std::filesystem::path& dir) {
        // The non-throwing overload is needed because this runs while the lock is being
        // constructed.
        std::error_code ignored;
        if (!dir.empty()) std::filesystem::create_directories(dir, ignored);
        return dir;
    }

    // Must stay declared before file_, since the declaration order decides which lock is taken
    // first.
    std::lock_guard<std::mutex> guard_;
    platform::FileLock file_;
};

FsPolicyStore FsPolicyStore::beside(const std::filesystem::path& path) {
    std::filesystem::path folder = path;
    // "tasks/" names the folder "tasks", as "tasks" does.
    while (!folder.has_filename() && folder.has_relative_path()) folder = folder.parent_path();
    // For "/a/tasks/" the loop gives "/a/tasks" and the store lands in "/a". A plain "tasks" has
    // an empty parent, so the store uses the current directory.
    std::filesystem::path parent = folder.parent_path();
    if (parent == folder) return FsPolicyStore(folder);  // the root has no parent
    return FsPolicyStore(parent);
}

std::uint64_t FsPolicyStore::now_ms() const {
    const auto since = std::chrono::duration_cast<std::chrono::milliseconds>(clock_().time_since_epoch());
    // A clock before 1970 gives a negative count, which would become a huge number when made
    // unsigned; it is read as zero instead.
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

std::uint64_t FsPolicyStore::now_seconds() const {
    const auto since = std::chrono::duration_cast<std::chrono::seconds>(clock_().time_since_epoch());
    return since.count() < 0 ? 0 : static_cast<std::uint64_t>(since.count());
}

Expected<Settings> FsPolicyStore::read_settings() const {
    const std::filesystem::path path = policy_path();
    auto bytes = read_file(path);
    if (const auto* failure = std::get_if<ReadFailure>(&bytes)) {
        // Only a file that is not there means defaults. A file that exists but cannot be read must
        // not, because a configured ceiling or pause would then vanish unnoticed.
        if (failure->error == ENOENT) return Settings{};
        return Error{located(path, failure->text)};
    }
    Settings settings;
    if (json::Status status = json::readText(std::get<std::string>(bytes), settings, read_settings_record);
        !status) {
        return Error{located(path, status.text())};
    }
    return settings;
}

Expected<Approvals> FsPolicyStore::read_approvals() const {
    const std::filesystem::path path = approvals_path();
    auto bytes = read_file(path);
    if (const auto* failure = std::get_if<ReadFailure>(&bytes)) {
        // A missing file means that nothing has been granted yet; other failures are reported, so
        // that grant does not replace approvals it could not read.
        if (failure->error == ENOENT) return Approvals::fresh();
        return Error{located(path, failure->text)};
    }
    Approvals approvals;
    if (json::Status status = json::readText(std::get<std::string>(bytes), approvals, read_approvals_record);
        !status) {
        return Error{located(path, status.text())};
    }
    return approvals;
}

// Takes no lock itself. A caller that writes back settings it has read must hold FilesLock from
// the read onwards, as update does.
Failure FsPolicyStore::write_settings(const std::filesystem::path& dir, const Settings& settings) {
    return write_atomically(dir / kPolicyFile, settings_text(settings));
}

Failure FsPolicyStore::write_approvals(const std::filesystem::path& dir, const Approvals& approvals) {
    return write_atomically(dir / kApprovalsFile, approvals_text(approvals));
}

Expected<std::vector<StoredLine>> FsPolicyStore::read_lines() const {
    const std::filesystem::path path = lines_path();
    auto bytes = read_file(path);
    if (const auto* failure = std::get_if<ReadFailure>(&bytes)) {
        // No file yet means no stored lines, so the first change_lines starts from an empty list.
        if (failure->error == ENOENT) return std::vector<StoredLine>{};
        return Error{located(path, failure->text)};
    }
    // Typed text may be megabytes: the tree read from it is held to the outside reader's budget.
    nlohmann::json value;
    if (json::Status status = platform::parseOutsideJson(std::get<std::string>(bytes), value); !status)
        return Error{located(path, status.text())};
    // Lines of the older keying have fields of their own: their version is what tells.
    if (const auto version = value.find("version"); value.is_object() && version != value.end() && *version == 1)
        return Error{located(path, "it knew windows by their X ids, which X gives again to new windows: "
                                   "remove it once the terminals open now are closed")};
    LinesDocument document;
    if (json::Status status = json::readValue(value, document, read_lines_record); !status)
        return Error{located(path, status.text())};
    // A file with another version, such as 3, is refused even when its fields happen to fit. Since
    // change_lines stops on this error, such a file is not overwritten.
    if (document.version != kLinesVersion)
        return Error{located(path, "version " + std::to_string(document.version) + " is not known")};
    return std::move(document.lines);
}

// Runs the callback on the stored lines under the lock, then trims by count and by size and
// writes. The callback is not called when the files are busy or unreadable. It must not start
// another change on any store, which would wait forever on the mutex, and it must keep the most
// recently changed line last, because trimming begins at the front.
Failure FsPolicyStore::change_lines(const std::function<void(std::vector<StoredLine>&)>& change) {
    const FilesLock lock(*this);
    if (Failure busy = lock.failure(*this)) return busy;
    Expected<std::vector<StoredLine>> read = read_lines();
    if (!read) return read.error();
    std::vector<StoredLine> lines = std::move(read).value();
    change(lines);
    // A marked window whose line is dropped is unknown; a window without a mark would read as
    // empty, so its line stays.
    std::size_t surplus = 0;
    // Only marked lines count towards the limit. If the limit were 3 and there were 5 marked and 2
    // unmarked lines, the surplus would be 2: the first two marked lines go and five lines remain.
    for (const StoredLine& line : lines) surplus += line.mark.empty() ? 0 : 1;
    surplus = surplus > kStoredWindows ? surplus - kStoredWindows : 0;
    std::vector<StoredLine> kept;
    kept.reserve(lines.size() - surplus);
    for (StoredLine& line : lines) {
        // Going from the front drops the marked lines changed longest ago, and the rest keep their
        // order.
        if (surplus > 0 && !line.mark.empty()) {
            --surplus;
            continue;
        }
        kept.push_back(std::move(line));
    }
    lines = std::move(kept);
    std::vector<std::string> entries;
    std::size_t size = 0;
    // Each entry is written out once to learn its real size with JSON escapes, which can be well
    // above the length of its text. The extra byte is for the comma.
    for (const StoredLine& line : lines) size += entries.emplace_back(line_text(line)).size() + 1;
    // Each line is bounded by the policy; many long ones together give up their text, oldest
    // first, and are asked about when run. The newest line always fits on its own.
    for (std::size_t i = 0; size > kLinesFileBytes && i + 1 < lines.size(); ++i) {
        // A line without text has nothing to give up, and its own reason, if any, stays.
        if (lines[i].text.empty()) continue;
        lines[i].text.clear();
        // The cursor must go back with the text: read_stored_line refuses a cursor past the end,
        // and one such line would make the whole file unreadable.
        lines[i].cursor = 0;
        // A reason already stored is kept, since it tells why the line was unknown before it was
        // shortened.
        if (lines[i].unknown.empty())
            lines[i].unknown = "it was too long to keep with the lines of other windows";
        // The old size is taken off before the entry is replaced, and the new one is measured, not
        // assumed smaller: with a very short text the added reason can make the entry longer.
        size -= entries[i].size();
        entries[i] = line_text(lines[i]);
        size += entries[i].size();
    }
    return write_atomically(lines_path(), lines_text(entries));
}

Expected<Settings> FsPolicyStore::settings() {
    return read_settings();
}

bool FsPolicyStore::is_granted(const GrantSubject& subject) {
    Expected<Approvals> approvals = read_approvals();
    // An approvals file that cannot be read counts as no approval, so a failure never grants
    // anything. The cause is not passed on here; read_approvals gives it.
    return approvals.ok() && approvals->is_granted(subject);
}

Failure FsPolicyStore::grant(GrantSubject subject, agent_core::ApprovalClass approval_class,
                             std::optional<std::string> scope, std::string_view granted_by) {
    // Checked before the lock is taken, so a class that may not be remembered neither waits for
    // other writers nor creates the folder.
    if (!approval_class.rememberable()) {
        return std::string(approval_class.wire_name()) + " is never stored as an approval";
    }
    const FilesLock lock(*this);
    if (Failure busy = lock.failure(*this)) return busy;
    Expected<Approvals> read = read_approvals();
    if (!read) return read.error();
    Approvals approvals = std::move(read).value();
    // The stamp is taken before the entry is touched and follows every stamp in the file,
    // including the one this grant may replace.
    const Hlc stamp = Hlc::tick(approvals.newest_stamp(), now_ms(), approvals.host_id);
    const std::uint64_t granted_at = now_seconds();

    Approval* entry = nullptr;
    for (Approval& candidate : approvals.entries) {
        // Revoked entries match as well. Granting again after a revocation revives the same entry
        // with its old id, so the list does not grow with each round.
        if (candidate.subject == subject) {
            entry = &candidate;
            break;
        }
    }
    if (!entry) {
        entry = &approvals.entries.emplace_back();
        entry->id = agent_core::policy::new_uuid_v4();
        entry->subject = std::move(subject);
    }
    // From here a new and a found entry are treated alike: class, scope, grantor and times are all
    // replaced, so an earlier scope does not survive a grant without one.
    entry->tombstone = false;
    entry->approval_class = std::string(approval_class.wire_name());
    entry->scope = std::move(scope);
    entry->granted_by = std::string(granted_by);
    entry->granted_at = granted_at;
    entry->hlc = stamp;
    return write_approvals(dir_, approvals);
}

// ---- Updates --------------------------------------------------------------------------------

Expected<Update> Update::parse(std::string_view text) {
    // Checks only the form of a request: an object, a known op and the fields that op takes. The
    // values of a "set" are left to apply_set, and whether a revoked id exists is found out by
    // revoke.
    json::Document document;
    if (json::Status status = json::Document::parse(text, document); !status) {
        return Error{"update: " + status.text()};
    }
    if (json::Status status = document.finish(); !status) return Error{"update: " + status.text()};
    if (document.root().kind() != json::Kind::Object) return Error{"update: expected a JSON object"};
    nlohmann::json fields = json::toValue(document.root().value());

    const auto op_member = fields.find("op");
    if (op_member == fields.end() || !op_member->is_string()) return Error{"update: 'op' is required"};
    // Copied before the erase, which destroys the member it came from. Afterwards the object holds
    // only the op's own fields, so {"op":"set","paused":true} leaves {"paused":true}.
    const std::string op = op_member->get<std::string>();
    fields.erase(op_member);

    // Refuses leftover fields instead of ignoring them, naming the first in sorted order. For
    // "revoke" it is called only after the id has been taken out.
    auto no_more_fields = [&](const std::string& name) -> std::optional<Error> {
        if (fields.empty()) return std::nullopt;
        return Error{"update: '" + name + "' takes no field '" + fields.begin().key() + "'"};
    };
    if (op == "set") return Update{Set{std::move(fields)}};
    if (op == "pause" || op == "resume") {
        if (auto refused = no_more_fields(op)) return *refused;
        if (op == "pause") return Update{Pause{}};
        return Update{Resume{}};
    }
    if (op == "revoke") {
        const auto id = fields.find("id");
        if (id == fields.end() || !id->is_string()) return Error{"update: revoke needs an 'id'"};
        std::string chosen = id->get<std::string>();
        fields.erase(id);
        if (auto refused = no_more_fields(op)) return *refused;
        return Update{Revoke{std::move(chosen)}};
    }
    return Error{"update: unknown op '" + op + "' (set, revoke, pause, resume)"};
}

// Holds the lock for the whole change; set_paused, apply_set and revoke rely on that and take none
// themselves. Taking it again in one of them would block the thread.
std::optional<UpdateError> FsPolicyStore::update(const Update& update) {
    const FilesLock lock(*this);
    if (Failure busy = lock.failure(*this)) return store_failure(std::move(*busy));
    if (const auto* set = std::get_if<Update::Set>(&update.value)) return apply_set(set->changes);
    if (const auto* revocation = std::get_if<Update::Revoke>(&update.value)) return revoke(revocation->id);
    // Set and revoke are handled above, so what remains is a pause or a resume.
    return set_paused(std::holds_alternative<Update::Pause>(update.value));
}

std::optional<UpdateError> FsPolicyStore::set_paused(bool paused) {
    Expected<Settings> read = read_settings();
    Settings settings;
    if (read) {
        settings = std::move(read).value();
    } else if (!paused) {
        // Resuming from the defaults would silently drop the ceiling and the token limit.
        return store_failure(read.error());
    } else {
        // The agent must stay stoppable: the unreadable file is kept beside the new one.
        try {
            // Runs only when pausing over settings that could not be read. The new file then holds
            // the defaults plus the pause, and the old limits remain only in the file set aside.
            platform::setAsideUnreadable(policy_path());
        } catch (const std::system_error& error) {
            // ENOENT means the file went away after the failed read, so nothing is left to keep.
            // Any other failure stops the pause, because writing now would destroy the unreadable
            // file.
            if (error.code().value() != ENOENT) {
                return store_failure(read.error() +
                                     "; it could not be kept aside: " + platform::osErrorText(error));
            }
        }
    }
    settings.paused = paused;
    if (Failure failure = write_settings(dir_, settings)) return store_failure(*failure);
    return std::nullopt;
}

// Works on a copy and writes once after all changes have been checked, so one bad value leaves the
// file untouched, including the good values beside it. An empty set succeeds and writes the
// settings back as they were.
std::optional<UpdateError> FsPolicyStore::apply_set(const nlohmann::json& changes) {
    Expected<Settings> read = read_settings();
    if (!read) return store_failure(read.error());
    Settings settings = std::move(read).value();

    for (auto it = changes.begin(); it != changes.end(); ++it) {
        const std::string& key = it.key();
        const nlohmann::json& value = it.value();
        auto cannot_be = [&] { return rejected("set: '" + key + "' cannot be " + shown(value)); };
        if (key == "approval_timeout_s") {
            // The type is tested first, because converting a negative or fractional number would
            // give a different one. Both ends are allowed: 10 and 3600 pass, 9 and 3601 do not.
            if (!value.is_number_unsigned() || value.get<std::uint64_t>() < 10 ||
                value.get<std::uint64_t>() > 3600) {
                return rejected("set: 'approval_timeout_s' must be between 10 and 3600 seconds, not " +
                                shown(value));
            }
            settings.approval_timeout_s = value.get<std::uint64_t>();
        } else if (key == "ask_before_new_apps" || key == "paused") {
            if (!value.is_boolean()) return cannot_be();
            (key == "paused" ? settings.paused : settings.ask_before_new_apps) = value.get<bool>();
        } else if (key == "daily_usd_ceiling") {
            if (value.is_null()) {
                // Null removes the limit. This differs from 0, which is accepted below and stored
                // as a ceiling of zero dollars.
                settings.daily_usd_ceiling.reset();
            } else {
                if (!value.is_number()) return cannot_be();
                const double dollars = value.get<double>();
                if (!std::isfinite(dollars) || dollars < 0) return cannot_be();
                settings.daily_usd_ceiling = dollars;
            }
        } else if (key == "per_run_input_tokens") {
            if (value.is_null()) {
                settings.per_run_input_tokens.reset();
            } else {
                // Accepts whole numbers from zero up; -1, 1.5 and text are refused.
                if (!value.is_number_unsigned()) return cannot_be();
                settings.per_run_input_tokens = value.get<std::uint64_t>();
            }
        } else {
            return rejected("set: unknown setting '" + key + "'");
        }
    }
    if (Failure failure = write_settings(dir_, settings)) return store_failure(*failure);
    return std::nullopt;
}

std::optional<UpdateError> FsPolicyStore::revoke(const std::string& id) {
    Expected<Approvals> read = read_approvals();
    if (!read) return store_failure(read.error());
    Approvals approvals = std::move(read).value();
    const Hlc stamp = Hlc::tick(approvals.newest_stamp(), now_ms(), approvals.host_id);
    for (Approval& entry : approvals.entries) {
        // Ends at the first entry with this id. Revoking an entry that is already revoked succeeds
        // too and gives it a newer stamp.
        if (entry.id != id) continue;
        // The entry is marked, not removed: its stamp stays visible to newest_stamp, and a later
        // grant of the same subject can find and revive it.
        entry.tombstone = true;
        entry.hlc = stamp;
        if (Failure failure = write_approvals(dir_, approvals)) return store_failure(*failure);
        return std::nullopt;
    }
    return rejected("revoke: no approval with id '" + id + "'");
}

Expected<nlohmann::json> FsPolicyStore::snapshot_json(double spent_today_usd) const {
    // The two files are read one after the other without the lock, so a change in between can show
    // settings and approvals from different moments. If either cannot be read, there is no
    // snapshot at all.
    Expected<Settings> settings = read_settings();
    if (!settings) return Error{settings.error()};
    Expected<Approvals> approvals = read_approvals();
    if (!approvals) return Error{approvals.error()};

    nlohmann::json entries = nlohmann::json::array();
    // Revoked entries are included with their tombstone set, so a reader of the snapshot has to
    // tell them apart.
    for (const Approval& entry : approvals->entries)
        entries.push_back(approval_object<nlohmann::json>(entry));
    nlohmann::json out = nlohmann::json::object();
    out["approvals"] = std::move(entries);
    out["hostId"] = approvals->host_id;
    out["settings"] = settings_object<nlohmann::json>(*settings);
    if (std::isfinite(spent_today_usd)) {
        // Rounded to four decimals: 1.23456 becomes 12345.6, then 12346, then 1.2346. An amount
        // that is not finite has no JSON number and is given as null below.
        out["spentTodayUsd"] = std::round(spent_today_usd * 10000.0) / 10000.0;
    } else {
        out["spentTodayUsd"] = nullptr;
    }
    return out;
}

// ---- In memory ------------------------------------------------------------------------------

void MemoryPolicyStore::set_settings(Settings settings) {
    // Settings and grants have a mutex each, and no method here takes both, so the two cannot
    // block each other.
    std::lock_guard<std::mutex> guard(settings_mutex_);
    settings_ = std::move(settings);
}

std::vector<GrantSubject> MemoryPolicyStore::grants() const {
    std::lock_guard<std::mutex> guard(grants_mutex_);
    // The copy is made while the lock is held, so the caller's list is not affected by later
    // changes.
    return {grants_.begin(), grants_.end()};
}

bool MemoryPolicyStore::revoke(const GrantSubject& subject) {
    std::lock_guard<std::mutex> guard(grants_mutex_);
    // The subject is removed outright, with no tombstone as on disk. False means it was not
    // granted.
    return grants_.erase(subject) > 0;
}

Expected<Settings> MemoryPolicyStore::settings() {
    std::lock_guard<std::mutex> guard(settings_mutex_);
    return settings_;
}

bool MemoryPolicyStore::is_granted(const GrantSubject& subject) {
    std::lock_guard<std::mutex> guard(grants_mutex_);
    return grants_.contains(subject);
}

// Only the subject is kept. Class, scope and grantor are ignored, so a class the file store would
// refuse is accepted here, and granting a subject twice changes nothing.
Failure MemoryPolicyStore::grant(GrantSubject subject, agent_core::ApprovalClass, std::optional<std::string>,
                                 std::string_view) {
    std::lock_guard<std::mutex> guard(grants_mutex_);
    grants_.insert(std::move(subject));
    return std::nullopt;
}

}  // namespace agent_policy
