/*
 * Maps permissions to their stored names and back, with rawValue() as the single source of the
 * names.
 */
#include "platform/permission_probe.h"

namespace platform {

std::string_view rawValue(Permission permission) {
    switch (permission) {
        case Permission::accessibility:
            return "accessibility";
        case Permission::screenRecording:
            return "screenRecording";
    }
    return "accessibility";
}

std::optional<Permission> permissionFromRawValue(std::string_view name) {
    // Comparison is exact and case-sensitive, so "Accessibility" finds nothing.
    for (const auto permission : allPermissions) {
        if (rawValue(permission) == name) return permission;
    }
    return std::nullopt;
}

}  // namespace platform
