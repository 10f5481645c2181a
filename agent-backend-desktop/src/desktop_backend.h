#pragma once
// The agent's eyes and hands on this computer: screenshots of the primary monitor made small for
// the model, the model's pointer and keyboard actions posted as synthetic input, and the app
// under a point. The model works in its own coordinate space, the captured picture scaled to fit
// 1024 x 768 (never enlarged); every point is converted to screen pixels just before it is
// posted. Each action opens its own input connection and drops it when done, which releases
// whatever it still holds. The backend keeps nothing between calls: any thread may use it, and
// its pauses sleep the calling thread (the one driving the run) until they end or the run is
// stopped; a wait or a held key cut short fails with AgentError::Cancelled (the key released).

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "agent-core/src/backend.h"
#include "platform/app_windows.h"
#include "platform/input_injection.h"
#include "platform/key_combo.h"
#include "platform/screen_still.h"

namespace agent_backend_desktop {

// The text of every action when synthetic input cannot be posted (no display, no XTest).
inline constexpr std::string_view kNoInputPermission =
    "the application does not have the permission to simulate input";
// How long the screen is given to settle after a click, a drag, a key or typing.
inline constexpr std::chrono::milliseconds kSettlePause{220};

// The key combinations of key and hold_key actions, read as the agent's policy reads them.
using Modifier = platform::ComboModifier;
using NamedKey = platform::ComboKey;
using KeyCombo = platform::KeyCombo;

// platform::parseKeyCombo: splits the text at every "+", trims and lower-cases each piece and
// reads the pieces in order: a modifier name adds that modifier, a key name, a single character
// or an ASCII character's name sets the main key, any other word names the main key as written.
KeyCombo parse_combo(std::string_view text);

// A key or hold_key action presses what platform::readKeyPress reads from its text, the
// reading the agent's policy judges, or fails with the reading's text and nothing pressed; a
// key the display cannot press (no key of the keyboard, spare keys included, types it) fails
// naming it, with its modifiers released.

// The model's screen for a captured picture of width x height: scaled to fit 1024 x 768,
// never enlarged, each side at least 1.
agent_core::ModelSize target_size(std::uint32_t width, std::uint32_t height);

// The monitor to capture: the primary one, else the first; "no monitor found" when none.
agent_core::Result<platform::DisplayInfo> primary(const std::vector<platform::DisplayInfo>& displays);
agent_core::Result<platform::DisplayInfo> primary(platform::StillCapturer& screen);

// Presses the modifiers in order; the first failure is returned and nothing is released.
agent_core::Result<void> press_mods(platform::InputInjector& connection,
                                    const std::vector<Modifier>& modifiers);
// Releases the modifiers in reverse order, ignoring failures.
void release_mods(platform::InputInjector& connection, const std::vector<Modifier>& modifiers);

// What the backend works with; each part can be replaced in tests.
struct DesktopParts {
    std::shared_ptr<platform::StillCapturer> screen;
    std::shared_ptr<platform::AppWindows> windows;
    // Opens one action's input connection; none when input cannot be posted.
    std::function<std::unique_ptr<platform::InputInjector>()> open_input;
    // Pauses the calling thread for the duration, or until the cancel is set.
    std::function<void(std::chrono::nanoseconds, const agent_core::CancelToken&)> sleep;
};

// The parts on an X display ("" for $DISPLAY), sleeping the calling thread.
DesktopParts x11_parts(const std::string& display = {});

class DesktopBackend : public agent_core::ComputerBackend {
public:
    // Captures the primary monitor once to learn the model's screen size.
    static agent_core::Result<std::shared_ptr<DesktopBackend>> create();
    static agent_core::Result<std::shared_ptr<DesktopBackend>> create(DesktopParts parts);

    agent_core::Result<agent_core::Screenshot> capture() override;
    agent_core::Result<std::optional<std::string>> execute(const agent_core::Action& action,
                                                           const agent_core::CancelToken& cancel) override;
    agent_core::ModelSize model_size() const override { return target_; }
    std::optional<agent_core::AppIdentity> app_at(std::optional<agent_core::Point> point) const override;

    // One click action on `connection`: the pointer to the model point (x, y), the modifiers of
    // `text` held (its main key ignored), `count` presses and releases of `button`, the
    // modifiers released in reverse order.
    static agent_core::Result<void> click(agent_core::ModelSize target, platform::InputInjector& connection,
                                          agent_core::Point point, const platform::DisplayInfo& display,
                                          platform::PointerButton button, int count,
                                          const std::optional<std::string>& text);

private:
    DesktopBackend(DesktopParts parts, agent_core::ModelSize target);

    agent_core::Result<std::optional<std::string>> perform(const agent_core::Action& action,
                                                           platform::InputInjector& connection,
                                                           const platform::DisplayInfo& display,
                                                           const agent_core::CancelToken& cancel,
                                                           bool& settle);

    DesktopParts parts_;
    agent_core::ModelSize target_;
};

}  // namespace agent_backend_desktop
