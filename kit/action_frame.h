/*
 * Pairs a tile's identifier with one action, held as a variant of small structs that each carry
 * only the data their case needs. The opcode is not stored: it follows from which case the variant
 * holds, so the order of the variant and the numbering of the opcodes must change together.
 * Callers build an action from a case struct, then ask for its opcode or for a typed pointer to
 * the case.
 */
#pragma once
// The action of one tile of the phone's interface (domain 2): launch an app, run a shortcut,
// press a media key, trigger a system control, or act on an app or window. Plain values.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>
#include <variant>

#include "kit/uuid.h"

namespace kit {

enum class MediaKey : std::uint8_t {
    playPause = 0,
    next = 1,
    previous = 2,
    volumeUp = 3,
    volumeDown = 4,
    mute = 5,
    brightnessUp = 6,
    brightnessDown = 7,
};
// The size is deduced from this list, not from the enum, so a new key has to be added here by
// hand.
inline constexpr std::array allMediaKeys = {
    MediaKey::playPause,  MediaKey::next, MediaKey::previous,     MediaKey::volumeUp,
    MediaKey::volumeDown, MediaKey::mute, MediaKey::brightnessUp, MediaKey::brightnessDown};

enum class SystemControl : std::uint8_t {
    sleep = 0,
    lock = 1,
    screensaver = 2,
    missionControl = 3,
    showDesktop = 4,
};
inline constexpr std::array allSystemControls = {SystemControl::sleep, SystemControl::lock,
                                                 SystemControl::screensaver, SystemControl::missionControl,
                                                 SystemControl::showDesktop};

// Each value equals the position of its struct in TileAction::Case: launchApp is 0 and LaunchApp
// comes first, closeWindow is 7 and CloseWindow comes eighth.
enum class ActionOpcode : std::uint8_t {
    launchApp = 0,
    runShortcut = 1,
    mediaKey = 2,
    systemControl = 3,
    activateApp = 4,
    hideApp = 5,
    quitApp = 6,
    closeWindow = 7,
};

// The opcode for a byte, or none above 7.
std::optional<ActionOpcode> actionOpcodeFrom(std::uint8_t byte);

// What a tile does. Each case is a small struct; `action` holds exactly one of them.
struct TileAction {
    struct LaunchApp {
        std::string bundleID;
        static constexpr ActionOpcode opcode = ActionOpcode::launchApp;
        friend bool operator==(const LaunchApp&, const LaunchApp&) = default;
    };
    struct RunShortcut {
        std::string name;
        static constexpr ActionOpcode opcode = ActionOpcode::runShortcut;
        friend bool operator==(const RunShortcut&, const RunShortcut&) = default;
    };
    // Inside TileAction this name hides the enum, hence the kit:: in front of the field's type.
    struct MediaKey {
        kit::MediaKey key = kit::MediaKey::playPause;
        static constexpr ActionOpcode opcode = ActionOpcode::mediaKey;
        friend bool operator==(const MediaKey&, const MediaKey&) = default;
    };
    struct SystemControl {
        kit::SystemControl control = kit::SystemControl::sleep;
        static constexpr ActionOpcode opcode = ActionOpcode::systemControl;
        friend bool operator==(const SystemControl&, const SystemControl&) = default;
    };
    struct ActivateApp {
        std::string appID;
        std::uint32_t windowID = 0;
        static constexpr ActionOpcode opcode = ActionOpcode::activateApp;
        friend bool operator==(const ActivateApp&, const ActivateApp&) = default;
    };
    struct HideApp {
        std::string appID;
        static constexpr ActionOpcode opcode = ActionOpcode::hideApp;
        friend bool operator==(const HideApp&, const HideApp&) = default;
    };
    struct QuitApp {
        std::string appID;
        static constexpr ActionOpcode opcode = ActionOpcode::quitApp;
        friend bool operator==(const QuitApp&, const QuitApp&) = default;
    };
    struct CloseWindow {
        std::uint32_t windowID = 0;
        static constexpr ActionOpcode opcode = ActionOpcode::closeWindow;
        friend bool operator==(const CloseWindow&, const CloseWindow&) = default;
    };

    using Case = std::variant<LaunchApp, RunShortcut, MediaKey, SystemControl, ActivateApp, HideApp, QuitApp,
                              CloseWindow>;

    Case action;

    // Implicit, so a case struct can be passed where a TileAction is expected. The first
    // constraint leaves copying and moving to the built-in constructors. There is no default
    // constructor, so an action has to be given.
    template <typename T>
    requires(!std::is_same_v<std::remove_cvref_t<T>, TileAction> && std::is_constructible_v<Case, T&&>)
        TileAction(T&& a)
        : action(std::forward<T>(a)) {}  // NOLINT: a case is a tile action

    // Relies on the order of Case: a QuitApp has index 6 and so gives quitApp. Inserting or
    // reordering a case without renumbering the enum would return the wrong opcode.
    ActionOpcode opcode() const { return static_cast<ActionOpcode>(action.index()); }

    template <typename T>
    bool is() const {
        return std::holds_alternative<T>(action);
    }
    template <typename T>
    const T* as() const {
        // Null when another case is held. The pointer refers into this object, so it must not
        // outlive it or a change of case.
        return std::get_if<T>(&action);
    }

    friend bool operator==(const TileAction&, const TileAction&) = default;
};

struct ActionFrame {
    Uuid tileID;
    TileAction action;

    friend bool operator==(const ActionFrame&, const ActionFrame&) = default;
};

}  // namespace kit
