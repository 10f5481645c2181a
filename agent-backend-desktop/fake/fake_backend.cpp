/*
 * Answers backend calls from queues and settings a test fills in beforehand and logs those calls
 * as strings. One mutex guards the mutable state, and the const model_size and app_at take it too
 * because they append to the log. Callbacks are copied out under the lock and run after it is
 * dropped, so they may call back into the object. Scripted results are used up from the front, and
 * computed defaults take over once a queue is empty.
 */
#include "agent-backend-desktop/fake/fake_backend.h"

#include <cstdint>
#include <span>
#include <utility>

#include "platform/base64.h"

namespace agent_backend_desktop {

using agent_core::Action;
using agent_core::AgentError;
using agent_core::AppIdentity;
using agent_core::Point;
using agent_core::Result;
using agent_core::Screenshot;

FakeBackend::FakeBackend(agent_core::ModelSize size) : size_(size) {}

// Reads only the const size_, so it needs no lock; it is neither logged nor counted as a capture.
Screenshot FakeBackend::screenshot(std::string_view content) const {
    auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size());
    return Screenshot{"image/jpeg", platform::base64Encode(bytes), size_.width, size_.height};
}

// Depends on n alone, so a test can compute the data it expects: n = 1 encodes "screen 1" to
// "c2NyZWVuIDE=".
std::string FakeBackend::screenshot_data(std::size_t n) {
    std::string content = "screen " + std::to_string(n);
    return platform::base64Encode(
        std::span(reinterpret_cast<const std::uint8_t*>(content.data()), content.size()));
}

Result<Screenshot> FakeBackend::capture() {
    std::lock_guard lock(mutex_);
    calls_.push_back("capture");
    // Scripted captures count too: after two of them the first default picture is "screen 3".
    ++capture_count_;
    if (!captures_.empty()) {
        auto next = std::move(captures_.front());
        captures_.pop_front();
        return next;
    }
    return Screenshot{"image/jpeg", screenshot_data(capture_count_), size_.width, size_.height};
}

Result<std::optional<std::string>> FakeBackend::execute(const Action& action,
                                                        const agent_core::CancelToken&) {
    std::function<void(const Action&)> hook;
    {
        std::lock_guard lock(mutex_);
        calls_.push_back("execute " + std::string(agent_core::types::action_name(action)));
        actions_.push_back(action);
        hook = on_execute_;
    }
    // Runs unlocked because the mutex is not recursive: a hook calling fail_action or
    // script_execute would otherwise deadlock. What it scripts already applies to this same
    // execute, which reads the script only after locking again.
    if (hook) hook(action);

    std::lock_guard lock(mutex_);
    // Done before the failure check, so an action that fails still moves the remembered pointer.
    if (auto point = agent_core::backend::app_point(action)) pointer_ = *point;
    const auto name = agent_core::types::action_name(action);
    // Checked ahead of the queue, so a failing action uses up no scripted answer.
    for (const auto& [failing, text] : failing_) {
        if (failing == name) return AgentError(AgentError::BackendError, text);
    }
    if (!answers_.empty()) {
        auto next = std::move(answers_.front());
        answers_.pop_front();
        return next;
    }
    if (action.is<Action::CursorPosition>()) {
        return std::optional<std::string>("cursor at " + agent_core::types::point_text(pointer_));
    }
    return std::optional<std::string>();
}

agent_core::ModelSize FakeBackend::model_size() const {
    std::lock_guard lock(mutex_);
    calls_.push_back("model_size");
    return size_;
}

std::optional<AppIdentity> FakeBackend::app_at(std::optional<Point> point) const {
    std::function<std::optional<AppIdentity>(Point)> lookup;
    std::optional<AppIdentity> answer;
    {
        std::lock_guard lock(mutex_);
        if (!point) {
            calls_.push_back("app_at");
            return frontmost_;
        }
        calls_.push_back("app_at " + agent_core::types::point_text(*point));
        lookup = lookup_;
        answer = window_app_;
    }
    // A lookup that is set decides alone: when it answers none, window_app_ is not tried.
    return lookup ? lookup(*point) : answer;
}

void FakeBackend::script_capture(Result<Screenshot> next) {
    std::lock_guard lock(mutex_);
    captures_.push_back(std::move(next));
}

void FakeBackend::script_execute(Result<std::optional<std::string>> next) {
    std::lock_guard lock(mutex_);
    answers_.push_back(std::move(next));
}

void FakeBackend::fail_action(std::string name, std::string text) {
    std::lock_guard lock(mutex_);
    // Dropping the old entry first keeps at most one per name, so a new text replaces the earlier
    // one.
    std::erase_if(failing_, [&](const auto& entry) { return entry.first == name; });
    if (!text.empty()) failing_.emplace_back(std::move(name), std::move(text));
}

void FakeBackend::set_frontmost(std::optional<AppIdentity> app) {
    std::lock_guard lock(mutex_);
    frontmost_ = std::move(app);
}

void FakeBackend::set_window_app(std::optional<AppIdentity> app) {
    std::lock_guard lock(mutex_);
    window_app_ = std::move(app);
}

void FakeBackend::set_app_lookup(std::function<std::optional<AppIdentity>(Point)> lookup) {
    std::lock_guard lock(mutex_);
    lookup_ = std::move(lookup);
}

void FakeBackend::set_on_execute(std::function<void(const Action&)> hook) {
    std::lock_guard lock(mutex_);
    on_execute_ = std::move(hook);
}

std::vector<std::string> FakeBackend::calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
}

std::vector<Action> FakeBackend::actions() const {
    std::lock_guard lock(mutex_);
    return actions_;
}

std::size_t FakeBackend::capture_count() const {
    std::lock_guard lock(mutex_);
    return capture_count_;
}

void FakeBackend::clear_calls() {
    std::lock_guard lock(mutex_);
    // Only the two logs are emptied; capture_count_, the pointer and the scripts carry on.
    calls_.clear();
    actions_.clear();
}

}  // namespace agent_backend_desktop
