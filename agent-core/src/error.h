#pragma once
// The agent runtime's one error type and the result type its operations return: every
// operation that can fail gives back its value or an AgentError, and nothing is thrown.
// Plain values; any thread may make, move or read them.

#include <chrono>
#include <optional>
#include <ostream>
#include <string>
#include <utility>
#include <variant>

namespace agent_core {

class AgentError {
public:
    // The seven variants, in declared order.
    enum Kind {
        LlmError,          // a request to the language model failed
        BackendError,      // the computer backend failed to capture or to act
        ToolError,         // a tool failed
        StoreError,        // the task store or the memory store failed
        Cancelled,         // the run was cancelled
        StepLimitReached,  // the run reached its step limit
        Halted,            // the policy stopped the run; the text is already a sentence for people
    };

    // `text` is what the variant carries; Cancelled and StepLimitReached carry nothing.
    explicit AgentError(Kind kind, std::string text = {}) : kind_(kind), text_(std::move(text)) {}

    Kind kind() const { return kind_; }
    // The carried text ("" for Cancelled and StepLimitReached).
    const std::string& text() const { return text_; }

    // The technical text: "store error: disk full", "cancelled", "halted: ...".
    std::string to_string() const;
    // The sentence for people: "Couldn't save the task history: disk full", "Stopped.".
    std::string plain_words() const;

    bool operator==(const AgentError&) const = default;

private:
    Kind kind_;
    std::string text_;
};

std::ostream& operator<<(std::ostream& out, const AgentError& error);

// A value of T or an AgentError.
template <class T>
class [[nodiscard]] Result {
public:
    Result(T value) : state_(std::in_place_index<0>, std::move(value)) {}          // NOLINT: implicit
    Result(AgentError error) : state_(std::in_place_index<1>, std::move(error)) {}  // NOLINT: implicit

    bool ok() const { return state_.index() == 0; }
    explicit operator bool() const { return ok(); }

    // Only when ok().
    T& value() & { return std::get<0>(state_); }
    const T& value() const& { return std::get<0>(state_); }
    T&& value() && { return std::get<0>(std::move(state_)); }
    T* operator->() { return &value(); }
    const T* operator->() const { return &value(); }
    T& operator*() & { return value(); }
    const T& operator*() const& { return value(); }

    // Only when !ok().
    const AgentError& error() const { return std::get<1>(state_); }

private:
    std::variant<T, AgentError> state_;
};

// Success (default-constructed) or an AgentError.
template <>
class [[nodiscard]] Result<void> {
public:
    Result() = default;
    Result(AgentError error) : error_(std::move(error)) {}  // NOLINT: implicit

    bool ok() const { return !error_.has_value(); }
    explicit operator bool() const { return ok(); }
    // Only when !ok().
    const AgentError& error() const { return *error_; }

private:
    std::optional<AgentError> error_;
};

namespace types {

// A requested wait turned into a safe one: a finite positive number of seconds, else zero,
// capped by `cap` (taken the same way), to the nearest nanosecond (ties to even). A wait too
// long for the nanosecond count saturates.
std::chrono::nanoseconds safe_secs(double seconds, double cap);

}  // namespace types

}  // namespace agent_core
