#pragma once
// A permission probe whose answers the test sets, recording each request. Main thread only.

#include "platform/permission_probe.h"

#include <vector>

namespace platform {

class FakePermissionProbe final : public PermissionProbe {
public:
    bool isGranted(Permission permission) override {
        ++probes_;
        return granted_[index(permission)];
    }
    void request(Permission permission) override { requests_.push_back(permission); }

    void setGranted(Permission permission, bool granted) { granted_[index(permission)] = granted; }
    void setBoth(bool accessibility, bool screenRecording) { granted_ = {accessibility, screenRecording}; }
    // How many times isGranted() was asked.
    int probes() const { return probes_; }
    const std::vector<Permission>& requests() const { return requests_; }

private:
    static std::size_t index(Permission permission) {
        return permission == Permission::accessibility ? 0 : 1;
    }
    std::array<bool, 2> granted_{false, false};
    int probes_ = 0;
    std::vector<Permission> requests_;
};

}  // namespace platform
