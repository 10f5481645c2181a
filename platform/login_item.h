#pragma once
// The application's own login item: whether the desktop session starts the application when the
// user logs in, and the switch that turns it on or off. Called on the main thread.

namespace platform {

// Where the login item stands with the system. Linux desktops never hold an autostart entry for
// the user's approval, so the real item reports only `enabled` or `notRegistered`; the state
// exists so that the windows can show the approval path when a system does.
enum class LoginItemStatus { notRegistered, enabled, requiresApproval };

class LoginItemManager {
public:
    virtual ~LoginItemManager() = default;
    // Whether the login item is on. Anything short of a working entry reads as off.
    virtual bool isEnabled() const = 0;
    // The item's state as the system reports it now.
    virtual LoginItemStatus status() const {
        return isEnabled() ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
    }
    // Turns the login item on or off. Throws std::system_error with a readable text when the
    // system refuses; the item is then as it was.
    virtual void setEnabled(bool enabled) = 0;
    // Writes the item afresh (after the application moved): removes it, ignoring a failure,
    // then adds it, throwing as setEnabled(true) does.
    virtual void reRegister() = 0;
};

}  // namespace platform
