/*
 * Runs the probe against virtual X servers with and without XTEST, which decides accessibility
 * alone, and then with no display at all, where both permissions read as missing.
 */
#include "platform/linux/x11_permission_probe.h"

#include "tests/support/virtual_display.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

using platform::Permission;

TEST(X11PermissionProbe, ReadsWhatTheDisplayOffers) {
    struct Case {
        const char* name;
        std::vector<std::string> xvfbArguments;
        bool accessibility, screenRecording;
    };
    const std::vector<Case> cases = {
        {"a display with XTEST", {}, true, true},
        {"a display without XTEST", {"-extension", "XTEST"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Extensions are fixed when the server starts, so each case needs its own.
        test_support::VirtualDisplay display(320, 200, c.xvfbArguments);
        platform::X11PermissionProbe probe(display.name());
        EXPECT_EQ(probe.isGranted(Permission::accessibility), c.accessibility);
        EXPECT_EQ(probe.isGranted(Permission::screenRecording), c.screenRecording);
        probe.request(Permission::accessibility);  // nothing to ask on X11
    }
}

TEST(X11PermissionProbe, NoDisplayReadsBothMissing) {
    std::optional<std::string> saved;
    // Copied into a string, since the pointer from getenv may not survive unsetenv.
    if (const char* display = std::getenv("DISPLAY")) saved = display;
    unsetenv("DISPLAY");
    platform::X11PermissionProbe fromEnvironment;
    EXPECT_FALSE(fromEnvironment.isGranted(Permission::accessibility));
    EXPECT_FALSE(fromEnvironment.isGranted(Permission::screenRecording));
    // Later tests in this process need the variable back; the EXPECTs above don't return on
    // failure, so this is still reached.
    if (saved) setenv("DISPLAY", saved->c_str(), 1);
}

}  // namespace
