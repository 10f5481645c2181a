#pragma once
// A value the shell watches: observers hear of a new value only when it differs from the stored
// one. Main thread only.

#include <functional>
#include <utility>
#include <vector>

namespace host {

template <typename T>
class Observable {
public:
    using Observer = std::function<void(const T&)>;

    explicit Observable(T initial = T{}) : value_(std::move(initial)) {}

    const T& get() const { return value_; }
    operator const T&() const { return value_; }

    // Stores `value` and tells every observer, unless it equals the stored value.
    void set(T value) {
        if (value == value_) return;
        value_ = std::move(value);
        for (const auto& observer : observers_) observer(value_);
    }
    void observe(Observer observer) { observers_.push_back(std::move(observer)); }

private:
    T value_;
    std::vector<Observer> observers_;
};

}  // namespace host
