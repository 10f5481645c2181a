#pragma once
// Reading a shell command line without running a shell: the simple commands of a line, in one
// of two readings, and the arguments of a git subcommand among a command's words. Pure
// functions; any thread may call them.
//
// Reading 1 honours quotes and backslashes. Reading 2 drops the quote characters and takes
// backslashes as ordinary characters, so a separator inside quotes splits commands: the script
// given to "sh -c" is read as commands of its own. Callers that read a line twice take reading
// 1 first.

#include <string>
#include <string_view>
#include <vector>

namespace agent_policy::shell {

// One simple command: its words, never an empty list.
using Command = std::vector<std::string>;

// The simple commands of `line` in order. Separators are line feed, "&", "(", ")", ";", "<",
// ">", "`" and "|" (so "&&" and "||" make no empty command and a redirection's target is a
// command of its own); blanks are space, tab and carriage return. "$", "{", "}", "#", "!" and
// "*" are ordinary characters: nothing is expanded, nothing is a comment.
std::vector<Command> shell_commands(std::string_view line, bool honour_quotes);

// The part of `word` after its last "/" or "\" (the whole word when it holds neither, empty
// when it ends with one).
std::string_view basename(std::string_view word);

// The command line that gives a program exactly `words` as its arguments: a word of letters,
// digits and @%+=:,./_- as it is, any other in single quotes (a quote inside as '\''), the
// empty word as ''; words separated by one space.
std::string quoted_line(const std::vector<std::string>& words);

// For every "git" among `words` (by last path component, case-sensitive, not the last word)
// whose subcommand, after git's own global options, is `sub`: the words after the subcommand.
std::vector<std::vector<std::string>> git_subcommand_args(const std::vector<std::string>& words,
                                                          std::string_view sub);

}  // namespace agent_policy::shell
