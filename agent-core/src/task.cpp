/*
 * Turns task records and their events into JSON and back, and checks the ids that tasks go by.
 * Writing runs from write_task_record through task_record_to_json; reading runs from
 * parse_task_record through read_task_record to the readers for status, events and event kinds.
 * Both directions use the same name tables, so a renamed status or kind changes what is written
 * and what is accepted together.
 */
#include "agent-core/src/task.h"

namespace agent_core {

namespace json = platform::json;

// The enum's value is the index into the table, so the enumerators and the names must stay in the
// same order.
std::string_view task_status_name(TaskStatus status) { return kTaskStatusNames[static_cast<std::size_t>(status)]; }

std::string_view event_kind_name(EventKind kind) { return kEventKindNames[static_cast<std::size_t>(kind)]; }

namespace task {

bool is_valid_task_id(std::string_view id) {
    // The empty test comes first because front() on an empty view is undefined. Refusing a leading
    // dot rules out "." and "..", while "task.1" still passes.
    if (id.empty() || id.size() > 128 || id.front() == '.') return false;
    for (char c : id) {
        // Plain ASCII ranges keep the result independent of the locale; a slash, a space or any
        // byte of a non-ASCII character fails.
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                        c == '.' || c == '_';
        if (!ok) return false;
    }
    return true;
}

// The ordered JSON type keeps keys as inserted, so the order of the assignments is the order in
// the output.
nlohmann::ordered_json task_record_to_json(const TaskRecord& record) {
    nlohmann::ordered_json events = nlohmann::ordered_json::array();
    for (const TaskEvent& event : record.events) {
        nlohmann::ordered_json e = nlohmann::ordered_json::object();
        e["kind"] = event_kind_name(event.kind);
        e["text"] = event.text;
        events.push_back(std::move(e));
    }
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    out["id"] = record.id;
    out["prompt"] = record.prompt;
    out["status"] = task_status_name(record.status);
    out["created_at_unix"] = record.created_at_unix;
    out["events"] = std::move(events);
    // An absent scope or model is written as null, so the key is there either way. Both arms are
    // wrapped because the conditional needs one common type.
    out["scope"] = record.scope ? nlohmann::ordered_json(*record.scope) : nlohmann::ordered_json(nullptr);
    out["usage"] = llm::usage_to_member(record.usage);
    out["model"] = record.model ? nlohmann::ordered_json(*record.model) : nlohmann::ordered_json(nullptr);
    return out;
}

std::string write_task_record(const TaskRecord& record) {
    return json::write(task_record_to_json(record), json::Layout::Pretty);
}

json::Status read_task_status(const json::Cursor& value, TaskStatus& out) {
    return json::readEnum(value, kTaskStatusNames, "enum TaskStatus", out);
}

json::Status read_event_kind(const json::Cursor& value, EventKind& out) {
    return json::readEnum(value, kEventKindNames, "enum EventKind", out);
}

json::Status read_task_event(const json::Cursor& value, TaskEvent& out) {
    TaskEvent event;
    json::Status status =
        json::Record("struct TaskEvent")
            .required("kind", [&](const json::Cursor& c) { return read_event_kind(c, event.kind); })
            .required("text", event.text)
            .read(value);
    // Reading into a local first means a half-read event never reaches the caller.
    if (status) out = std::move(event);
    return status;
}

// Reads into a local record and hands it over only when the whole read succeeds, so a failure
// leaves the caller's record as it was. Scope, usage and model are the members not demanded.
json::Status read_task_record(const json::Cursor& value, TaskRecord& out) {
    TaskRecord record;
    json::Status status =
        json::Record("struct TaskRecord")
            .required("id", record.id)
            .required("prompt", record.prompt)
            .required("status", [&](const json::Cursor& c) { return read_task_status(c, record.status); })
            .required("created_at_unix", record.created_at_unix)
            .required("events", [&](const json::Cursor& c) { return c.readArray(record.events, read_task_event); })
            .optional("scope", record.scope)
            .defaulted("usage", [&](const json::Cursor& c) { return llm::read_usage(c, record.usage); })
            .defaulted("model", record.model)
            .read(value);
    if (status) out = std::move(record);
    return status;
}

json::Status parse_task_record(std::string_view text, TaskRecord& out) {
    return json::readText(text, out, read_task_record);
}

// Only words the message; the judgement is made by is_valid_task_id.
std::string unusable_id_text(std::string_view id) { return "'" + std::string(id) + "' is not a usable task id"; }

std::string already_exists_text(std::string_view id) {
    return "a task with id '" + std::string(id) + "' already exists";
}

}  // namespace task

}  // namespace agent_core
