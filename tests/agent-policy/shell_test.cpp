#include "agent-policy/src/shell.h"

#include <gtest/gtest.h>

namespace agent_policy::shell {
namespace {

using Commands = std::vector<Command>;

struct SplitCase {
    std::string line;
    bool honour_quotes;
    Commands expected;
};

TEST(ShellCommands, SplitsLinesIntoSimpleCommands) {
    const SplitCase cases[] = {
        {"echo x > file", true, {{"echo", "x"}, {"file"}}},
        {"a && b", true, {{"a"}, {"b"}}},
        {"a || b;; c", true, {{"a"}, {"b"}, {"c"}}},
        {"a\nb&c(d)e;f<g>h`i|j",
         true,
         {{"a"}, {"b"}, {"c"}, {"d"}, {"e"}, {"f"}, {"g"}, {"h"}, {"i"}, {"j"}}},
        {"  ls \t -l\r x  ", true, {{"ls", "-l", "x"}}},
        {"", true, {}},
        {"&&;|", true, {}},
        // Quotes honoured: separators and blanks inside them are part of the word.
        {"sh -c 'ls; rm x'", true, {{"sh", "-c", "ls; rm x"}}},
        {"echo \"a 'b' c\"d", true, {{"echo", "a 'b' cd"}}},
        {"echo '' x", true, {{"echo", "", "x"}}},
        {"echo 'unterminated; rm x", true, {{"echo", "unterminated; rm x"}}},
        {"echo \"no \\\" escapes\" x", true, {{"echo", "no \\", "escapes x"}}},
        // Backslashes.
        {"echo a\\ b\\;c", true, {{"echo", "a b;c"}}},
        {"echo x\\", true, {{"echo", "x\\"}}},
        {"echo a\\ b", false, {{"echo", "a\\", "b"}}},
        // Quotes not honoured: dropped, and separators inside them split.
        {"sh -c 'ls; rm x'", false, {{"sh", "-c", "ls"}, {"rm", "x"}}},
        {"echo '' x", false, {{"echo", "", "x"}}},
        {"echo \"a b\"", false, {{"echo", "a", "b"}}},
        // Nothing is expanded or a comment.
        {"echo $HOME {a,b} # c !d *", true, {{"echo", "$HOME", "{a,b}", "#", "c", "!d", "*"}}},
        {"grüße > ü", true, {{"grüße"}, {"ü"}}},
    };
    for (const SplitCase& c : cases) {
        EXPECT_EQ(shell_commands(c.line, c.honour_quotes), c.expected)
            << c.line << " (quotes honoured: " << c.honour_quotes << ")";
    }
}

TEST(ShellBasename, TakesTheLastPathComponent) {
    EXPECT_EQ(basename("/usr/bin/git"), "git");
    EXPECT_EQ(basename("C:\\tools\\rm"), "rm");
    EXPECT_EQ(basename("a/b\\c"), "c");
    EXPECT_EQ(basename("rm"), "rm");
    EXPECT_EQ(basename("dir/"), "");
    EXPECT_EQ(basename(""), "");
}

struct GitCase {
    Command words;
    std::string sub;
    std::vector<std::vector<std::string>> expected;
};

TEST(GitSubcommandArgs, FindsEveryInvocationPastGlobalOptions) {
    const GitCase cases[] = {
        {{"git", "-C", "repo", "push", "origin", "main"}, "push", {{"origin", "main"}}},
        {{"git", "push"}, "push", {{}}},
        {{"git", "status"}, "push", {}},
        {{"echo", "git"}, "push", {}},
        {{"/usr/bin/git", "push", "x"}, "push", {{"x"}}},
        {{"Git", "push", "x"}, "push", {}},
        {{"git", "-c", "a=b", "--git-dir", "d", "--work-tree", "w", "--namespace", "n", "--exec-path", "e",
          "--config-env", "c", "--attr-source", "s", "--super-prefix", "p", "push", "o"},
         "push",
         {{"o"}}},
        {{"git", "--no-pager", "-p", "--bare", "push", "o"}, "push", {{"o"}}},
        // The value of -C is skipped even when it looks like the subcommand.
        {{"git", "-C", "push", "status"}, "push", {}},
        // An empty word is a subcommand (and not this one).
        {{"git", "", "push"}, "push", {}},
        // Two invocations in one word list give two entries, each with every word after it.
        {{"git", "push", "a", "git", "push", "b"}, "push", {{"a", "git", "push", "b"}, {"b"}}},
        {{"git", "-C"}, "push", {}},
    };
    for (const GitCase& c : cases) {
        EXPECT_EQ(git_subcommand_args(c.words, c.sub), c.expected) << ::testing::PrintToString(c.words);
    }
}

}  // namespace
}  // namespace agent_policy::shell
