/*
 * Checks how a program search path is taken from the user's login shell. The steps fit together:
 * choose a shell, run printCommand in it, cut the path out from between two markers, merge it with
 * the current path and fallback folders, then find a program in the result. File checks are passed
 * in as functions, so only the last test starts real processes.
 */
#include "kit/login_shell_path.h"

#include "tests/support/process.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

using kit::LoginShellPath;

TEST(LoginShellPath, ShellIsTheOwnersWhenSupportedElseTheDefault) {
    // The name after the last slash must match a supported shell in full, so bashful fails, and
    // the path must be absolute, so a bare zsh falls back to /bin/sh.
    const struct {
        std::optional<std::string> user;
        std::string expected;
    } cases[] = {
        {std::nullopt, "/bin/sh"},
        {"/bin/bash", "/bin/bash"},
        {"/opt/homebrew/bin/bash", "/opt/homebrew/bin/bash"},
        {"/usr/bin/dash", "/usr/bin/dash"},
        {"/bin/ksh/", "/bin/ksh/"},  // a trailing slash does not hide the name
        {"/usr/bin/fish", "/bin/sh"},
        {"/bin/tcsh", "/bin/sh"},
        {"zsh", "/bin/sh"},
        {"", "/bin/sh"},
        {"/", "/bin/sh"},
        {"/bin/bashful", "/bin/sh"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoginShellPath::shell(c.user), c.expected) << c.user.value_or("(none)");
    }
}

TEST(LoginShellPath, ParseCutsThePathOutOfWhateverTheShellPrinted) {
    const std::string start(LoginShellPath::startMarker);
    const std::string end(LoginShellPath::endMarker);
    // The path runs from the first start marker to the first end marker after it. Hence a second
    // start marker stays in the result in the last row, and an end marker before the start is
    // passed over. Surrounding whitespace is trimmed, and text without a slash is no path.
    const struct {
        std::string output;
        std::optional<std::string> expected;
    } cases[] = {
        {"Welcome back!\n\x1b]0;title\x07" + start + "/usr/bin:/bin" + end + "\n% ", "/usr/bin:/bin"},
        {start + " \n/a b:/c\t\n" + end, "/a b:/c"},
        {end + "/usr/bin" + start, std::nullopt},  // the only end marker comes first
        {end + start + "/x" + end, "/x"},
        {start + "   " + end, std::nullopt},
        {start + "bin:sbin" + end, std::nullopt},  // no "/"
        {start + "/usr/bin", std::nullopt},
        {"nothing at all", std::nullopt},
        {start + start + "/a" + end + "/b" + end, start + "/a"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(LoginShellPath::parse(c.output), c.expected) << c.output;
    }
}

TEST(LoginShellPath, MergeKeepsLoginThenCurrentThenExistingFallbacks) {
    std::vector<std::string> asked;
    const auto exists = [&asked](const std::set<std::string>& present) {
        return [&asked, present](const std::string& path) {
            asked.push_back(path);
            return present.count(path) > 0;
        };
    };
    // The current path adds only /c, as /b and /a are known and the empty entry is dropped.
    // Fallback /c is then already present and not probed; /d exists and is added, /e does not.
    EXPECT_EQ(LoginShellPath::merge("/a:/b", "/b:/c::/a", {"/c", "/d", "/e"}, exists({"/d"})), "/a:/b:/c:/d");
    EXPECT_EQ(asked, (std::vector<std::string>{"/d", "/e"}));

    EXPECT_EQ(LoginShellPath::merge(std::nullopt, "", {"/d", "/e"}, exists({"/d", "/e"})), "/d:/e");
    EXPECT_EQ(LoginShellPath::merge(std::nullopt, "", {"/d", "/e"}, exists({})), "");
    // Exact texts: a trailing slash makes another entry; nothing is trimmed.
    EXPECT_EQ(LoginShellPath::merge(":/usr/bin/:", "/usr/bin: /x", {}, exists({})), "/usr/bin/:/usr/bin: /x");
    EXPECT_EQ(LoginShellPath::merge("/a:/a", "/a", {"/a", ""}, exists({""})), "/a");
}

TEST(LoginShellPath, FindTakesTheFirstEntryThatHasTheProgram) {
    // The double slash comes from joining the entry "/four/", a slash and the name: find does not
    // tidy the path.
    const std::set<std::string> executable = {"/two/claude", "/three/claude", "/four//claude"};
    const auto isExecutable = [&](const std::string& path) { return executable.count(path) > 0; };
    EXPECT_EQ(LoginShellPath::find("claude", "/one:/two:/three", isExecutable), "/two/claude");
    EXPECT_EQ(LoginShellPath::find("claude", "::/one::/three", isExecutable), "/three/claude");
    EXPECT_EQ(LoginShellPath::find("claude", "/four/", isExecutable), "/four//claude");
    EXPECT_EQ(LoginShellPath::find("claude", "/one", isExecutable), std::nullopt);
    EXPECT_EQ(LoginShellPath::find("claude", "", isExecutable), std::nullopt);
}

TEST(LoginShellPath, EverySupportedShellPrintsExactlyTheMarkersAndItsPath) {
    for (const std::string shell : {"sh", "dash", "bash", "zsh", "ksh"}) {
        if (!test_support::haveProgram(shell)) continue;
        // The entry with a space shows that the command keeps the value in one piece; the exact
        // match also rules out a newline at the end.
        const auto result = test_support::runProcess({shell, "-c", LoginShellPath::printCommand},
                                                     {{"PATH", "/usr/bin:/bin:/with space"}});
        EXPECT_EQ(result.output, std::string(LoginShellPath::startMarker) + "/usr/bin:/bin:/with space" +
                                     std::string(LoginShellPath::endMarker))
            << shell;
    }
}

}  // namespace
