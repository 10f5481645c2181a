#pragma once
// Test double for ComputerBackend: screenshots and action answers come from a script, every
// call is recorded in order, and nothing touches a display or sleeps. Thread-safe: a test may
// script and read it while a run drives it from another thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent-core/src/backend.h"

namespace agent_backend_desktop {

class FakeBackend : public agent_core::ComputerBackend {
public:
    explicit FakeBackend(agent_core::ModelSize size = {1024, 640});

    // ComputerBackend.
    agent_core::Result<agent_core::Screenshot> capture() override;
    agent_core::Result<std::optional<std::string>> execute(const agent_core::Action& action,
                                                           const agent_core::CancelToken& cancel) override;
    agent_core::ModelSize model_size() const override;
    std::optional<agent_core::AppIdentity> app_at(std::optional<agent_core::Point> point) const override;

    // What the next captures give, in order. Once the script is used up, a capture gives the
    // default screenshot: "image/jpeg" at the model size, its data the base64 of "screen {n}",
    // n counting captures from 1 (see `screenshot_data`).
    void script_capture(agent_core::Result<agent_core::Screenshot> next);
    // A screenshot of the model size whose data is the base64 of `content`.
    agent_core::Screenshot screenshot(std::string_view content) const;
    // The data of the default screenshot of the n-th capture.
    static std::string screenshot_data(std::size_t n);

    // What the next executes answer, in order, whatever the action. Once the script is used up,
    // "cursor_position" answers "cursor at [x, y]" with the point the last pointer action went
    // to ([0, 0] before any), and every other action answers none.
    void script_execute(agent_core::Result<std::optional<std::string>> next);
    // Makes every execute of the named action ("left_click") fail with `text` as a backend
    // error, scripted answers notwithstanding; an empty text stops that.
    void fail_action(std::string name, std::string text);

    // The app `app_at` answers: without a point `frontmost`, with one the lookup's answer
    // (by default the app set with `set_window_app`, or none).
    void set_frontmost(std::optional<agent_core::AppIdentity> app);
    void set_window_app(std::optional<agent_core::AppIdentity> app);
    void set_app_lookup(std::function<std::optional<agent_core::AppIdentity>(agent_core::Point)> lookup);

    // Called with each action at the start of execute, outside the fake's lock: a test can
    // block there to hold an action in progress, or change the script.
    void set_on_execute(std::function<void(const agent_core::Action&)> hook);

    // Every call in order: "model_size", "capture", "app_at" (no point), "app_at [x, y]",
    // "execute {action name}".
    std::vector<std::string> calls() const;
    // The actions executed, in order (failed ones included).
    std::vector<agent_core::Action> actions() const;
    std::size_t capture_count() const;
    void clear_calls();

private:
    const agent_core::ModelSize size_;
    mutable std::mutex mutex_;
    std::deque<agent_core::Result<agent_core::Screenshot>> captures_;
    std::deque<agent_core::Result<std::optional<std::string>>> answers_;
    std::vector<std::pair<std::string, std::string>> failing_;
    std::optional<agent_core::AppIdentity> frontmost_;
    std::optional<agent_core::AppIdentity> window_app_;
    std::function<std::optional<agent_core::AppIdentity>(agent_core::Point)> lookup_;
    std::function<void(const agent_core::Action&)> on_execute_;
    mutable std::vector<std::string> calls_;
    std::vector<agent_core::Action> actions_;
    std::size_t capture_count_ = 0;
    agent_core::Point pointer_{};
};

}  // namespace agent_backend_desktop
