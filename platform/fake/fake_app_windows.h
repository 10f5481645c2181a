#pragma once
// Test double for AppWindows: a frontmost app and a lookup for points, each point asked about
// recorded. Thread-safe.

#include "platform/app_windows.h"

#include <functional>
#include <mutex>
#include <utility>
#include <vector>

namespace platform {

class FakeAppWindows : public AppWindows {
public:
    std::optional<AppInfo> appAt(double x, double y) override {
        std::lock_guard lock(mutex_);
        asked_.emplace_back(x, y);
        return lookup_ ? lookup_(x, y) : std::nullopt;
    }
    std::optional<AppInfo> frontmost() override {
        std::lock_guard lock(mutex_);
        return frontmost_;
    }

    void setFrontmost(std::optional<AppInfo> app) {
        std::lock_guard lock(mutex_);
        frontmost_ = std::move(app);
    }
    void setLookup(std::function<std::optional<AppInfo>(double, double)> lookup) {
        std::lock_guard lock(mutex_);
        lookup_ = std::move(lookup);
    }
    // The points appAt was asked about, in order.
    std::vector<std::pair<double, double>> asked() const {
        std::lock_guard lock(mutex_);
        return asked_;
    }

private:
    mutable std::mutex mutex_;
    std::optional<AppInfo> frontmost_;
    std::function<std::optional<AppInfo>(double, double)> lookup_;
    std::vector<std::pair<double, double>> asked_;
};

}  // namespace platform
