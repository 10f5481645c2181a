/*
 * Keeps task records in a map keyed by id, beside a vector that remembers the order in which the
 * ids were created. Creating a task fills both; appending events and setting the status or usage
 * all go through update, which finds the record and changes it while the records lock is held.
 * Reads hand out copies, so a caller can keep a result while other threads go on changing the
 * store.
 */
#include "agent-core/src/in_memory_task_store.h"

#include <sys/random.h>

#include <array>
#include <cerrno>
#include <chrono>

#include "platform/os_error.h"

namespace agent_core {

namespace {

std::uint64_t systemUnixSeconds() {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto secs = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A clock set before 1970 gives a negative count, which the cast alone would wrap to a huge
    // number.
    return secs < 0 ? 0 : static_cast<std::uint64_t>(secs);
}

AgentError noSuchTask() { return AgentError(AgentError::StoreError, "no such task"); }

}  // namespace

Result<std::string> random_uuid_v4() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    // getrandom may deliver fewer bytes than asked, so the loop requests the rest until all 16 are
    // filled. A call interrupted by a signal is repeated; another errno ends the attempt.
    while (filled < bytes.size()) {
        const ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n < 0) {
            if (errno == EINTR) continue;
            return AgentError(AgentError::StoreError, platform::osErrorText(errno));
        }
        filled += static_cast<std::size_t>(n);
    }
    // The high half of byte 6 becomes the version, 4 (0xAB turns into 0x4B), and the top two bits
    // of byte 8 become 10 (0xFF turns into 0xBF), so that digit is 8, 9, a or b.
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < bytes.size(); ++i) {
        // Groups of 8-4-4-4-12 digits: 32 digits and 4 hyphens fill the 36 characters reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

InMemoryTaskStore::InMemoryTaskStore() : clock_(systemUnixSeconds) {}

InMemoryTaskStore::InMemoryTaskStore(Clock clock) : clock_(std::move(clock)) {}

Result<std::string> InMemoryTaskStore::create(std::string_view prompt, const std::optional<std::string>& scope) {
    Result<std::string> id = random_uuid_v4();
    if (!id) return id;
    if (Result<void> made = create_with_id(*id, prompt, scope); !made) return made.error();
    return id;
}

Result<void> InMemoryTaskStore::create_with_id(std::string_view id, std::string_view prompt,
                                               const std::optional<std::string>& scope) {
    if (!task::is_valid_task_id(id)) return AgentError(AgentError::StoreError, task::unusable_id_text(id));
    std::lock_guard records(recordsMutex_);
    if (records_.find(id) != records_.end())
        return AgentError(AgentError::StoreError, task::already_exists_text(id));
    TaskRecord record;
    record.id = std::string(id);
    record.prompt = std::string(prompt);
    record.status = TaskStatus::Queued;
    // The clock runs under the records lock, so it must not call back into the store.
    record.created_at_unix = clock_();
    record.scope = scope;
    records_.emplace(record.id, std::move(record));
    // The records lock is still held, so list, which takes both locks in this order, cannot see a
    // record whose id is not yet in order_.
    std::lock_guard order(orderMutex_);
    order_.emplace_back(id);
    return {};
}

Result<void> InMemoryTaskStore::update(std::string_view id, const std::function<void(TaskRecord&)>& change) {
    std::lock_guard records(recordsMutex_);
    auto it = records_.find(id);
    if (it == records_.end()) return noSuchTask();
    // The callback gets the stored record itself, under a lock that is not recursive: it must not
    // call the store.
    change(it->second);
    return {};
}

Result<void> InMemoryTaskStore::append(std::string_view id, const TaskEvent& event) {
    return update(id, [&](TaskRecord& record) { record.events.push_back(event); });
}

Result<void> InMemoryTaskStore::set_status(std::string_view id, TaskStatus status) {
    return update(id, [&](TaskRecord& record) { record.status = status; });
}

Result<void> InMemoryTaskStore::set_usage(std::string_view id, const Usage& usage, std::string_view model) {
    return update(id, [&](TaskRecord& record) {
        record.usage = usage;
        record.model = std::string(model);
    });
}

Result<std::optional<TaskRecord>> InMemoryTaskStore::get(std::string_view id) {
    std::lock_guard records(recordsMutex_);
    auto it = records_.find(id);
    // A missing id is no error here, unlike in update: the result succeeds and holds an empty
    // optional.
    if (it == records_.end()) return std::optional<TaskRecord>();
    return std::optional<TaskRecord>(it->second);
}

Result<std::vector<TaskRecord>> InMemoryTaskStore::list(std::size_t limit) {
    std::lock_guard records(recordsMutex_);
    std::lock_guard order(orderMutex_);
    std::vector<TaskRecord> out;
    // With ids a, b, c and a limit of 2 this gives c, b; a limit of 0 gives an empty list.
    for (auto it = order_.rbegin(); it != order_.rend() && out.size() < limit; ++it) {
        auto found = records_.find(*it);
        if (found != records_.end()) out.push_back(found->second);
    }
    return out;
}

}  // namespace agent_core
