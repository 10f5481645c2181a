// The computer's name: the pretty host name of machine-info, else the host name.

#include "platform/computer_name.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

namespace {

TEST(ComputerName, PrettyHostNameIsReadWithShellQuoting) {
    // Quoting is undone as a shell would: single quotes keep the double quotes inside them, and a
    // backslash keeps the space after it. Empty or blank values and commented lines give no name.
    const struct {
        std::string text;
        std::optional<std::string> name;
    } cases[] = {
        {"PRETTY_HOSTNAME=\"Ada's Laptop\"\nICON_NAME=computer\n", "Ada's Laptop"},
        {"PRETTY_HOSTNAME='Büro \"2\"'\n", "Büro \"2\""},
        {"CHASSIS=laptop\nPRETTY_HOSTNAME=Plain\n", "Plain"},
        {"PRETTY_HOSTNAME=Quoted\\ Space\n", "Quoted Space"},
        {"PRETTY_HOSTNAME=\n", std::nullopt},
        {"PRETTY_HOSTNAME=\"  \"\n", std::nullopt},
        {"# PRETTY_HOSTNAME=comment\nDEPLOYMENT=x\n", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::prettyHostNameFrom(c.text), c.name) << c.text;
}

TEST(ComputerName, FallsBackToTheHostName) {
    test_support::TempDir dir;
    test_support::writeFile(dir / "machine-info", "PRETTY_HOSTNAME=\"Studio Mac\"\n");
    EXPECT_EQ(platform::computerName(dir / "machine-info"), "Studio Mac");

    char host[256] = {};
    // The call may fill all but the last byte of the zeroed buffer, so the string built from it
    // below ends inside the array.
    ASSERT_EQ(gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(platform::computerName(dir / "missing"), std::string(host));
    // A file that exists but sets no name falls back just as a missing one does.
    test_support::writeFile(dir / "blank", "ICON_NAME=computer\n");
    EXPECT_EQ(platform::computerName(dir / "blank"), std::string(host));
}

}  // namespace
