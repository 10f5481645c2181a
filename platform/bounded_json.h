#pragma once
// Reading JSON that comes from outside the process (settings, the agent's files, a model's
// reply, a tool server's line, a program's output): nesting deeper than a limit is refused on
// reading, and the value is never built past it, so that copying, writing or destroying it
// (each of which recurses) can never exhaust the stack. Any thread.

#include <nlohmann/json.hpp>

#include <cstddef>
#include <string_view>

#include "platform/json_reader.h"

namespace platform {

// The value of `text` (keys in file order), or a discarded value (is_discarded()) when it is
// not JSON, holds more than one value, or nests deeper than `nestingLimit`.
nlohmann::ordered_json parseBoundedJson(std::string_view text, int nestingLimit);

// The arrays and objects that may stand inside one another in JSON from outside: the same
// bound as the strict reader's (json_reader.h), so both refuse the same texts.
inline constexpr std::size_t kOutsideJsonLevels = 127;

// One JSON value from outside the process, members sorted by name. On failure `out` is left
// as it was and the status carries the strict reader's message with its place ("expected value
// at line 1 column 1", "recursion limit exceeded at line 1 column 128", "trailing characters at
// line 1 column 3"). A byte-order mark before the value is passed over.
json::Status parseOutsideJson(std::string_view text, nlohmann::json& out);

// Whether `status` failed because the text nests more than kOutsideJsonLevels deep (text that
// is otherwise malformed may not have been read that far).
bool nestsTooDeep(const json::Status& status);

}  // namespace platform
