#pragma once
// Task records (what the owner asked, where the run stands, its events, usage and model), their
// JSON form, the task id rule and the TaskStore contract every task store implements.
// Records are plain values: copying one copies everything in it.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "agent-core/src/error.h"
#include "agent-core/src/usage.h"
#include "platform/json_reader.h"

namespace agent_core {

// Where a task stands, in declared order.
enum class TaskStatus { Queued, Running, Done, Failed, Cancelled };

// The kind of one event of a run, in declared order.
enum class EventKind { Started, Thinking, Action, NeedsPin, Done, Error };

inline constexpr std::array<std::string_view, 5> kTaskStatusNames = {"queued", "running", "done", "failed",
                                                                     "cancelled"};
inline constexpr std::array<std::string_view, 6> kEventKindNames = {"started", "thinking", "action",
                                                                    "needs_pin", "done",    "error"};

std::string_view task_status_name(TaskStatus status);
std::string_view event_kind_name(EventKind kind);

struct TaskEvent {
    EventKind kind = EventKind::Started;
    std::string text;

    bool operator==(const TaskEvent&) const = default;
};

struct TaskRecord {
    std::string id;
    std::string prompt;
    TaskStatus status = TaskStatus::Queued;
    std::uint64_t created_at_unix = 0;    // whole seconds since the Unix epoch
    std::vector<TaskEvent> events;        // oldest first, only ever appended to
    std::optional<std::string> scope;     // the workspace slug the run was limited to
    Usage usage;                          // summed over the run's model calls so far
    std::optional<std::string> model;     // the model named in the last usage update

    bool operator==(const TaskRecord&) const = default;
};

namespace task {

// True for 1 to 128 bytes of ASCII letters, digits, "-", "." and "_", not starting with ".".
bool is_valid_task_id(std::string_view id);

// The record as a JSON object with all eight members in declared order ("scope" and "model"
// null when absent, "usage" in declared order).
nlohmann::ordered_json task_record_to_json(const TaskRecord& record);
// The record's text as a task file holds it: two-space indent, no newline at the end.
std::string write_task_record(const TaskRecord& record);

// Readers (object or array form). Required: "id", "prompt", "status", "created_at_unix",
// "events"; "scope" and "model" may be missing or null (absent); "usage" may be missing (all
// zero) but not null. Unknown members are skipped; a repeated member is refused. Errors name
// "struct TaskRecord", "struct TaskEvent", "enum TaskStatus" and "enum EventKind".
platform::json::Status read_task_record(const platform::json::Cursor& value, TaskRecord& out);
platform::json::Status read_task_event(const platform::json::Cursor& value, TaskEvent& out);
platform::json::Status read_task_status(const platform::json::Cursor& value, TaskStatus& out);
platform::json::Status read_event_kind(const platform::json::Cursor& value, EventKind& out);

// A whole task file's text: one record and nothing but white space after it. The error text
// (Status::text()) is the reader's, with its position.
platform::json::Status parse_task_record(std::string_view text, TaskRecord& out);

// The texts of the contract's errors.
std::string unusable_id_text(std::string_view id);   // "'{}' is not a usable task id"
std::string already_exists_text(std::string_view id);  // "a task with id '{}' already exists"

}  // namespace task

// Where task records live. Every operation is atomic with respect to the others on the same
// store object, and a store object may be used from several threads at once. Operations block
// the calling thread until done (they do not wait for anything but storage and locks).
// All failures are AgentError::StoreError.
class TaskStore {
public:
    virtual ~TaskStore() = default;

    // A new queued record under an id of the store's choosing (valid, unused); gives the id.
    virtual Result<std::string> create(std::string_view prompt, const std::optional<std::string>& scope) = 0;
    // The same under the caller's id: an id failing is_valid_task_id gives
    // "'{}' is not a usable task id", an id in use "a task with id '{}' already exists";
    // nothing is stored or changed then.
    virtual Result<void> create_with_id(std::string_view id, std::string_view prompt,
                                        const std::optional<std::string>& scope) = 0;
    // Adds a copy of the event after the record's last one.
    virtual Result<void> append(std::string_view id, const TaskEvent& event) = 0;
    // Replaces the status; any status may follow any other.
    virtual Result<void> set_status(std::string_view id, TaskStatus status) = 0;
    // Replaces the usage with these running totals and sets the model (an empty text included).
    virtual Result<void> set_usage(std::string_view id, const Usage& usage, std::string_view model) = 0;
    // A copy of the record, or none when there is no such task.
    virtual Result<std::optional<TaskRecord>> get(std::string_view id) = 0;
    // Copies of at most `limit` records, the most recently created first.
    virtual Result<std::vector<TaskRecord>> list(std::size_t limit) = 0;
};

}  // namespace agent_core
