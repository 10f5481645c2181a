#pragma once
// A Boolean behind a lock, for the pairing window's one-shot gate: read it, clear it, take it
// (true to false in one step), or give a taken flag back unless it was cleared meanwhile. Any
// thread.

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
        cleared_ = true;
    }
    // True for exactly one caller while the flag was set; that caller has cleared it.
    bool take() {
        std::lock_guard guard(lock_);
        if (!storage_) return false;
        storage_ = false;
        return true;
    }
    // For the caller whose take() succeeded but whose use of it failed: sets the flag again,
    // unless clear() was called since (a cleared flag stays false for good).
    void giveBack() {
        std::lock_guard guard(lock_);
        if (!cleared_) storage_ = true;
    }

private:
    mutable std::mutex lock_;
    bool storage_;
    bool cleared_ = false;
};

}  // namespace host
