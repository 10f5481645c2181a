#pragma once
// Waiting in tests for something another thread or process brings about: poll the condition
// with a generous ceiling instead of sleeping for a guessed time.

#include <chrono>
#include <thread>

namespace test_support {

// Polls `condition` until it holds; false when it still does not after `ceiling`.
template <typename Condition>
bool waitUntil(Condition&& condition, std::chrono::milliseconds ceiling = std::chrono::seconds(20)) {
    const auto deadline = std::chrono::steady_clock::now() + ceiling;
    while (!condition()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace test_support
