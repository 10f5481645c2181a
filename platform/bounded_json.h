#pragma once
// Reading JSON that comes from outside the process (settings, the agent's files, a model's
// reply, a tool server's line, a program's output): nesting deeper than a limit is refused on
// reading, and the value is never built past it, so that copying, writing or destroying it
// (each of which recurses) can never exhaust the stack. parseOutsideJson also bounds the memory
// of what it builds, so that no text, whatever its shape, costs more than that. Any thread.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "platform/json_reader.h"

namespace platform {

// The value of `text` (keys in file order), or a discarded value (is_discarded()) when it is
// not JSON, holds more than one value, or nests deeper than `nestingLimit`.
nlohmann::ordered_json parseBoundedJson(std::string_view text, int nestingLimit);

// The arrays and objects that may stand inside one another in JSON from outside: the same
// bound as the strict reader's (json_reader.h), so both refuse the same texts.
inline constexpr std::size_t kOutsideJsonLevels = 127;

// What the value read from one outside text may cost in memory, as the reader counts it while
// building: well above the largest lists a tool server gives (10,000 tools with six described
// parameters each, 9.6 MB of text, count about 51 MiB), while the densest 16 MiB text is refused
// after building that much, not the half gigabyte it would take whole.
inline constexpr std::size_t kOutsideJsonBytes = std::size_t{96} << 20;

// One JSON value from outside the process, members sorted by name, read in one pass. On failure
// `out` is left as it was and the status carries the strict reader's message with its place
// ("expected value at line 1 column 1", "recursion limit exceeded at line 1 column 128",
// "trailing characters at line 1 column 3"; a NUL byte is a stray byte like any other), or
// "size limit exceeded" at the value that would take the tree past kOutsideJsonBytes. A
// byte-order mark before the value is passed over.
json::Status parseOutsideJson(std::string_view text, nlohmann::json& out);

// `text` with the escape of every lone surrogate ("\ud800" not followed by the escape of a low
// surrogate, or "\udc80" not preceded by that of a high one) written as "\ufffd", which the
// reader takes as U+FFFD; none when the text holds no such escape. The reader refuses those
// escapes, and programs write them for text that was never Unicode (Python's JSON for a file
// name that is not UTF-8). The length stays, so a refusal's place is still the text's own.
std::optional<std::string> withLoneSurrogatesReplaced(std::string_view text);

// Whether `status` failed on one of the reader's limits (nesting more than kOutsideJsonLevels
// deep, a tree past kOutsideJsonBytes) rather than on malformed text; text that is otherwise
// malformed may not have been read that far.
bool beyondOutsideLimits(const json::Status& status);

}  // namespace platform
