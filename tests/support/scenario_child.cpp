/*
 * Lets a test program run itself again as a child that performs one named scenario, with its own
 * home folder and session bus. The parent finds its binary with selfExecutable, builds the
 * environment and starts the command through runInSessionBus. In the child, runScenarioIfAsked
 * sees the variable, runs the scenario and ends the process.
 */
#include "tests/support/scenario_child.h"

#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <exception>

#include <sys/stat.h>

namespace test_support {

std::string selfExecutable() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

int runScenarioIfAsked(const char* variable, const std::map<std::string, std::function<int()>>& scenarios) {
    const char* scenario = std::getenv(variable);
    // Without the variable this is an ordinary run, and the caller carries on.
    if (!scenario) return 0;
    // The exit code is 2 for an unknown scenario name, 1 for an exception and otherwise the
    // scenario's own result.
    int code = 2;
    try {
        const auto found = scenarios.find(scenario);
        if (found != scenarios.end()) code = found->second();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "scenario %s failed: %s\n", scenario, error.what());
        code = 1;
    }
    // _Exit skips static destructors and does not flush stdio, so buffered output would be lost
    // without this.
    std::fflush(nullptr);
    std::_Exit(code);
}

std::map<std::string, std::string> privateHomeEnvironment(const std::filesystem::path& home) {
    ::chmod(home.c_str(), 0700);
    return {
        {"HOME", home.string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_RUNTIME_DIR", home.string()},
        {"DISPLAY", ""},
    };
}

ProcessResult runInSessionBus(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env,
                              const std::filesystem::path& home, SessionBus bus) {
    std::vector<std::string> command;
    switch (bus) {
        case SessionBus::withKeyring:
            // The shell unlocks the keyring and then becomes the program: the first element of
            // argv arrives as $0 and the rest as $@, so no argument needs quoting.
            command = {"dbus-run-session", "--", "sh", "-c",
                       "echo -n velmora | gnome-keyring-daemon --unlock --components=secrets >/dev/null && "
                       "exec \"$0\" \"$@\""};
            break;
        case SessionBus::withoutSecretService:
            // This configuration names no service directories, so the bus cannot start a secret
            // service on demand.
            writeFile(home / "session.conf",
                      "<busconfig><type>session</type><listen>unix:dir=" + home.string() +
                          "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                          "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                          "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
            command = {"dbus-run-session", "--config-file=" + (home / "session.conf").string(), "--"};
            break;
    }
    command.insert(command.end(), argv.begin(), argv.end());
    return runProcess(command, env, std::chrono::seconds(120));
}

}  // namespace test_support
