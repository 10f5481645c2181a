/*
 * Keeps one error text for the process behind a mutex and makes the strings that C callers
 * receive. Texts are copied in and out under the lock, so no reference into the shared slot gets
 * out.
 */
#include "agent-ffi/src/last_error.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

namespace agent_ffi {

namespace {

std::string without_nul(std::string_view text) {
    std::string copy(text);
    std::replace(copy.begin(), copy.end(), '\0', ' ');
    return copy;
}

struct Slot {
    std::mutex mutex;
    std::optional<std::string> text;
};

// Made on first use and never destroyed, so threads that end after main() still find it.
Slot& slot() {
    static Slot* const instance = new Slot;
    return *instance;
}

// The copy hc_agent_last_error lends to this thread.
thread_local std::optional<std::string> borrowed_error;

}  // namespace

void set_last_error(std::string_view text) {
    // Copied before locking: the allocation stays outside the lock, and if it throws, the previous
    // error remains.
    std::string copy = without_nul(text);
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    s.text = std::move(copy);
}

std::optional<std::string> last_error() {
    Slot& s = slot();
    std::lock_guard lock(s.mutex);
    return s.text;
}

const char* borrow_last_error() {
    // The pointer refers to this thread's copy, so another thread's set_last_error cannot
    // invalidate it.
    borrowed_error = last_error();
    return borrowed_error ? borrowed_error->c_str() : nullptr;
}

char* owned_c_string(std::string_view text) {
    char* out = static_cast<char*>(std::malloc(text.size() + 1));
    if (out == nullptr) throw std::bad_alloc();
    // An empty view may hold a null pointer, which memcpy must not be given even for zero bytes.
    if (!text.empty()) std::memcpy(out, text.data(), text.size());
    std::replace(out, out + text.size(), '\0', ' ');
    out[text.size()] = '\0';
    return out;
}

std::string panic_report(std::string_view export_name, std::string_view message) {
    std::string report(export_name);
    report += ": internal error (a panic was caught): ";
    report += message;
    return report;
}

std::string current_exception_message() {
    try {
        // Rethrows the exception being handled, so call this only inside a catch block; elsewhere
        // it ends the process.
        throw;
    } catch (const std::exception& e) {
        return e.what();
    } catch (...) {
        return "no message";
    }
}

}  // namespace agent_ffi
