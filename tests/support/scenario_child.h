#pragma once
// Tests whose subject needs another environment (a private D-Bus session with or without a
// keyring, a network namespace) run this same test program again inside it. The copy runs one
// named scenario before the test framework starts and reports through its exit code.

#include "tests/support/process.h"

#include <cstdio>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace test_support {

// Inside a scenario: fails the scenario (exit code 1) with the condition's text when it is false.
#define SCENARIO_CHECK(condition)                                                       \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__); \
            return 1;                                                                   \
        }                                                                               \
    } while (0)

// The path of the running program.
std::string selfExecutable();

// For a static initializer of the test file: when the environment variable `variable` names one
// of `scenarios`, runs it and ends the process with its code (1 when it throws, 2 for a name it
// does not know); otherwise returns 0 and the tests run as usual.
int runScenarioIfAsked(const char* variable, const std::map<std::string, std::function<int()>>& scenarios);

// An environment whose home, data, configuration, cache and runtime folders lie in `home`
// (made owner-only), without an X display.
std::map<std::string, std::string> privateHomeEnvironment(const std::filesystem::path& home);

enum class SessionBus {
    withKeyring,           // gnome-keyring's Secret Service, unlocked
    withoutSecretService,  // a bus that activates no services at all
};

// Runs `argv` with `env` in a private D-Bus session of its own; `home` holds the bus's files.
ProcessResult runInSessionBus(const std::vector<std::string>& argv,
                              const std::map<std::string, std::string>& env,
                              const std::filesystem::path& home, SessionBus bus);

}  // namespace test_support
