/*
 * Turns a change in the agent's data into one control frame and passes it to the registered sinks.
 * Each push copies the sink table under the lock, stops if the copy is empty, then reads its list
 * once and calls the sinks with the lock released. Since the push works on that copy, a sink
 * unregistered meanwhile can still be called by it.
 */
#include "app/agent/brain_broadcast.h"

#include "platform/regular_file.h"
#include "platform/unicode.h"

namespace agent_host {

namespace {

// "schedule.json" as it is, or "[]" when it cannot be read as text.
std::string scheduleText(const std::filesystem::path& folder) {
    std::string text;
    if (platform::readRegularFile(folder / "schedule.json", platform::Links::Follow, text,
                                  platform::kSettingsFileSizeLimit) != 0)
        return "[]";
    if (!platform::isValidUtf8(text)) return "[]";
    return text;
}

// Calls the sinks one after another on the pushing thread, so a slow sink delays those after it.
void handOut(const std::vector<host::BrainSink>& sinks, const kit::ControlFrame& frame) {
    for (const auto& sink : sinks) sink(frame);
}

}  // namespace

BrainBroadcast::BrainBroadcast(std::shared_ptr<host::AgentDataStore> store) : store_(std::move(store)) {}

std::int64_t BrainBroadcast::registerSink(host::BrainSink sink) {
    std::lock_guard guard(lock_);
    const std::int64_t token = nextID_++;
    sinks_[token] = std::move(sink);
    return token;
}

void BrainBroadcast::unregisterSink(std::int64_t token) {
    std::lock_guard guard(lock_);
    // Erasing an unknown token does nothing, so unregistering twice is harmless.
    sinks_.erase(token);
}

std::size_t BrainBroadcast::sinkCount() const {
    std::lock_guard guard(lock_);
    return sinks_.size();
}

std::vector<host::BrainSink> BrainBroadcast::sinks() const {
    std::lock_guard guard(lock_);
    std::vector<host::BrainSink> copy;
    copy.reserve(sinks_.size());
    // The map is ordered by token, so sinks are later called in the order they registered.
    for (const auto& [token, sink] : sinks_) copy.push_back(sink);
    return copy;
}

void BrainBroadcast::memoryChanged() {
    const auto targets = sinks();
    if (targets.empty()) return;
    handOut(targets, kit::ControlFrame(kit::ControlFrame::MemoryList{store_->memoryJSON()}));
}

void BrainBroadcast::historyChanged() {
    const auto targets = sinks();
    if (targets.empty()) return;
    handOut(targets, kit::ControlFrame(kit::ControlFrame::HistoryList{store_->historyJSON(kHistoryLimit)}));
}

void BrainBroadcast::schedulesChanged() {
    const auto targets = sinks();
    if (targets.empty()) return;
    handOut(targets, kit::ControlFrame(kit::ControlFrame::ScheduleList{scheduleText(store_->root())}));
}

}  // namespace agent_host
