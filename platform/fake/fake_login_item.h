#pragma once
// A login item held in memory for tests: records each switch and fails on request.
// Not thread-safe: used on the test's main thread.

#include "platform/login_item.h"

#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace platform {

class FakeLoginItem final : public LoginItemManager {
public:
    bool isEnabled() const override { return enabled_; }
    LoginItemStatus status() const override {
        if (requiresApproval_ && enabled_) return LoginItemStatus::requiresApproval;
        return enabled_ ? LoginItemStatus::enabled : LoginItemStatus::notRegistered;
    }
    void setEnabled(bool enabled) override {
        calls_.push_back(enabled ? "setEnabled(true)" : "setEnabled(false)");
        if (failure_) throw std::system_error(*failure_, failureText_);
        enabled_ = enabled;
    }
    void reRegister() override {
        calls_.push_back("reRegister()");
        if (failure_) throw std::system_error(*failure_, failureText_);
        enabled_ = true;
    }

    // The state the next isEnabled() reports, as if the system had changed it.
    void setState(bool enabled) { enabled_ = enabled; }
    // While set, an enabled item reports that the system holds it for the user's approval.
    void setRequiresApproval(bool held) { requiresApproval_ = held; }
    // Every later switch throws std::system_error(code, text); std::nullopt makes them work again.
    void failWith(std::optional<std::error_code> code, std::string text = {}) {
        failure_ = code;
        failureText_ = std::move(text);
    }
    const std::vector<std::string>& calls() const { return calls_; }

private:
    bool enabled_ = false;
    bool requiresApproval_ = false;
    std::optional<std::error_code> failure_;
    std::string failureText_;
    std::vector<std::string> calls_;
};

}  // namespace platform
