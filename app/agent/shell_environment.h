#pragma once
// Gives the running application the PATH of the owner's login shell, so that the programs the
// agent starts by name (the `claude` command, tool servers) are found where the owner installed
// them. adoptLoginPath runs once in main(), before any thread exists: it runs the login shell
// with kit::LoginShellPath's print command, merges what it prints with the process's PATH and a
// few fallback folders, and sets the result as the process's PATH.

#include <chrono>
#include <optional>
#include <string>

namespace agent_host {

class ShellEnvironment {
public:
    // What one adoption uses; the defaults are the process's own.
    struct Options {
        // The shell to run; none: shellFor() the login shell of the user database.
        std::optional<std::string> shell;
        // The time the shell has to print its PATH.
        std::chrono::milliseconds timeout = std::chrono::seconds(3);
    };

    // The PATH used when the process has none.
    static constexpr const char* defaultPath = "/usr/bin:/bin:/usr/sbin:/sbin";
    // Output beyond this without the end marker counts as no PATH.
    static constexpr std::size_t outputLimit = 256 * 1024;
    // After the shell's time is up (or its PATH is read) its process group gets SIGTERM, and
    // SIGKILL this long after.
    static constexpr std::chrono::milliseconds terminationGrace{200};

    // Sets PATH to the merged login-shell PATH (relative entries dropped) and logs where it came
    // from. Blocks for at most the time-out plus the termination grace; never fails. Must run
    // while no other thread of the process reads or writes the environment.
    static void adoptLoginPath(const Options& options);
    static void adoptLoginPath() { adoptLoginPath(Options{}); }

    // The shell to ask for the login shell the user database records (none: it records none):
    // kit::LoginShellPath::shell's choice when this process may run it, else /bin/sh. The
    // SHELL variable is not read: the user database is where the owner's login shell is kept.
    static std::string shellFor(const std::optional<std::string>& recorded);

    // Whether something exists at `path`, is not a folder, and may be run by this process.
    static bool isExecutableFile(const std::string& path);

    // Runs `shell` as a login shell in a process group of its own and returns the PATH it printed
    // between the markers; none (logged) when it could not be started, printed no usable PATH,
    // printed more than outputLimit bytes without the end marker, or did not finish printing
    // within `timeout`. Whatever is left of the process group is ended before it returns.
    static std::optional<std::string> loginShellPath(const std::string& shell,
                                                     std::chrono::milliseconds timeout);
};

}  // namespace agent_host
