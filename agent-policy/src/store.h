#pragma once
// The computer's policy settings ("policy.json"), the approvals a person asked to be remembered
// ("approvals.json") and the lines typed so far into terminals ("lines.json"), small JSON files
// side by side in the agent data folder.
// `PolicyStore` is what a run's policy asks; `FsPolicyStore` keeps the two files (read afresh on
// every call, never cached, so a pause written by the application stops a running task at its
// next step); `MemoryPolicyStore` keeps everything in memory. Every approval carries a hybrid
// logical clock stamp (`Hlc`). Any thread of any process may call any store: every
// read-modify-write of either file happens under one process-wide lock (`write_lock`) and, against
// other processes, a lock on the file "policy.lock" beside them; reads take neither, as a write
// replaces a file whole. Every file is the owner's alone (read-write for the owner only): the
// typed lines may hold whatever the agent typed into a terminal.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/policy.h"

namespace agent_policy {

// The text saying why an operation failed.
struct Error {
    std::string text;
    bool operator==(const Error&) const = default;
};

// A value of T, or the text saying why there is none.
template <class T>
class [[nodiscard]] Expected {
public:
    Expected(T value) : state_(std::in_place_index<0>, std::move(value)) {}      // NOLINT: implicit
    Expected(Error error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }
    // Only when ok().
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    const T* operator->() const { return &value(); }
    const T& operator*() const& { return value(); }
    // Only when !ok().
    const std::string& error() const { return std::get<1>(state_).text; }

private:
    std::variant<T, Error> state_;
};

// None when done, else the text saying why not.
using Failure = std::optional<std::string>;

// The computer's policy settings, in the order they are written.
struct Settings {
    bool paused = false;                                // every run stops; every action is refused
    std::optional<double> daily_usd_ceiling;            // dollars per day; none: no ceiling
    std::optional<std::uint64_t> per_run_input_tokens;  // per task; none: no limit
    bool ask_before_new_apps = true;                    // first use of an app or tool server needs a person
    std::uint64_t approval_timeout_s = 120;             // how long a run waits for an answer

    // The approval wait as a duration; a wait too long for the nanosecond count saturates.
    std::chrono::nanoseconds approval_timeout() const;

    bool operator==(const Settings&) const = default;
};

// What an approval is for, in sort order.
enum class GrantKind { App, ToolServer, Tool };

// "app", "tool_server", "tool".
std::string_view grant_kind_name(GrantKind kind);

// The thing an approval is for: an app by its bundle identifier, a tool server by the server
// part of a tool name, a tool by its whole name. Sorted by kind, then id byte-wise.
struct GrantSubject {
    GrantKind kind = GrantKind::App;
    std::string id;

    static GrantSubject app(std::string_view bundle) { return {GrantKind::App, std::string(bundle)}; }
    static GrantSubject tool_server(std::string_view server) {
        return {GrantKind::ToolServer, std::string(server)};
    }
    static GrantSubject tool(std::string_view name) { return {GrantKind::Tool, std::string(name)}; }

    auto operator<=>(const GrantSubject&) const = default;
    bool operator==(const GrantSubject&) const = default;
};

// A hybrid logical clock stamp: wall time, a counter for changes within one millisecond (or
// after the clock went back), and the host that made it. Ordered by wall_ms, counter, node.
struct Hlc {
    std::uint64_t wall_ms = 0;
    std::uint32_t counter = 0;
    std::string node;

    // The stamp after `previous` at `now_ms` on `node`: the previous wall time with the counter
    // up by one (held at its maximum) when the clock has not moved past it, else now with 0.
    static Hlc tick(const std::optional<Hlc>& previous, std::uint64_t now_ms, std::string_view node);

    auto operator<=>(const Hlc&) const = default;
    bool operator==(const Hlc&) const = default;
};

// One remembered approval, in the order its members are written.
struct Approval {
    std::string id;  // random version-4 UUID, fixed when the entry is first added
    GrantSubject subject;
    std::string approval_class;        // the class's wire name; only new_app and new_tool_server are written
    std::optional<std::string> scope;  // the granting run's workspace scope; left out of the file when none
    std::string granted_by;
    std::uint64_t granted_at = 0;  // seconds since the Unix epoch of the last grant
    Hlc hlc;                       // stamp of the last grant, revival or revocation
    bool tombstone = false;        // revoked; entries are never removed

    bool operator==(const Approval&) const = default;
};

// The whole "approvals.json" document.
struct Approvals {
    std::uint32_t version = 1;
    std::string host_id;
    std::vector<Approval> entries;  // file order; new entries go at the end

    // A document for a computer without the file: version 1, a fresh host id, no entries.
    static Approvals fresh();
    // Whether a live entry for `subject` exists (its class and scope play no part).
    bool is_granted(const GrantSubject& subject) const;
    // The newest stamp of all entries, revoked ones included; none without entries.
    std::optional<Hlc> newest_stamp() const;

    bool operator==(const Approvals&) const = default;
};

// The line typed so far into one window, as the policy follows it, or why it cannot be known.
// The window is known by the mark the desktop put on it (its life: X reuses window ids, and two
// displays share them); where the desktop tells no windows apart, by its app's identifier and
// name; the line of keys that reached no app found has all three empty. A marked window whose
// line is not kept is unknown: whatever the store forgets is never read as an empty line.
struct StoredLine {
    std::string app;
    std::string mark;
    std::string name;  // only for a window without a mark
    std::string text;
    std::uint64_t cursor = 0;  // byte offset in text
    std::string unknown;       // empty while the line is followed

    bool operator==(const StoredLine&) const = default;
};

// The policy's view of the two files.
class PolicyStore {
public:
    virtual ~PolicyStore() = default;
    // The current settings, or the text saying why they cannot be read.
    virtual Expected<Settings> settings() = 0;
    // Whether a live approval for `subject` is recorded. Never fails: a store that cannot tell
    // answers false.
    virtual bool is_granted(const GrantSubject& subject) = 0;
    // Records an approval (only new_app and new_tool_server can be stored).
    virtual Failure grant(GrantSubject subject, agent_core::ApprovalClass approval_class,
                          std::optional<std::string> scope, std::string_view granted_by) = 0;
};

// The one lock of this process around every read-modify-write of either policy file (other
// processes are kept out by the lock file, FsPolicyStore::kLockFile).
std::mutex& write_lock();

// Replaces the file at `path` with exactly `bytes` (owner read-write only), through a
// temporary sibling ".{name}.{pid}.{nanoseconds}.tmp" that is synced and renamed over it;
// missing folders are made first. None when done, else the error text ("{path}: {system's
// text}", the system's text alone when the folder cannot be made).
Failure write_atomically(const std::filesystem::path& path, std::string_view bytes);

// The settings document as written: pretty-printed, declared order, no final newline.
std::string settings_text(const Settings& settings);
// The approvals document as written.
std::string approvals_text(const Approvals& approvals);

// One change request to the policy, parsed from the document the application sends.
struct Update {
    struct Set {
        nlohmann::json changes;  // every key but "op" with its value, sorted by key
        bool operator==(const Set&) const = default;
    };
    struct Revoke {
        std::string id;
        bool operator==(const Revoke&) const = default;
    };
    struct Pause {
        bool operator==(const Pause&) const = default;
    };
    struct Resume {
        bool operator==(const Resume&) const = default;
    };

    std::variant<Set, Revoke, Pause, Resume> value;

    // {"op": "set"|"revoke"|"pause"|"resume", ...}; every fault gives a text starting "update: ".
    static Expected<Update> parse(std::string_view text);

    bool operator==(const Update&) const = default;
};

// Why an update was not applied.
struct UpdateError {
    enum class Kind {
        Rejected,  // the request was refused; nothing was written
        Store,     // a policy file cannot be read or written
    };
    Kind kind = Kind::Rejected;
    std::string text;

    bool operator==(const UpdateError&) const = default;
};

// The two files in one folder.
class FsPolicyStore final : public PolicyStore {
public:
    using Clock = std::function<std::chrono::system_clock::time_point()>;

    static constexpr const char* kPolicyFile = "policy.json";
    static constexpr const char* kApprovalsFile = "approvals.json";
    static constexpr const char* kLinesFile = "lines.json";
    static constexpr const char* kLockFile = "policy.lock";
    // How many marked windows' lines are kept, the least recently changed dropped first (and
    // so unknown), and the most the lines file is written to: a longer document has its oldest
    // known lines made unknown, which a key that runs them asks about, until it fits. Lines of
    // windows without a mark, whose absence reads as empty, are never dropped: there is one for
    // keys that reached no app and one per app whose windows the desktop cannot tell apart.
    static constexpr std::size_t kStoredWindows = 256;
    static constexpr std::size_t kLinesFileBytes = std::size_t{4} << 20;
    // How long a change waits while another process changes the files: far longer than any
    // change takes, so only a process stuck while it holds them makes a change fail.
    static constexpr std::chrono::milliseconds kLockWait{10'000};

    // The files in `dir`; `clock` (the system's unless a test gives one) stamps approvals;
    // `lock_wait` bounds the wait for another process's change of the files.
    explicit FsPolicyStore(std::filesystem::path dir, Clock clock = {},
                           std::chrono::milliseconds lock_wait = kLockWait);
    // The store beside a folder: in its parent folder (the folder itself when it has none).
    // Touches no file.
    static FsPolicyStore beside(const std::filesystem::path& path);

    const std::filesystem::path& dir() const { return dir_; }
    std::filesystem::path policy_path() const { return dir_ / kPolicyFile; }
    std::filesystem::path approvals_path() const { return dir_ / kApprovalsFile; }
    std::filesystem::path lock_path() const { return dir_ / kLockFile; }
    std::filesystem::path lines_path() const { return dir_ / kLinesFile; }

    // The settings, the defaults when the file does not exist; else "{path}: {why}".
    Expected<Settings> read_settings() const;
    // The approvals, a fresh document when the file does not exist; else "{path}: {why}".
    Expected<Approvals> read_approvals() const;
    static Failure write_settings(const std::filesystem::path& dir, const Settings& settings);
    static Failure write_approvals(const std::filesystem::path& dir, const Approvals& approvals);
    // The typed lines, least recently changed first; none when the file does not exist; else
    // "{path}: {why}" (a file that knew windows by their ids alone is not read).
    Expected<std::vector<StoredLine>> read_lines() const;
    // Reads the typed lines, lets `change` change them and writes what it leaves (bounded as
    // kStoredWindows and kLinesFileBytes say), all under the write lock and the lock file. None
    // when done; a file that cannot be read is left as it is.
    Failure change_lines(const std::function<void(std::vector<StoredLine>&)>& change);

    Expected<Settings> settings() override;
    bool is_granted(const GrantSubject& subject) override;
    Failure grant(GrantSubject subject, agent_core::ApprovalClass approval_class,
                  std::optional<std::string> scope, std::string_view granted_by) override;

    // Applies one change request under the write lock and the lock file. None when done.
    std::optional<UpdateError> update(const Update& update);
    // The whole policy state for the application, every object's keys sorted:
    // {"approvals", "hostId", "settings", "spentTodayUsd"}, the spend rounded to four decimals
    // (null when not finite). Takes no lock.
    Expected<nlohmann::json> snapshot_json(double spent_today_usd) const;

private:
    std::uint64_t now_ms() const;
    std::uint64_t now_seconds() const;
    std::optional<UpdateError> set_paused(bool paused);
    std::optional<UpdateError> apply_set(const nlohmann::json& changes);
    std::optional<UpdateError> revoke(const std::string& id);

    class FilesLock;

    std::filesystem::path dir_;
    Clock clock_;
    std::chrono::milliseconds lock_wait_;
};

// A store kept in memory: settings and a set of granted subjects.
class MemoryPolicyStore final : public PolicyStore {
public:
    explicit MemoryPolicyStore(Settings settings = {}) : settings_(std::move(settings)) {}

    void set_settings(Settings settings);
    // Every granted subject, sorted by kind, then id.
    std::vector<GrantSubject> grants() const;
    // True when the subject was granted.
    bool revoke(const GrantSubject& subject);

    Expected<Settings> settings() override;
    bool is_granted(const GrantSubject& subject) override;
    // Grants whatever the class; scope and granter are not kept. Never fails.
    Failure grant(GrantSubject subject, agent_core::ApprovalClass approval_class,
                  std::optional<std::string> scope, std::string_view granted_by) override;

private:
    mutable std::mutex settings_mutex_;
    Settings settings_;
    mutable std::mutex grants_mutex_;
    std::set<GrantSubject> grants_;
};

}  // namespace agent_policy
