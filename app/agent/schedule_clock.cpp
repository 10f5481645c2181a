/*
 * Reads the system's wall clock in whole seconds, and waits on a condition variable that nothing
 * notifies, so that only the period's end or a stop request ends the wait.
 */
#include "app/agent/schedule_clock.h"

#include <condition_variable>
#include <mutex>

namespace agent_host {

std::int64_t SystemScheduleClock::now() {
    return std::chrono::duration_cast<std::chrono::seconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

bool SystemScheduleClock::sleep(std::chrono::seconds period, std::stop_token stop) {
    std::mutex mutex;
    std::condition_variable_any wake;
    std::unique_lock lock(mutex);
    wake.wait_for(lock, stop, period, [] { return false; });
    return !stop.stop_requested();
}

}  // namespace agent_host
