#pragma once
// What the agent does on the computer and what it sees of it: the computer actions the model
// asks for (read from the model's tool input, with the exact error texts the model receives,
// and shown to people in their readable form), the screenshot the model is shown and the app an
// action targets. Plain values that own their texts; any thread may make, move or read them.
// Every point is in the model's screen space (the pixel grid of the screenshots it is shown).

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include <nlohmann/json.hpp>

#include "platform/json_reader.h"

namespace agent_core {

// One capture of the screen, as the model is shown it.
struct Screenshot {
    std::string media_type;   // "image/jpeg" from the desktop backend
    std::string data;         // the encoded image, standard base64 with "=" padding
    std::uint32_t width = 0;  // in pixels, equal to the backend's model size
    std::uint32_t height = 0;

    bool operator==(const Screenshot&) const = default;
};

// The app an action targets, as the computer backend reports it.
struct AppIdentity {
    std::string bundle;  // the app's identifier as the system reports it
    std::string name;    // the name shown to people
    // The window the action goes to, which tells two windows of one app apart; 0 when unknown.
    // It is not part of which app this is: equality compares the identifier and the name.
    std::uint64_t window = 0;
    // The mark the desktop put on that window the first time it looked at it for an action,
    // which no other window on any display carries (window ids are reused): the window's life.
    // Empty where the desktop tells no windows apart (`window` 0) or could not mark this one.
    std::string mark{};
    // Whether this look put the mark there: the window is new to the agent.
    bool newly_marked = false;

    bool operator==(const AppIdentity& other) const { return bundle == other.bundle && name == other.name; }
};

// A point in the model's screen space.
struct Point {
    std::int32_t x = 0;
    std::int32_t y = 0;

    bool operator==(const Point&) const = default;
};

// One step of computer use that the model asks for.
struct Action {
    // A click at `coordinate`, with the keys of `text` (a combination as Key takes it) held.
    struct Click {
        Point coordinate;
        std::optional<std::string> text;
        bool operator==(const Click&) const = default;
    };

    struct Screenshot {
        bool operator==(const Screenshot&) const = default;
    };
    struct Wait {
        double duration = 0.0;  // seconds, as the model gave them (the backend bounds the wait)
        bool operator==(const Wait&) const = default;
    };
    struct CursorPosition {
        bool operator==(const CursorPosition&) const = default;
    };
    struct MouseMove {
        Point coordinate;
        bool operator==(const MouseMove&) const = default;
    };
    struct LeftClick : Click {};
    struct RightClick : Click {};
    struct MiddleClick : Click {};
    struct DoubleClick : Click {};
    struct TripleClick : Click {};
    struct LeftClickDrag {
        Point start_coordinate;
        Point coordinate;  // where the drag ends
        bool operator==(const LeftClickDrag&) const = default;
    };
    struct Scroll {
        Point coordinate;
        std::string scroll_direction;  // free text; the desktop backend knows up, down, left, right
        std::int32_t scroll_amount = 0;
        std::optional<std::string> text;
        bool operator==(const Scroll&) const = default;
    };
    struct Key {
        std::string text;  // a key name or several joined by "+"
        bool operator==(const Key&) const = default;
    };
    struct HoldKey {
        std::string text;
        double duration = 0.0;
        bool operator==(const HoldKey&) const = default;
    };
    struct Type {
        std::string text;  // typed unchanged
        bool operator==(const Type&) const = default;
    };

    // The fourteen variants in declared order.
    using Variant =
        std::variant<Screenshot, Wait, CursorPosition, MouseMove, LeftClick, RightClick, MiddleClick,
                     DoubleClick, TripleClick, LeftClickDrag, Scroll, Key, HoldKey, Type>;
    Variant value;

    template <class T>
    bool is() const {
        return std::holds_alternative<T>(value);
    }
    template <class T>
    const T* get_if() const {
        return std::get_if<T>(&value);
    }

    bool operator==(const Action&) const = default;
};

namespace types {

// The JSON names of the variants, in declared order.
inline constexpr std::array<std::string_view, 14> kActionNames = {
    "screenshot",  "wait",         "cursor_position", "mouse_move",   "left_click",
    "right_click", "middle_click", "double_click",    "triple_click", "left_click_drag",
    "scroll",      "key",          "hold_key",        "type"};

// The action's JSON name ("left_click").
std::string_view action_name(const Action& action);

// Reads the model's input of a "computer" tool use: an object whose "action" names the
// variant, with the variant's members beside it (other members ignored), or an array of the
// name and the members in declared order. The error text (Status::text()) is what the model
// is told after "could not parse action: ".
platform::json::Status read_action(const platform::json::Cursor& value, Action& out);
// The same from a parsed value (the usual way: a copy of the tool use's input).
platform::json::Status action_from_json(const nlohmann::json& input, Action& out);

// The readable form shown to people: LeftClick { coordinate: [10, 20], text: None }.
std::string debug_text(const Action& action);
// A point as "[x, y]".
std::string point_text(Point point);

// `value` rounded to the nearest integer (halves away from zero), saturated to the 32-bit
// range; NaN gives 0.
std::int32_t round_to_i32(double value);

}  // namespace types

}  // namespace agent_core
