#pragma once
// A notifier for tests that records what each notification would show, in order. Thread-safe.

#include "platform/notifier.h"

#include <mutex>
#include <vector>

namespace platform {

class FakeNotifier final : public Notifier {
public:
    void requestAuthorization() override {
        std::lock_guard guard(mutex_);
        ++authorizationRequests_;
    }
    void notify(std::string_view title, std::string_view body) override {
        std::lock_guard guard(mutex_);
        shown_.push_back(notificationText(title, body));
    }

    // Every notification so far, cut as it would be shown, oldest first.
    std::vector<NotificationText> shown() const {
        std::lock_guard guard(mutex_);
        return shown_;
    }
    int authorizationRequests() const {
        std::lock_guard guard(mutex_);
        return authorizationRequests_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<NotificationText> shown_;
    int authorizationRequests_ = 0;
};

}  // namespace platform
