/*
 * Keeps one optional display id for the whole process behind a mutex; id() returns a copy, so a
 * caller's value may be outdated once another thread calls set() or clear().
 */
#include "app/host/captured_display.h"

#include <mutex>

namespace host {

namespace {

std::mutex& idLock() {
    static std::mutex lock;
    return lock;
}

std::optional<uint32_t> streamingDisplayID;  // guarded by idLock()

}  // namespace

std::optional<uint32_t> CapturedDisplay::id() {
    std::lock_guard lock(idLock());
    return streamingDisplayID;
}

void CapturedDisplay::set(uint32_t displayID) {
    std::lock_guard lock(idLock());
    streamingDisplayID = displayID;
}

void CapturedDisplay::clear() {
    std::lock_guard lock(idLock());
    streamingDisplayID.reset();
}

}  // namespace host
