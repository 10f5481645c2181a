#pragma once
// A Boolean behind a lock, for the pairing window's one-shot gate: read it, clear it, or take it
// (true to false in one step). Any thread.

#include <mutex>

namespace host {

class AtomicFlag {
public:
    explicit AtomicFlag(bool value) : storage_(value) {}
    AtomicFlag(const AtomicFlag&) = delete;
    AtomicFlag& operator=(const AtomicFlag&) = delete;

    bool value() const {
        std::lock_guard guard(lock_);
        return storage_;
    }
    void clear() {
        std::lock_guard guard(lock_);
        storage_ = false;
    }
    // True for exactly one caller while the flag was set; that caller has cleared it.
    bool take() {
        std::lock_guard guard(lock_);
        if (!storage_) return false;
        storage_ = false;
        return true;
    }

private:
    mutable std::mutex lock_;
    bool storage_;
};

}  // namespace host
