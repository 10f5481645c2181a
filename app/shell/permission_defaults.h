#pragma once
// Where the shell remembers, across launches, which permissions were ever seen granted: the
// setting "permissionsEverGranted", an array of permission names. Main thread only.

#include <optional>
#include <string>
#include <vector>

namespace shell {

class PermissionDefaults {
public:
    virtual ~PermissionDefaults() = default;
    // The stored array; none when the setting is missing or is not an array of strings.
    virtual std::optional<std::vector<std::string>> permissionsEverGranted() const = 0;
    // Replaces the stored array. Throws when it cannot be stored.
    virtual void setPermissionsEverGranted(const std::vector<std::string>& names) = 0;
};

}  // namespace shell
