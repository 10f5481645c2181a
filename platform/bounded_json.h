#pragma once
// Reading a JSON file whose keys are passed through as found (settings, the agent's files):
// nesting deeper than a limit is refused on reading, so that writing the value back (which
// recurses) can never exhaust the stack. Any thread.

#include <nlohmann/json.hpp>

#include <string_view>

namespace platform {

// The value of `text` (keys in file order), or a discarded value (is_discarded()) when it is
// not JSON, holds more than one value, or nests deeper than `nestingLimit`.
nlohmann::ordered_json parseBoundedJson(std::string_view text, int nestingLimit);

}  // namespace platform
