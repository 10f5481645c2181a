#pragma once
// The two blocks of the agent's system prompt that come from memory and from the machine: the
// machine description (Environment) and the remembered facts (describe_recall, after
// select_for_scope has picked the facts for the run's workspace), and the text cutters used
// around memory. Pure functions of their arguments except Environment::detect, which reads the
// process environment and os-release. Lengths count Unicode scalar values, not bytes.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent-core/src/memory.h"

namespace agent_core {

// Facts about this machine, in declared order.
struct Environment {
    std::string os;                  // "linux"
    std::string os_version;          // shown after the name when not empty
    std::string machine;             // may be empty
    std::string user;                // may be empty
    std::uint32_t screen_width = 0;  // the coordinate space the model is given
    std::uint32_t screen_height = 0;

    // This machine: the system's name and version from os-release; the user from USER, else
    // USERNAME; the machine from HOSTNAME, else COMPUTERNAME (a variable set to an empty value
    // counts as set; one that is not valid UTF-8 as unset). The screen size is kept unchanged.
    static Environment detect(std::uint32_t screen_width, std::uint32_t screen_height);
    // The same with the os-release files to try, in order (tests).
    static Environment detect(std::uint32_t screen_width, std::uint32_t screen_height,
                              const std::vector<std::filesystem::path>& os_release_files);

    // "- operating system: ...", then "- signed in as: ..." and "- machine: ..." when known, then
    // "- screen: WxH in the coordinate space you are given"; no newline at the end.
    std::string describe() const;

    bool operator==(const Environment&) const = default;
};

namespace memory {

// The version line of an os-release file's text: PRETTY_NAME, else NAME and VERSION_ID (or
// VERSION) joined by a space, else VERSION_ID; empty when none is given.
std::string os_release_version(std::string_view text);

// The remembered-facts block: a heading, one line per entry in the given order, and "End of
// remembered facts."; empty for no entries. When any entry is an owner fact, the other facts are
// marked "(reported) ".
std::string describe_recall(const std::vector<MemoryEntry>& entries);

// The facts for a run: those with exactly this scope, then those without one (only the latter
// when no scope is given), each group in the given order, at most `limit`.
std::vector<MemoryEntry> select_for_scope(const std::vector<MemoryEntry>& entries,
                                          const std::optional<std::string>& scope, std::size_t limit);

// The text, or its first `max` characters followed by "…" when it is longer.
std::string clamp(std::string_view text, std::size_t max);

// The text made safe for one line of the prompt: control, zero-width and bidirectional
// characters and spaces count as blanks; leading blanks dropped, every other run of blanks one
// space, cut with "…" once `max` characters are out, trailing white space removed.
std::string one_line(std::string_view text, std::size_t max);

}  // namespace memory

}  // namespace agent_core
