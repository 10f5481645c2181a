#pragma once
// The stored "permissionsEverGranted" held in memory as a JSON value, so that a test can store
// anything there (a number, a mixed array) and count the writes.

#include "app/shell/permission_defaults.h"

#include <nlohmann/json.hpp>

#include <stdexcept>

namespace shell_test {

class FakePermissionDefaults final : public shell::PermissionDefaults {
public:
    std::optional<std::vector<std::string>> permissionsEverGranted() const override {
        if (!stored.is_array()) return std::nullopt;
        std::vector<std::string> names;
        for (const auto& item : stored) {
            if (!item.is_string()) return std::nullopt;
            names.push_back(item.get<std::string>());
        }
        return names;
    }
    void setPermissionsEverGranted(const std::vector<std::string>& names) override {
        if (failWrites) throw std::runtime_error("disk full");
        stored = names;
        ++writes;
    }

    nlohmann::json stored;  // null: the key is missing
    int writes = 0;
    bool failWrites = false;
};

}  // namespace shell_test
