// The X authority file named in the environment: the file libXau would pick by itself, and
// nothing changed where the owner named one or libXau would name none.

#include "platform/linux/x11_authority.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace {

// Keeps unset (nullopt) apart from set but empty (""), a difference the cases below rely on. The
// value is copied, so it survives later changes to the environment.
std::optional<std::string> variable(const char* name) {
    const char* value = std::getenv(name);
    return value ? std::optional<std::string>(value) : std::nullopt;
}

void setVariable(const char* name, const std::optional<std::string>& value) {
    if (value)
        ::setenv(name, value->c_str(), 1);
    else
        ::unsetenv(name);
}

TEST(X11AuthorityFile, IsTheFileLibXauPicksAndTheOwnersChoiceStays) {
    // The environment belongs to the whole process, so both values are put back at the end.
    const auto savedAuthority = variable("XAUTHORITY"), savedHome = variable("HOME");
    struct Case {
        std::optional<std::string> authority, home, expected;
    };
    // HOME "/" must not give a double slash. An empty XAUTHORITY counts as the owner's choice and
    // stays, while an empty HOME names no file, just like an unset one.
    const Case cases[] = {
        {std::nullopt, "/home/ann", "/home/ann/.Xauthority"},
        {std::nullopt, "/", "/.Xauthority"},
        {"/run/user/1000/gdm/Xauthority", "/home/ann", "/run/user/1000/gdm/Xauthority"},
        {"", "/home/ann", ""},
        {std::nullopt, std::nullopt, std::nullopt},
        {std::nullopt, "", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("XAUTHORITY " + c.authority.value_or("unset") + ", HOME " + c.home.value_or("unset"));
        setVariable("XAUTHORITY", c.authority);
        setVariable("HOME", c.home);
        platform::pinX11AuthorityFile();
        // EXPECT rather than ASSERT, so a failing case still reaches the restoring lines below.
        EXPECT_EQ(variable("XAUTHORITY"), c.expected);
    }
    setVariable("XAUTHORITY", savedAuthority);
    setVariable("HOME", savedHome);
}

}  // namespace
