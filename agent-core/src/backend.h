#pragma once
// How a run acts on the computer: performs actions, captures the screen as the model sees it,
// tells the model's screen size and names the app under a point. A run holds one backend and
// uses it from the thread that drives the run, one operation at a time.

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "agent-core/src/cancel.h"
#include "agent-core/src/error.h"
#include "agent-core/src/types.h"

namespace agent_core {

// The model's screen size: the pixel grid of the screenshots it is shown.
struct ModelSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;

    bool operator==(const ModelSize&) const = default;
};

class ComputerBackend {
public:
    virtual ~ComputerBackend() = default;

    // A capture of the screen at the model size. Failures are AgentError::BackendError and
    // end the run.
    virtual Result<Screenshot> capture() = 0;
    // Performs the action and blocks until it is done (a wait or a held key lasts as long as
    // it asks). A text is the whole answer to the model ("cursor at [x, y]" for the cursor
    // position); none means the run follows with a fresh screenshot. Typing stops soon after
    // `cancel` is set and then fails with AgentError::Cancelled.
    virtual Result<std::optional<std::string>> execute(const Action& action, const CancelToken& cancel) = 0;
    // The model's screen size; every point and screenshot uses it.
    virtual ModelSize model_size() const = 0;
    // The app whose window lies under `point`, or with no point the frontmost app (the one that
    // receives typed keys); none when it cannot be told.
    virtual std::optional<AppIdentity> app_at(std::optional<Point> point) const = 0;
};

namespace backend {

// The point `app_at` is asked about for an action, in the run's order: the coordinate of a
// move, click or scroll, the end of a drag; none for keys and typing (the frontmost app).
// Screenshots, waits and the cursor position target no app: `targets_app` is false for them.
bool targets_app(const Action& action);
std::optional<Point> app_point(const Action& action);

// The computer tool's definition for a screen of `width` x `height` model pixels:
// {"display_height_px", "display_number": 1, "display_width_px", "name": "computer",
// "type": "computer_20251124"}, with "enable_zoom": true only when `zoom` is set.
nlohmann::json computer_tool_schema(std::uint32_t width, std::uint32_t height, bool zoom);

}  // namespace backend

}  // namespace agent_core
