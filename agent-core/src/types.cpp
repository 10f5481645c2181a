/*
 * Reads a computer action from JSON, prints one back as text, and rounds doubles to 32-bit
 * integers. read_action finds the action's name, read_tag turns it into an index, and read_members
 * uses that index to choose the variant and read its fields. The order of kActionNames, the cases
 * in read_members and the alternatives of Action's variant have to agree, because the index is
 * used for all three. read_action fills a local value and assigns the caller's only on success, so
 * a failed read leaves that one unchanged.
 */
#include "agent-core/src/types.h"

#include <cmath>
#include <limits>
#include <utility>

#include "platform/unicode.h"

namespace agent_core::types {

namespace json = platform::json;

namespace {

constexpr std::string_view kPointExpected = "an array of length 2";

// Accepts exactly two integers. Elements are read before the surplus is checked, so [1, "a", 3]
// fails on its second element and not on its length, while [5] reports length 1 and [1, 2, 3]
// length 3. `out` is assigned only once both numbers are read.
json::Status read_point(const json::Cursor& value, Point& out) {
    if (value.kind() != json::Kind::Array) return value.invalidType(kPointExpected);
    const auto& items = value.value().items;
    std::int32_t xy[2] = {0, 0};
    for (std::size_t i = 0; i < 2; ++i) {
        if (i >= items.size()) return value.invalidLength(i, kPointExpected);
        if (json::Status s = value.at(items[i]).read(xy[i]); !s) return s;
    }
    if (items.size() > 2) return value.invalidLength(items.size(), "2 elements in sequence");
    out = Point{xy[0], xy[1]};
    return {};
}

json::Status read_point_into(Point& target, const json::Cursor& c) {
    return read_point(c, target);
}

// The members of variant `index` from `fields` (the object, or the array of the members alone).
json::Status read_members(std::size_t index, const json::Cursor& fields, Action& out) {
    // Makes a member reader that writes into `target`. It holds a reference, so the variant it
    // points into has to stay alive until the Record's read() has returned.
    auto point = [](Point& target) {
        return [&target](const json::Cursor& c) { return read_point_into(target, c); };
    };
    // Shared by the five click kinds, which have the same members: a required coordinate and a
    // text that may be left out. The fresh variant is taken by value, filled here, and moved into
    // `out` only if the whole read succeeded.
    auto click = [&](auto variant, const char* expecting) -> json::Status {
        json::Status s = json::Record(expecting)
                             .required("coordinate", point(variant.coordinate))
                             .defaulted("text", variant.text)
                             .read(fields);
        if (s) out.value = std::move(variant);
        return s;
    };
    // The case numbers are positions in kActionNames, as read_tag gives them. Inserting a name in
    // the middle shifts the later ones, so the cases after it have to be renumbered as well.
    switch (index) {
        case 0: {
            json::Status s = json::Record("unit variant Action::Screenshot").read(fields);
            if (s) out.value = Action::Screenshot{};
            return s;
        }
        case 1: {
            Action::Wait wait;
            json::Status s =
                json::Record("struct variant Action::Wait").required("duration", wait.duration).read(fields);
            if (s) out.value = wait;
            return s;
        }
        case 2: {
            json::Status s = json::Record("unit variant Action::CursorPosition").read(fields);
            if (s) out.value = Action::CursorPosition{};
            return s;
        }
        case 3: {
            Action::MouseMove move;
            json::Status s = json::Record("struct variant Action::MouseMove")
                                 .required("coordinate", point(move.coordinate))
                                 .read(fields);
            if (s) out.value = move;
            return s;
        }
        case 4:
            return click(Action::LeftClick{}, "struct variant Action::LeftClick");
        case 5:
            return click(Action::RightClick{}, "struct variant Action::RightClick");
        case 6:
            return click(Action::MiddleClick{}, "struct variant Action::MiddleClick");
        case 7:
            return click(Action::DoubleClick{}, "struct variant Action::DoubleClick");
        case 8:
            return click(Action::TripleClick{}, "struct variant Action::TripleClick");
        case 9: {
            Action::LeftClickDrag drag;
            // Both points are required, so a drag can't start from wherever the pointer happens to
            // be.
            json::Status s = json::Record("struct variant Action::LeftClickDrag")
                                 .required("start_coordinate", point(drag.start_coordinate))
                                 .required("coordinate", point(drag.coordinate))
                                 .read(fields);
            if (s) out.value = drag;
            return s;
        }
        case 10: {
            Action::Scroll scroll;
            json::Status s = json::Record("struct variant Action::Scroll")
                                 .required("coordinate", point(scroll.coordinate))
                                 .required("scroll_direction", scroll.scroll_direction)
                                 .required("scroll_amount", scroll.scroll_amount)
                                 .defaulted("text", scroll.text)
                                 .read(fields);
            if (s) out.value = std::move(scroll);
            return s;
        }
        case 11: {
            Action::Key key;
            json::Status s =
                json::Record("struct variant Action::Key").required("text", key.text).read(fields);
            if (s) out.value = std::move(key);
            return s;
        }
        case 12: {
            Action::HoldKey hold;
            // Unlike Wait, where the duration is required, a held key may leave it out and then
            // gets a default.
            json::Status s = json::Record("struct variant Action::HoldKey")
                                 .required("text", hold.text)
                                 .defaulted("duration", hold.duration)
                                 .read(fields);
            if (s) out.value = std::move(hold);
            return s;
        }
        case 13: {
            Action::Type type;
            json::Status s =
                json::Record("struct variant Action::Type").required("text", type.text).read(fields);
            if (s) out.value = std::move(type);
            return s;
        }
    }
    // Reached only by an index past 13. `out` is then untouched and no error is reported, so a
    // name added to kActionNames needs its own case above.
    return {};
}

// Gives the position of the name within kActionNames, which read_members switches on.
json::Status read_tag(const json::Cursor& c, std::size_t& index) {
    return c.readVariant(std::span<const std::string_view>(kActionNames), "variant identifier", index);
}

// Keeps a missing text apart from an empty one: the first prints as None, the second as Some with
// empty quotes.
std::string optional_text(const std::optional<std::string>& text) {
    return text ? "Some(" + platform::debugQuoted(*text) + ")" : std::string("None");
}

}  // namespace

std::string_view action_name(const Action& action) {
    // Correct only while the variant's alternatives stand in the same order as kActionNames.
    return kActionNames[action.value.index()];
}

json::Status read_action(const json::Cursor& value, Action& out) {
    Action action;
    // The array form has the name first and the members after it in the order read_members lists
    // them, as in ["left_click", [420, 300]].
    if (value.kind() == json::Kind::Array) {
        const auto& items = value.value().items;
        if (items.empty()) return value.custom("missing field `action`");
        std::size_t index = 0;
        if (json::Status s = read_tag(value.at(items.front()), index); !s) return s;
        // A copy of the array without its first element, so the members start at position 0 for
        // read_members. It keeps the begin and end of the whole array, and it has to live until
        // the read is done because the cursor refers to it.
        json::Value rest;
        rest.kind = json::Kind::Array;
        rest.begin = value.value().begin;
        rest.end = value.value().end;
        rest.items.assign(items.begin() + 1, items.end());
        if (json::Status s = read_members(index, value.asContent().at(rest), action); !s)
            return value.place(s.error());
        out = std::move(action);
        return {};
    }
    if (value.kind() != json::Kind::Object) return value.invalidType("internally tagged enum Action");
    const json::Member* tag = nullptr;
    // Looks through all the members before reading any other, so "action" may stand anywhere in
    // the object. The scan goes on after the first match in order to catch a second one.
    for (const json::Member& member : value.members()) {
        if (member.name != "action") continue;
        if (tag != nullptr) return value.atMemberName(member, "duplicate field `action`");
        tag = &member;
    }
    if (tag == nullptr) return value.custom("missing field `action`");
    std::size_t index = 0;
    if (json::Status s = read_tag(value.at(tag->value), index); !s) return s;
    // The object is handed over whole, with its "action" member still in it, whereas the array
    // form drops the name first.
    if (json::Status s = read_members(index, value.asContent(), action); !s) return value.place(s.error());
    out = std::move(action);
    return {};
}

json::Status action_from_json(const nlohmann::json& input, Action& out) {
    return json::readValue(input, out, read_action);
}

std::string point_text(Point point) {
    return "[" + std::to_string(point.x) + ", " + std::to_string(point.y) + "]";
}

std::string debug_text(const Action& action) {
    // Takes the common Click part, so the five click kinds differ only in the name printed.
    auto click = [](std::string_view name, const Action::Click& c) {
        return std::string(name) + " { coordinate: " + point_text(c.coordinate) +
               ", text: " + optional_text(c.text) + " }";
    };
    // The branches are chosen at compile time by the variant's type. The last one takes whatever
    // is left, which is Type, so a new alternative needs a branch of its own before it.
    return std::visit(
        [&](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, Action::Screenshot>) {
                return "Screenshot";
            } else if constexpr (std::is_same_v<T, Action::Wait>) {
                return "Wait { duration: " + json::debugFloat(v.duration) + " }";
            } else if constexpr (std::is_same_v<T, Action::CursorPosition>) {
                return "CursorPosition";
            } else if constexpr (std::is_same_v<T, Action::MouseMove>) {
                return "MouseMove { coordinate: " + point_text(v.coordinate) + " }";
            } else if constexpr (std::is_same_v<T, Action::LeftClick>) {
                return click("LeftClick", v);
            } else if constexpr (std::is_same_v<T, Action::RightClick>) {
                return click("RightClick", v);
            } else if constexpr (std::is_same_v<T, Action::MiddleClick>) {
                return click("MiddleClick", v);
            } else if constexpr (std::is_same_v<T, Action::DoubleClick>) {
                return click("DoubleClick", v);
            } else if constexpr (std::is_same_v<T, Action::TripleClick>) {
                return click("TripleClick", v);
            } else if constexpr (std::is_same_v<T, Action::LeftClickDrag>) {
                return "LeftClickDrag { start_coordinate: " + point_text(v.start_coordinate) +
                       ", coordinate: " + point_text(v.coordinate) + " }";
            } else if constexpr (std::is_same_v<T, Action::Scroll>) {
                return "Scroll { coordinate: " + point_text(v.coordinate) +
                       ", scroll_direction: " + platform::debugQuoted(v.scroll_direction) +
                       ", scroll_amount: " + std::to_string(v.scroll_amount) +
                       ", text: " + optional_text(v.text) + " }";
            } else if constexpr (std::is_same_v<T, Action::Key>) {
                return "Key { text: " + platform::debugQuoted(v.text) + " }";
            } else if constexpr (std::is_same_v<T, Action::HoldKey>) {
                return "HoldKey { text: " + platform::debugQuoted(v.text) +
                       ", duration: " + json::debugFloat(v.duration) + " }";
            } else {
                return "Type { text: " + platform::debugQuoted(v.text) + " }";
            }
        },
        action.value);
}

// Rounds to the nearest integer and clamps to the 32-bit range: 2.5 gives 3, -2.5 gives -3, and
// 3000000000.0 gives 2147483647. Infinities end up at the limits too.
std::int32_t round_to_i32(double value) {
    // NaN has to be caught first: it compares false with both limits and would reach the cast,
    // which is undefined for it.
    if (std::isnan(value)) return 0;
    const double rounded = std::round(value);  // halves away from zero
    // Both limits are exact as doubles, and testing them before the cast matters because
    // converting a value out of range is undefined behaviour.
    if (rounded <= static_cast<double>(std::numeric_limits<std::int32_t>::min()))
        return std::numeric_limits<std::int32_t>::min();
    if (rounded >= static_cast<double>(std::numeric_limits<std::int32_t>::max()))
        return std::numeric_limits<std::int32_t>::max();
    return static_cast<std::int32_t>(rounded);
}

}  // namespace agent_core::types
