#pragma once
// The rules for taking over the PATH of the owner's login shell: which shell to ask, the command
// that makes it print its PATH between two markers, cutting that PATH out of everything the
// shell's start-up files print, merging it with the process's own PATH and a few fallback
// folders, and finding a program on a PATH. Pure functions without input or output of their own
// (app/agent/shell_environment.h runs the shell); any thread.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

struct LoginShellPath {
    static constexpr std::string_view startMarker = "__VELMORA_PATH_START__";
    static constexpr std::string_view endMarker = "__VELMORA_PATH_END__";
    // The shells known to understand printCommand, by the last component of their path.
    static constexpr std::string_view supportedShells[] = {"zsh", "bash", "sh", "ksh", "dash"};
    // The shell asked when the owner's own shell is missing or not one of supportedShells: the
    // one every system has.
    static constexpr std::string_view defaultShell = "/bin/sh";
    // Prints the start marker, the value of PATH and the end marker, nothing between them and no
    // line feed after them.
    static const std::string printCommand;

    // The shell to run for the login shell the user database records (none when it records
    // none): that path when it is absolute and names a supported shell, else defaultShell.
    static std::string shell(const std::optional<std::string>& userShell);

    // The PATH printed between the first start marker and the first end marker after it, trimmed
    // of white space; none when a marker is missing or the text holds no "/".
    static std::optional<std::string> parse(std::string_view output);

    // The login shell's PATH entries, then the current PATH's, then each fallback folder that is
    // not in the list yet and for which `exists` answers true; ":"-separated, empty entries
    // dropped, each entry once (compared as exact texts), nothing else trimmed or tested.
    static std::string merge(const std::optional<std::string>& login, std::string_view current,
                             const std::vector<std::string>& fallbacks,
                             const std::function<bool(const std::string&)>& exists);

    // The first "{entry}/{program}" along `path` for which `isExecutable` answers true.
    static std::optional<std::string> find(std::string_view program, std::string_view path,
                                           const std::function<bool(const std::string&)>& isExecutable);

    // The non-empty entries of a ":"-separated PATH, in order.
    static std::vector<std::string> entries(std::string_view path);
};

}  // namespace kit
