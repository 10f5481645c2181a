#pragma once
// A reachability probe for tests: answers from a fixed set of reachable URLs and records what
// it was asked. Any thread.

#include "platform/reachability_probe.h"

#include <mutex>
#include <set>
#include <string>
#include <vector>

namespace platform {

class FakeReachabilityProbe final : public ReachabilityProbe {
public:
    bool answers(const std::string& url) override {
        std::lock_guard guard(lock_);
        asked_.push_back(url);
        return reachable_.count(url) != 0;
    }
    void setReachable(const std::string& url) {
        std::lock_guard guard(lock_);
        reachable_.insert(url);
    }
    std::vector<std::string> asked() const {
        std::lock_guard guard(lock_);
        return asked_;
    }

private:
    mutable std::mutex lock_;
    std::set<std::string> reachable_;
    std::vector<std::string> asked_;
};

}  // namespace platform
