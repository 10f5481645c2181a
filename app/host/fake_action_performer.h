#pragma once
// Test double for ActionPerformer: records every action and answers with success, or with the
// failure set for the next actions. Thread-safe.

#include "app/host/action_performer.h"

#include <exception>
#include <mutex>
#include <vector>

namespace host {

class FakeActionPerformer : public ActionPerformer {
public:
    void perform(const kit::TileAction& action) override {
        std::exception_ptr failure;
        {
            std::lock_guard lock(mutex_);
            performed_.push_back(action);
            failure = failure_;
        }
        if (failure) std::rethrow_exception(failure);
    }

    // Every following action fails with this exception (for example ActionError::unsupported()).
    template <typename E>
    void failWith(E error) {
        std::lock_guard lock(mutex_);
        failure_ = std::make_exception_ptr(std::move(error));
    }
    void succeed() {
        std::lock_guard lock(mutex_);
        failure_ = nullptr;
    }
    std::vector<kit::TileAction> performed() const {
        std::lock_guard lock(mutex_);
        return performed_;
    }

private:
    mutable std::mutex mutex_;
    std::vector<kit::TileAction> performed_;
    std::exception_ptr failure_;
};

}  // namespace host
