/*
 * Splits a command line into commands and words in one pass over its bytes, and finds the
 * arguments of a git subcommand among such words. The splitter builds up a word, moves it into the
 * current command at a blank, and moves that command into the result at a separator. The quoting
 * function goes the other way, from words back to one line.
 */
#include "agent-policy/src/shell.h"

#include <algorithm>
#include <array>

namespace agent_policy::shell {

namespace {

bool is_separator(char c) {
    switch (c) {
        case '\n':
        case '&':
        case '(':
        case ')':
        case ';':
        case '<':
        case '>':
        case '`':
        case '|':
            return true;
        default:
            return false;
    }
}

bool is_blank(char c) {
    return c == ' ' || c == '\t' || c == '\r';
}

// git's global options that take the next word as their value.
constexpr std::array<std::string_view, 9> kGitOptionsWithValue = {
    "-c",          "-C",           "--git-dir",     "--work-tree",   "--namespace",
    "--exec-path", "--config-env", "--attr-source", "--super-prefix"};

}  // namespace

// Every character the walk treats specially is ASCII, and no byte of a multi-byte UTF-8
// sequence is, so walking bytes reads the line exactly as walking characters would.
std::vector<Command> shell_commands(std::string_view line, bool honour_quotes) {
    std::vector<Command> commands;
    Command current;
    std::string word;
    // Tells an empty quoted word from no word at all: '' sets it and yields an empty word, while
    // two blanks in a row yield none.
    bool started = false;

    auto end_word = [&] {
        if (started) current.push_back(std::move(word));
        word.clear();
        started = false;
    };
    auto end_command = [&] {
        end_word();
        // Separators in a row leave nothing here, so "a && b" gives two commands, not three.
        if (!current.empty()) commands.push_back(std::move(current));
        current.clear();
    };

    for (std::size_t i = 0; i < line.size(); ++i) {
        char c = line[i];
        if (c == '"' || c == '\'') {
            started = true;
            if (honour_quotes) {
                std::size_t close = line.find(c, i + 1);
                // A quote without a partner runs to the end of the line.
                std::size_t stop = close == std::string_view::npos ? line.size() : close;
                word.append(line.substr(i + 1, stop - i - 1));
                i = stop;  // the closing quote, or the end
            }
        } else if (c == '\\' && honour_quotes) {
            // A backslash that ends the line has nothing to escape and is kept as itself.
            if (i + 1 < line.size()) ++i;
            word.push_back(line[i]);
            started = true;
        } else if (is_separator(c)) {
            end_command();
        } else if (is_blank(c)) {
            end_word();
        } else {
            word.push_back(c);
            started = true;
        }
    }
    end_command();
    return commands;
}

std::string_view basename(std::string_view word) {
    std::size_t cut = word.find_last_of("/\\");
    return cut == std::string_view::npos ? word : word.substr(cut + 1);
}

std::string quoted_line(const std::vector<std::string>& words) {
    auto plain = [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("@%+=:,./_-").find(c) != std::string_view::npos;
    };
    std::string line;
    for (const std::string& word : words) {
        if (&word != &words.front()) line += ' ';
        // std::all_of is true for an empty word, so emptiness is tested first; otherwise the word
        // would vanish from the line.
        if (!word.empty() && std::all_of(word.begin(), word.end(), plain)) {
            line += word;
            continue;
        }
        line += '\'';
        for (char c : word) {
            // Single quotes cannot hold a single quote, so they are closed, an escaped quote is
            // added and new ones are opened: it's becomes 'it'\''s'.
            if (c == '\'')
                line += "'\\''";
            else
                line += c;
        }
        line += '\'';
    }
    return line;
}

// Tries each word but the last as git, so a wrapper in front is passed over: "sudo git -C repo
// push origin main" with "push" gives "origin" and "main".
std::vector<std::vector<std::string>> git_subcommand_args(const std::vector<std::string>& words,
                                                          std::string_view sub) {
    std::vector<std::vector<std::string>> found;
    for (std::size_t i = 0; i + 1 < words.size(); ++i) {
        if (basename(words[i]) != "git") continue;
        std::size_t j = i + 1;
        while (j < words.size()) {
            const std::string& w = words[j];
            if (w.empty() || w[0] != '-') {
                if (w == sub)
                    found.emplace_back(words.begin() + static_cast<std::ptrdiff_t>(j + 1), words.end());
                break;
            }
            bool takes_value = std::find(kGitOptionsWithValue.begin(), kGitOptionsWithValue.end(), w) !=
                               kGitOptionsWithValue.end();
            // Steps over the value too, so the "repo" in "-C repo" is not taken for a subcommand;
            // "--git-dir=x" is not in the table and counts as one word.
            j += takes_value ? 2 : 1;
        }
    }
    return found;
}

}  // namespace agent_policy::shell
