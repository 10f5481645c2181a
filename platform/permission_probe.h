#pragma once
// The two permissions remote control needs of the desktop session: Accessibility (may synthetic
// pointer and keyboard input be injected) and Screen Recording (may the screen be read). A probe
// tells whether each is granted now; asking for one is the session's business. Main thread only.

#include <array>
#include <optional>
#include <string_view>

namespace platform {

enum class Permission { accessibility, screenRecording };

// Every permission, in the order every evaluation visits them.
inline constexpr std::array<Permission, 2> allPermissions{Permission::accessibility,
                                                          Permission::screenRecording};

// "accessibility" or "screenRecording": the name stored for the permission.
std::string_view rawValue(Permission permission);
// The permission of a stored name; none for any other text.
std::optional<Permission> permissionFromRawValue(std::string_view name);

class PermissionProbe {
public:
    virtual ~PermissionProbe() = default;
    // Whether the permission is granted at this moment; any failure reads as not granted.
    virtual bool isGranted(Permission permission) = 0;
    // Asks the session to grant the permission (a prompt where the session has one). The outcome
    // is learnt only by probing again.
    virtual void request(Permission permission) = 0;
};

}  // namespace platform
