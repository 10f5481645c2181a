/*
 * Turns model-space actions into input events on the primary monitor, and pictures of that monitor
 * into JPEG screenshots of the model's size. create grabs one picture and fixes target_ from it;
 * later captures are resized to that size, and points are scaled between it and the size the
 * display reports at that moment. execute opens a connection, lets perform choose the steps for
 * the action, and pauses afterwards if perform asked for it. Refused input and exceptions from
 * grabbing or encoding come back as backend errors, while app_at turns its failures into no
 * answer.
 */
#include "agent-backend-desktop/src/desktop_backend.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <limits>
#include <span>
#include <thread>
#include <utility>

#include "platform/base64.h"
#include "platform/linux/still_image.h"
#include "platform/linux/x11_app_windows.h"
#include "platform/linux/x11_input_injector.h"
#include "platform/linux/x11_still_capturer.h"
#include "platform/typed_text.h"
#include "platform/unicode.h"

namespace agent_backend_desktop {

using agent_core::Action;
using agent_core::AgentError;
using agent_core::ModelSize;
using agent_core::Point;
using agent_core::Result;
using agent_core::types::round_to_i32;
using platform::DisplayInfo;
using platform::InputInjector;
using platform::KeySymbol;

namespace {

constexpr double kMaxWidth = 1024, kMaxHeight = 768;
constexpr int kJpegQuality = 50;
// Both are in seconds and go to safe_secs together with the duration the model asked for.
constexpr double kHoldCap = 5.0, kWaitCap = 3.0;
// X posts a wheel turn click by click: an absurd amount would keep the run busy for minutes.
constexpr std::int64_t kMaxWheelClicks = 1000;

// The facilities' own failures as backend errors.
AgentError be(std::string text) {
    return AgentError(AgentError::BackendError, std::move(text));
}
AgentError be(const std::exception& error) {
    return be(std::string(error.what()));
}

// Model space to screen pixels and back; a zero-sized side maps everything to its origin.
Point to_screen(Point p, ModelSize target, const DisplayInfo& d) {
    // Computed in double so the product cannot overflow 32 bits. With a 1024 wide target on a 2048
    // pixel display, x = 100 becomes 200. The result counts from the monitor's corner, not the
    // desktop's.
    const double x = static_cast<double>(p.x) * d.width / std::max<std::uint32_t>(target.width, 1);
    const double y = static_cast<double>(p.y) * d.height / std::max<std::uint32_t>(target.height, 1);
    return {round_to_i32(x), round_to_i32(y)};
}

// The inverse of to_screen, with sx and sy counted from the monitor's corner: 200 on a 2048 pixel
// display gives 100 for a 1024 wide target. Callers subtract the monitor's origin first.
Point to_model(double sx, double sy, ModelSize target, const DisplayInfo& d) {
    const double x = d.width > 0 ? sx * target.width / d.width : 0.0;
    const double y = d.height > 0 ? sy * target.height / d.height : 0.0;
    return {round_to_i32(x), round_to_i32(y)};
}

// A screen point as the desktop's coordinates: the monitor's origin added.
platform::PointerPosition on_desktop(Point p, const DisplayInfo& d) {
    // On a monitor whose origin is x = 1920, screen point 100 becomes desktop position 2020.
    return {static_cast<double>(p.x) + d.x, static_cast<double>(p.y) + d.y};
}

// Takes monitor pixels, as to_screen gives them, and adds the origin itself; passing a desktop
// position would add the origin twice.
Result<void> move_to(InputInjector& connection, Point screen, const DisplayInfo& display) {
    if (!connection.movePointer(on_desktop(screen, display), {}))
        return be("the X display refused to move the pointer");
    return {};
}

// The model names what a key types: "r" types r and "shift+r" R whatever the keyboard has locked.
Result<void> press_key(InputInjector& connection, KeySymbol symbol, bool down) {
    if (!connection.pressKeyAsNamed(symbol, down, {})) return be("the X display refused to press a key");
    return {};
}

Result<void> click_key(InputInjector& connection, KeySymbol symbol) {
    // A refused press returns at once, so no release is sent for a key that never went down.
    if (auto pressed = press_key(connection, symbol, true); !pressed) return pressed;
    return press_key(connection, symbol, false);
}

// A key's text as an error names it: quoted, at most 40 characters of it, as UTF-8.
std::string quoted_key(std::string_view text) {
    return "\"" + platform::fromUtf8Lossy(platform::codePointPrefix(text, 40)) + "\"";
}

// A key the display could not press, named.
AgentError not_pressed(std::string_view text) {
    return be("the X display could not press " + quoted_key(text));
}

Result<void> scroll(InputInjector& connection, const std::string& direction, std::int32_t amount) {
    // Positive amounts scroll up for "up", down for "down", left for "left" and right for
    // anything else; a negative amount the other way.
    using platform::WheelDirection;
    WheelDirection forward = WheelDirection::right, backward = WheelDirection::left;
    if (direction == "up") {
        forward = WheelDirection::up;
        backward = WheelDirection::down;
    } else if (direction == "down") {
        forward = WheelDirection::down;
        backward = WheelDirection::up;
    } else if (direction == "left") {
        forward = WheelDirection::left;
        backward = WheelDirection::right;
    }
    // The 64-bit absolute value matters for the lowest 32-bit amount, whose magnitude of
    // 2147483648 does not fit in 32 bits. After the cap the count fits the int passed below.
    const std::int64_t clicks = std::min<std::int64_t>(std::llabs(amount), kMaxWheelClicks);
    // An amount of 0 counts as success and posts nothing.
    if (clicks == 0) return {};
    // The sign picks the direction and clicks carries the magnitude: "up" with -3 turns the wheel
    // 3 clicks down.
    if (!connection.turnWheel(amount > 0 ? forward : backward, static_cast<int>(clicks), {}))
        return be("the X display refused to turn the wheel");
    return {};
}

}  // namespace

KeyCombo parse_combo(std::string_view text) {
    return platform::parseKeyCombo(text);
}

ModelSize target_size(std::uint32_t width, std::uint32_t height) {
    // Answered before the divisions below, which a zero side would break: 0 x 500 gives 1 x 500.
    if (width == 0 || height == 0)
        return {std::max<std::uint32_t>(width, 1), std::max<std::uint32_t>(height, 1)};
    // The tighter side decides, which keeps the proportions: 1920 x 1080 gives min(0.533, 0.711,
    // 1), so 1024 x 576. The 1.0 leaves a picture of 800 x 600 as it is.
    const double scale = std::min({kMaxWidth / width, kMaxHeight / height, 1.0});
    auto side = [](double value) {
        // A very flat picture can shrink to nothing: 5000 x 1 scales by 0.2048, the height rounds
        // to 0 and is raised to 1.
        const std::int32_t rounded = round_to_i32(value);
        return static_cast<std::uint32_t>(std::max<std::int32_t>(rounded, 1));
    };
    return {side(width * scale), side(height * scale)};
}

Result<DisplayInfo> primary(const std::vector<DisplayInfo>& displays) {
    if (displays.empty()) return be("no monitor found");
    // If several monitors are flagged primary, the first in the list wins.
    for (const auto& d : displays)
        if (d.primary) return d;
    return displays.front();
}

Result<DisplayInfo> primary(platform::StillCapturer& screen) {
    // The capturer reports failure by throwing; turning that into a Result here lets create,
    // capture and app_at handle it like a missing monitor.
    try {
        return primary(screen.displays());
    } catch (const std::exception& error) {
        return be(error);
    }
}

Result<void> press_mods(InputInjector& connection, const std::vector<Modifier>& modifiers) {
    for (Modifier m : modifiers)
        if (auto pressed = press_key(connection, platform::keySymbol(m), true); !pressed) return pressed;
    return {};
}

void release_mods(InputInjector& connection, const std::vector<Modifier>& modifiers) {
    // Goes on past a refused release, so one stuck modifier does not keep the others down.
    for (auto it = modifiers.rbegin(); it != modifiers.rend(); ++it)
        (void)press_key(connection, platform::keySymbol(*it), false);
}

DesktopParts x11_parts(const std::string& display) {
    DesktopParts parts;
    parts.screen = std::make_shared<platform::X11StillCapturer>(display);
    parts.windows = std::make_shared<platform::X11AppWindows>(display);
    // Captures the display name by value, since execute calls this long after x11_parts has
    // returned.
    parts.open_input = [display]() -> std::unique_ptr<InputInjector> {
        auto injector = std::make_unique<platform::X11InputInjector>(display);
        // An injector that is not ready becomes a null connection, which execute reports as
        // kNoInputPermission.
        if (!injector->ready()) return nullptr;
        return injector;
    };
    // Waits on the token instead of sleeping outright, so that stopping the run also ends the
    // pause.
    parts.sleep = [](std::chrono::nanoseconds duration, const agent_core::CancelToken& cancel) {
        cancel.wait_for(duration);
    };
    return parts;
}

DesktopBackend::DesktopBackend(DesktopParts parts, ModelSize target)
    : parts_(std::move(parts)), target_(target) {}

Result<std::shared_ptr<DesktopBackend>> DesktopBackend::create() {
    return create(x11_parts());
}

Result<std::shared_ptr<DesktopBackend>> DesktopBackend::create(DesktopParts parts) {
    auto display = primary(*parts.screen);
    if (!display) return display.error();
    platform::StillImage image;
    try {
        // Only the picture's size is used here; the pixels are dropped.
        image = parts.screen->grab(*display);
    } catch (const std::exception& error) {
        return be(error);
    }
    // The image's sides are signed: a negative one converted directly would become a huge unsigned
    // number, so it is raised to 0 first, and target_size then makes it 1.
    const ModelSize target = target_size(static_cast<std::uint32_t>(std::max(image.width, 0)),
                                         static_cast<std::uint32_t>(std::max(image.height, 0)));
    // Uses new because make_shared cannot reach the private constructor. The parts are moved only
    // now, after parts.screen has served for the lookup and the grab.
    return std::shared_ptr<DesktopBackend>(new DesktopBackend(std::move(parts), target));
}

Result<agent_core::Screenshot> DesktopBackend::capture() {
    // Looked up on every capture, so a change of primary monitor or resolution is followed. The
    // picture is still resized to target_, which keeps the model's coordinate space the same for
    // the whole life of the backend.
    auto display = primary(*parts_.screen);
    if (!display) return display.error();
    std::vector<std::uint8_t> jpeg;
    try {
        // Grabbing, resizing and encoding share one try block, so an exception from any of the
        // three becomes a backend error.
        const platform::StillImage image = parts_.screen->grab(*display);
        const platform::StillImage small =
            platform::resizeStill(image, static_cast<int>(target_.width), static_cast<int>(target_.height));
        jpeg = platform::encodeJpeg(small, kJpegQuality);
    } catch (const std::exception& error) {
        return be(error);
    }
    return agent_core::Screenshot{"image/jpeg", platform::base64Encode(jpeg), target_.width, target_.height};
}

Result<std::optional<std::string>> DesktopBackend::execute(const Action& action,
                                                           const agent_core::CancelToken& cancel) {
    // The connection is opened first and dropped last, after the pause: dropping it releases
    // whatever it still holds. Before that, the keys it bound to characters the layout lacks are
    // given back once the window has read them, so that the keyboard is as it was after each
    // action, whatever comes of the run.
    std::unique_ptr<InputInjector> connection = parts_.open_input ? parts_.open_input() : nullptr;
    // Null either because no opener was supplied or because the opener could not post input; both
    // give the same text.
    if (!connection) return be(std::string(kNoInputPermission));
    // The monitors are asked of the input connection itself, so points are placed by the layout
    // the injector reports.
    auto display = primary(connection->displays());
    if (!display) return display.error();
    // Starts false and is raised by perform only for a successful action that should be followed
    // by the pause.
    bool settle = false;
    auto result = perform(action, *connection, *display, cancel, settle);
    // Comes before the spare keys are given back, so the window has time to read them. A cancel
    // during this pause only shortens it: the action has been carried out and its result stands.
    if (result && settle) parts_.sleep(kSettlePause, cancel);
    // Reached after a failed action as well, since perform reports failure by returning rather
    // than leaving this function.
    connection->giveBackSpareKeys();
    return result;
}

Result<void> DesktopBackend::click(ModelSize target, InputInjector& connection, Point point,
                                   const DisplayInfo& display, platform::PointerButton button, int count,
                                   const std::optional<std::string>& text) {
    const Point screen = to_screen(point, target, display);
    const std::vector<Modifier> modifiers = text ? parse_combo(*text).modifiers : std::vector<Modifier>{};
    // The pointer moves before any modifier goes down, so a refused move leaves nothing held.
    if (auto moved = move_to(connection, screen, display); !moved) return moved;
    // If a later modifier is refused, the earlier ones stay down until execute drops the
    // connection.
    if (auto pressed = press_mods(connection, modifiers); !pressed) return pressed;
    // X has no click count: clients count presses that follow each other quickly, so the clicks
    // go out back to back.
    const auto at = on_desktop(screen, display);
    // Each round is a full press and release: a count of 2 sends down, up, down, up, all at the
    // same position.
    for (int i = 0; i < count; ++i) {
        // The || stops at the first refusal, so a refused press is not followed by a release.
        // Either refusal ends the remaining rounds and lets the modifiers go before the error is
        // returned.
        if (!connection.pressButton(button, true, at, {}) || !connection.pressButton(button, false, at, {})) {
            release_mods(connection, modifiers);
            return be("the X display refused to press a mouse button");
        }
    }
    release_mods(connection, modifiers);
    return {};
}

// Tests the action against one type after another and returns from the first branch that matches.
// An empty answer means success with nothing to say, on which the agent's run takes a fresh
// screenshot; a text answer is passed on as it is. settle is an output that keeps the caller's
// value unless a branch succeeds and sets it.
Result<std::optional<std::string>> DesktopBackend::perform(const Action& action, InputInjector& connection,
                                                           const DisplayInfo& display,
                                                           const agent_core::CancelToken& cancel,
                                                           bool& settle) {
    using platform::PointerButton;
    const std::optional<std::string> none;
    // Fits a step without an answer to this method's return type, and sets settle only after
    // success, so a failed step asks for no pause.
    auto done = [&](Result<void> result, bool pause) -> Result<std::optional<std::string>> {
        if (!result) return result.error();
        settle = pause;
        return none;
    };
    auto clicked = [&](const Action::Click& c, PointerButton button, int count, bool pause) {
        return done(click(target_, connection, c.coordinate, display, button, count, c.text), pause);
    };

    // No input is needed: the empty answer alone makes the agent's run capture the screen.
    if (action.is<Action::Screenshot>()) return none;
    if (auto* wait = action.get_if<Action::Wait>()) {
        parts_.sleep(agent_core::types::safe_secs(wait->duration, kWaitCap), cancel);
        // The sleep does not tell why it ended, so the token is asked whether the wait was cut
        // short.
        if (cancel.cancelled()) return AgentError(AgentError::Cancelled);
        return none;
    }
    if (action.is<Action::CursorPosition>()) {
        auto at = connection.pointerPosition();
        if (!at) return be("the X display did not tell where the pointer is");
        // Fractions are cut off and the monitor's origin removed before scaling. With the origin
        // at 1920, a pointer at 2020.7 is monitor pixel 100, which is model x = 50 when the
        // display is 2048 wide and the target 1024.
        const Point model =
            to_model(std::trunc(at->x) - display.x, std::trunc(at->y) - display.y, target_, display);
        return std::optional<std::string>("cursor at " + agent_core::types::point_text(model));
    }
    if (auto* move = action.get_if<Action::MouseMove>())
        return done(move_to(connection, to_screen(move->coordinate, target_, display), display), false);
    // The last argument asks for the settle pause: left clicks, single to triple, get it, right
    // and middle clicks do not.
    if (auto* c = action.get_if<Action::LeftClick>()) return clicked(*c, PointerButton::left, 1, true);
    if (auto* c = action.get_if<Action::RightClick>()) return clicked(*c, PointerButton::right, 1, false);
    if (auto* c = action.get_if<Action::MiddleClick>()) return clicked(*c, PointerButton::middle, 1, false);
    if (auto* c = action.get_if<Action::DoubleClick>()) return clicked(*c, PointerButton::left, 2, true);
    if (auto* c = action.get_if<Action::TripleClick>()) return clicked(*c, PointerButton::left, 3, true);
    if (auto* drag = action.get_if<Action::LeftClickDrag>()) {
        const Point from = to_screen(drag->start_coordinate, target_, display);
        const Point to = to_screen(drag->coordinate, target_, display);
        if (auto moved = move_to(connection, from, display); !moved) return moved.error();
        if (!connection.pressButton(PointerButton::left, true, on_desktop(from, display), {}))
            return be("the X display refused to press a mouse button");
        // The button is down by now, so an error from here on leaves it held until execute drops
        // the connection.
        if (auto moved = move_to(connection, to, display); !moved) return moved.error();
        if (!connection.pressButton(PointerButton::left, false, on_desktop(to, display), {}))
            return be("the X display refused to release a mouse button");
        settle = true;
        return none;
    }
    if (auto* s = action.get_if<Action::Scroll>()) {
        // The pointer goes first because X delivers wheel clicks to the window under it.
        if (auto moved = move_to(connection, to_screen(s->coordinate, target_, display), display); !moved)
            return moved.error();
        return done(scroll(connection, s->scroll_direction, s->scroll_amount), false);
    }
    if (auto* key = action.get_if<Action::Key>()) {
        // Every key is found before any goes down, so a key that cannot be pressed fails the
        // action with nothing pressed.
        const auto reading = platform::readKeyPress(key->text);
        if (const auto* refused = std::get_if<platform::KeyRefused>(&reading)) return be(refused->why);
        const platform::KeyPress& press = std::get<platform::KeyPress>(reading);
        if (auto pressed = press_mods(connection, press.modifiers); !pressed) return pressed.error();
        // A text of modifiers alone has no main key: the modifiers are then simply pressed and
        // released.
        if (press.key) {
            if (auto clicked_key = click_key(connection, *press.key); !clicked_key) {
                // The modifiers come up on this path too, before the error naming the whole key
                // text is returned.
                release_mods(connection, press.modifiers);
                return not_pressed(key->text);
            }
        }
        release_mods(connection, press.modifiers);
        settle = true;
        return none;
    }
    if (auto* hold = action.get_if<Action::HoldKey>()) {
        // Only the main key is held: modifiers named with it are neither pressed nor released.
        // A text of modifiers alone holds the first of them.
        const auto reading = platform::readKeyPress(hold->text);
        if (const auto* refused = std::get_if<platform::KeyRefused>(&reading)) return be(refused->why);
        const platform::KeyPress& press = std::get<platform::KeyPress>(reading);
        // front() needs a non-empty list, so this line counts on readKeyPress giving at least one
        // modifier whenever it gives no key.
        const KeySymbol symbol = press.key ? *press.key : platform::keySymbol(press.modifiers.front());
        if (auto pressed = press_key(connection, symbol, true); !pressed) return not_pressed(hold->text);
        parts_.sleep(agent_core::types::safe_secs(hold->duration, kHoldCap), cancel);
        // The key goes up before the token is looked at, so a cancelled hold does not leave it
        // down. Cancellation is then reported ahead of a refused release.
        auto released = press_key(connection, symbol, false);
        if (cancel.cancelled()) return AgentError(AgentError::Cancelled);
        return done(std::move(released), false);
    }
    if (auto* type = action.get_if<Action::Type>()) {
        // Exactly the text the agent's policy judged: what the keys will type.
        const bool typed = connection.typeText(platform::typedText(type->text), cancel);
        // Asked before typed is judged, so that typing cut short by a stop reads as cancelled and
        // not as a refusal by the display.
        if (cancel.cancelled()) return AgentError(AgentError::Cancelled);
        if (!typed) return be("the X display refused to type the text");
        settle = true;
        return none;
    }
    // An action type with no branch above ends here as a success that posted no input.
    return none;
}

std::optional<agent_core::AppIdentity> DesktopBackend::app_at(std::optional<Point> point) const {
    auto identity =
        [](const std::optional<platform::AppInfo>& app) -> std::optional<agent_core::AppIdentity> {
        if (!app) return std::nullopt;
        return agent_core::AppIdentity{app->id, app->name, app->window, app->mark, app->newlyMarked};
    };
    try {
        if (!point) return identity(parts_.windows->frontmost());
        auto display = primary(*parts_.screen);
        if (!display) return std::nullopt;
        // Scales like to_screen but keeps the fraction: x = 101 on a 1920 pixel display with a
        // 1024 wide target stays 189.375, where to_screen gives 189.
        const double x =
            static_cast<double>(point->x) * display->width / std::max<std::uint32_t>(target_.width, 1);
        const double y =
            static_cast<double>(point->y) * display->height / std::max<std::uint32_t>(target_.height, 1);
        return identity(parts_.windows->appAt(x + display->x, y + display->y));
    } catch (const std::exception&) {
        // A failed lookup looks to the caller the same as a point with no app under it.
        return std::nullopt;
    }
}

}  // namespace agent_backend_desktop
