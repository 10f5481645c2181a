#pragma once
// The phone's remote input (domain 1): pointer, scroll, keyboard and text, with the modifier set
// and the record of what is held down. Plain values; HeldInput is guarded by its owner's lock.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

namespace kit {

enum class MouseButton : std::uint8_t { left = 0, right = 1, middle = 2 };
inline constexpr std::array allMouseButtons = {MouseButton::left, MouseButton::right, MouseButton::middle};

// Modifier keys over one raw byte. Any byte is kept whole, bits that name no key included, so
// that a frame decodes and encodes back to the same byte.
struct ModifierFlags {
    std::uint8_t rawValue = 0;

    static const ModifierFlags shift;
    static const ModifierFlags control;
    static const ModifierFlags option;
    static const ModifierFlags command;
    static const ModifierFlags function;
    static const ModifierFlags capsLock;

    // Event flag masks of the phone's own event model that each key maps to; the input side
    // translates them to whatever its platform posts.
    static constexpr std::uint64_t quartzShift = 0x20000;
    static constexpr std::uint64_t quartzControl = 0x40000;
    static constexpr std::uint64_t quartzAlternate = 0x80000;
    static constexpr std::uint64_t quartzCommand = 0x100000;
    static constexpr std::uint64_t quartzSecondaryFunction = 0x800000;
    static constexpr std::uint64_t quartzAlphaShift = 0x10000;

    // The OR of the event flag of every key in the set; bits that name no key add nothing.
    constexpr std::uint64_t quartzEventFlags() const {
        std::uint64_t flags = 0;
        if (rawValue & 0x01) flags |= quartzShift;
        if (rawValue & 0x02) flags |= quartzControl;
        if (rawValue & 0x04) flags |= quartzAlternate;
        if (rawValue & 0x08) flags |= quartzCommand;
        if (rawValue & 0x10) flags |= quartzSecondaryFunction;
        if (rawValue & 0x20) flags |= quartzAlphaShift;
        return flags;
    }

    constexpr bool isEmpty() const { return rawValue == 0; }
    constexpr bool contains(ModifierFlags other) const {
        return (rawValue & other.rawValue) == other.rawValue;
    }
    constexpr void insert(ModifierFlags other) { rawValue |= other.rawValue; }
    constexpr void remove(ModifierFlags other) {
        rawValue = static_cast<std::uint8_t>(rawValue & ~other.rawValue);
    }

    friend constexpr ModifierFlags operator|(ModifierFlags a, ModifierFlags b) {
        return {static_cast<std::uint8_t>(a.rawValue | b.rawValue)};
    }
    friend constexpr ModifierFlags operator&(ModifierFlags a, ModifierFlags b) {
        return {static_cast<std::uint8_t>(a.rawValue & b.rawValue)};
    }
    friend constexpr ModifierFlags operator^(ModifierFlags a, ModifierFlags b) {
        return {static_cast<std::uint8_t>(a.rawValue ^ b.rawValue)};
    }
    friend constexpr bool operator==(ModifierFlags, ModifierFlags) = default;
};

inline constexpr ModifierFlags ModifierFlags::shift{0x01};
inline constexpr ModifierFlags ModifierFlags::control{0x02};
inline constexpr ModifierFlags ModifierFlags::option{0x04};
inline constexpr ModifierFlags ModifierFlags::command{0x08};
inline constexpr ModifierFlags ModifierFlags::function{0x10};
inline constexpr ModifierFlags ModifierFlags::capsLock{0x20};

enum class InputOpcode : std::uint8_t {
    mouseMove = 0,
    mouseDown = 1,
    mouseUp = 2,
    mouseClick = 3,
    scroll = 4,
    keyDown = 5,
    keyUp = 6,
    unicodeText = 7,
    setModifiers = 8,
    mouseMoveAbsolute = 9,
    keyDownHID = 10,
    keyUpHID = 11,
};

// The opcode for a byte, or none above 11.
std::optional<InputOpcode> inputOpcodeFrom(std::uint8_t byte);

// One input message. Each case is a small struct; `message` holds exactly one of them.
struct InputFrame {
    // Relative pointer motion.
    struct MouseMove {
        std::int16_t dx = 0;
        std::int16_t dy = 0;
        static constexpr InputOpcode opcode = InputOpcode::mouseMove;
        friend bool operator==(const MouseMove&, const MouseMove&) = default;
    };
    struct MouseDown {
        MouseButton button = MouseButton::left;
        static constexpr InputOpcode opcode = InputOpcode::mouseDown;
        friend bool operator==(const MouseDown&, const MouseDown&) = default;
    };
    struct MouseUp {
        MouseButton button = MouseButton::left;
        static constexpr InputOpcode opcode = InputOpcode::mouseUp;
        friend bool operator==(const MouseUp&, const MouseUp&) = default;
    };
    struct MouseClick {
        MouseButton button = MouseButton::left;
        std::uint8_t count = 1;
        static constexpr InputOpcode opcode = InputOpcode::mouseClick;
        friend bool operator==(const MouseClick&, const MouseClick&) = default;
    };
    struct Scroll {
        std::int16_t dx = 0;
        std::int16_t dy = 0;
        static constexpr InputOpcode opcode = InputOpcode::scroll;
        friend bool operator==(const Scroll&, const Scroll&) = default;
    };
    struct KeyDown {
        std::uint16_t keyCode = 0;
        ModifierFlags modifiers;
        static constexpr InputOpcode opcode = InputOpcode::keyDown;
        friend bool operator==(const KeyDown&, const KeyDown&) = default;
    };
    struct KeyUp {
        std::uint16_t keyCode = 0;
        ModifierFlags modifiers;
        static constexpr InputOpcode opcode = InputOpcode::keyUp;
        friend bool operator==(const KeyUp&, const KeyUp&) = default;
    };
    struct UnicodeText {
        std::string text;
        static constexpr InputOpcode opcode = InputOpcode::unicodeText;
        friend bool operator==(const UnicodeText&, const UnicodeText&) = default;
    };
    struct SetModifiers {
        ModifierFlags modifiers;
        static constexpr InputOpcode opcode = InputOpcode::setModifiers;
        friend bool operator==(const SetModifiers&, const SetModifiers&) = default;
    };
    struct MouseMoveAbsolute {
        std::uint16_t x = 0;
        std::uint16_t y = 0;
        static constexpr InputOpcode opcode = InputOpcode::mouseMoveAbsolute;
        friend bool operator==(const MouseMoveAbsolute&, const MouseMoveAbsolute&) = default;
    };
    // A key named by its USB HID usage instead of a virtual key code.
    struct KeyDownHID {
        std::uint16_t usage = 0;
        ModifierFlags modifiers;
        static constexpr InputOpcode opcode = InputOpcode::keyDownHID;
        friend bool operator==(const KeyDownHID&, const KeyDownHID&) = default;
    };
    struct KeyUpHID {
        std::uint16_t usage = 0;
        ModifierFlags modifiers;
        static constexpr InputOpcode opcode = InputOpcode::keyUpHID;
        friend bool operator==(const KeyUpHID&, const KeyUpHID&) = default;
    };

    using Message = std::variant<MouseMove, MouseDown, MouseUp, MouseClick, Scroll, KeyDown, KeyUp,
                                 UnicodeText, SetModifiers, MouseMoveAbsolute, KeyDownHID, KeyUpHID>;

    Message message;

    template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, InputFrame> && std::is_constructible_v<Message, T&&>)
        InputFrame(T&& m)
        : message(std::forward<T>(m)) {}  // NOLINT: a message is an input frame

    InputOpcode opcode() const { return static_cast<InputOpcode>(message.index()); }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(message);
    }
    template <typename T>
    const T* as() const {
        return std::get_if<T>(&message);
    }

    friend bool operator==(const InputFrame&, const InputFrame&) = default;
};

// What the phone holds down, so that a session's end can release it. No lock of its own.
struct HeldInput {
    ModifierFlags modifiers;
    bool leftButtonDown = false;

    // Left button down and up, and setModifiers, change the record; every other frame leaves it.
    void record(const InputFrame& frame);
    // Whether the left button was down; then forgets everything held. The caller posts the
    // matching releases.
    bool releaseAll();

    friend bool operator==(const HeldInput&, const HeldInput&) = default;
};

}  // namespace kit
