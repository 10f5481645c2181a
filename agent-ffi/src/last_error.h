#pragma once
// The C interface's error reporting and string hand-over: the process-wide last-error slot that
// every export and run shares, the per-thread copy that hc_agent_last_error lends out, strings
// handed to the C caller (malloc'ed, released by hc_string_free), and the guard that keeps
// every failure inside an export from crossing into the caller's frames. Any thread may call
// anything here.

#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace agent_ffi {

// Replaces the last error with a copy of `text`, every NUL byte turned into a space. An empty
// text is an error text like any other. Nothing ever empties the slot again.
void set_last_error(std::string_view text);
// A copy of the last error, or none when nothing has failed yet.
std::optional<std::string> last_error();
// The calling thread's copy of the last error, replacing the copy it lent before (which is
// released); nullptr when there is none. Valid until the next call on this thread or the
// thread's end.
const char* borrow_last_error();

// A malloc'ed, NUL-terminated copy of `text` for the C caller, every NUL byte inside turned into
// a space. Throws std::bad_alloc when memory runs out.
char* owned_c_string(std::string_view text);

// "{export}: internal error (a panic was caught): {message}".
std::string panic_report(std::string_view export_name, std::string_view message);

// The message of the exception in flight: what() of a std::exception, else "no message".
std::string current_exception_message();

// Runs `body` for the export `export_name`; a failure inside it is stored as the panic report
// in the last error, and `fallback` is returned instead. Nothing escapes.
template <class Result, class Body>
Result guarded(std::string_view export_name, Result fallback, Body&& body) noexcept {
    try {
        return std::forward<Body>(body)();
    } catch (...) {
        try {
            set_last_error(panic_report(export_name, current_exception_message()));
        } catch (...) {
            // Out of memory while reporting: the result alone has to tell.
        }
        return fallback;
    }
}

// The same for an export that returns nothing.
template <class Body>
void guarded_void(std::string_view export_name, Body&& body) noexcept {
    guarded<int>(export_name, 0, [&] {
        std::forward<Body>(body)();
        return 0;
    });
}

}  // namespace agent_ffi
