// The lines typed into terminals, kept beside the policy's approvals: found again by another
// process and through any spelling of the folder, unknown when they cannot be read or kept, and
// never more than a bounded file that only the owner may read.
#include "agent-policy/src/classify.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "agent-policy/src/store.h"
#include "tests/support/temp_dir.h"

namespace agent_policy::classify {
namespace {

namespace fs = std::filesystem;
using agent_core::Action;
using agent_core::AppIdentity;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

Action key(std::string text) {
    return Action{Action::Key{std::move(text)}};
}
Action type(std::string text) {
    return Action{Action::Type{std::move(text)}};
}

// A terminal window as the desktop names it: by the mark it put there (made of `n`) the first
// time it looked at the window, `fresh` when this look put it there.
AppIdentity terminal(unsigned n, bool fresh = false, std::uint64_t window = 0x400001) {
    std::string mark = std::to_string(n);
    mark.insert(0, 32 - mark.size(), '0');
    return AppIdentity{"XTerm", "XTerm", window, mark, fresh};
}

const AppIdentity kWindowA = terminal(1);
const AppIdentity kWindowB = terminal(2, false, 0x600001);
const Finding kDeletes{ApprovalClass::destructive_command(),
                       "rm -rf ~/x (deletes files permanently, not to the Trash)"};
const std::string kNothingKept = "nothing is kept of what was typed into this window";

Finding unreadable(const std::string& why) {
    return {ApprovalClass::destructive_command(), "a command line that could not be read: " + why};
}

// Whether the Return in `app` is asked about as a line that could not be read, and why.
std::string unreadable_reason(const PendingLines& lines, const AppIdentity& app) {
    const std::vector<Finding> found = lines.completed(key("Return"), app);
    const std::string prefix = "a command line that could not be read: ";
    if (found.size() != 1 || !found[0].text.starts_with(prefix)) return "(not asked as unreadable)";
    return found[0].text.substr(prefix.size());
}

TEST(PendingLinesKept, ALineBegunInAProcessThatEndedIsJudgedWholeInTheNext) {
    TempDir dir;
    const fs::path folder = dir / "policy";
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        PendingLines lines(folder);
        lines.new_window(terminal(1, true));
        lines.carried_out(type("r"), kWindowA);
        lines.carried_out(type("m -rf ~/x"), kWindowA);
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);

    PendingLines next(folder);
    EXPECT_EQ(next.completed(key("Return"), kWindowA), std::vector<Finding>{kDeletes});
    // Another window, or no app at all, has a line of its own.
    next.new_window(terminal(2, true, 0x600001));
    EXPECT_TRUE(next.completed(key("Return"), kWindowB).empty());
    EXPECT_TRUE(next.completed(key("Return"), std::nullopt).empty());
    // Once run, the line is gone for every process.
    next.carried_out(key("Return"), kWindowA);
    EXPECT_TRUE(PendingLines(folder).completed(key("Return"), kWindowA).empty());
}

TEST(PendingLinesKept, AnySpellingOfTheFolderFindsTheSameLines) {
    TempDir dir;
    fs::create_directory(dir / "policy");
    fs::create_directory_symlink(dir / "policy", dir / "one");
    fs::create_directory_symlink(dir / "policy", dir / "two");
    PendingLines(dir / "one").new_window(terminal(1, true));
    PendingLines(dir / "one").carried_out(type("r"), kWindowA);
    PendingLines(dir / "two" / "").carried_out(type("m -rf ~/x"), kWindowA);
    EXPECT_EQ(PendingLines(dir / "policy" / ".").completed(key("Return"), kWindowA),
              std::vector<Finding>{kDeletes});
    // ctrl+u in one window leaves the other window's line as it was.
    PendingLines(dir / "two").new_window(terminal(2, true, 0x600001));
    PendingLines(dir / "one").carried_out(type("ls"), kWindowB);
    PendingLines(dir / "two").carried_out(key("ctrl+u"), kWindowB);
    EXPECT_EQ(PendingLines(dir / "one").completed(key("Return"), kWindowA), std::vector<Finding>{kDeletes});
    // Only the owner may read what was typed.
    struct stat info {};
    ASSERT_EQ(stat((dir / "policy" / "lines.json").c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

// A lines file that cannot be read makes every line unknown: its Return is asked about, and the
// file is left for a person to look at. A change that could not be kept leaves that window's line
// unknown until it is run.
TEST(PendingLinesKept, LinesThatCannotBeReadOrKeptAreUnknown) {
    struct Case {
        const char* label;
        void (*make)(const fs::path& file);
        std::string why;  // the end of the reason
    };
    const Case cases[] = {
        {"not JSON", [](const fs::path& f) { writeFile(f, "{\"version\": 1, \"lines\": ["); },
         "EOF while parsing a list at line 1 column 25)"},
        {"a cursor past the line's end",
         [](const fs::path& f) {
             writeFile(
                 f, R"({"version":2,"lines":[{"app":"XTerm","mark":"1","name":"","text":"ls","cursor":3}]})");
         },
         "a line's cursor lies past its end)"},
        {"lines of windows known by their X ids alone",
         [](const fs::path& f) {
             writeFile(
                 f, R"({"version":1,"lines":[{"app":"XTerm","window":4194305,"name":"","text":"echo ","cursor":5}]})");
         },
         "it knew windows by their X ids, which X gives again to new windows: remove it once the terminals "
         "open now are closed)"},
        {"nested past the outside reader's limit",
         [](const fs::path& f) { writeFile(f, std::string(200, '[') + std::string(200, ']')); },
         "recursion limit exceeded at line 1 column 128)"},
        {"a version to come", [](const fs::path& f) { writeFile(f, R"({"version":3,"lines":[]})"); },
         "version 3 is not known)"},
        {"a folder", [](const fs::path& f) { fs::create_directory(f); }, "Is a directory (os error 21))"},
        {"a FIFO", [](const fs::path& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }, "not a regular file)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        TempDir dir;
        const fs::path file = dir / "lines.json";
        c.make(file);
        const bool regular = fs::is_regular_file(file);
        const std::string before = regular ? readFile(file) : "";
        PendingLines lines(dir.path());
        // A window new to the desktop cannot be kept as new either.
        lines.new_window(terminal(1, true));
        const std::string why = unreadable_reason(lines, kWindowA);
        EXPECT_TRUE(why.starts_with("the typed lines could not be read (" + file.string() + ": ")) << why;
        EXPECT_TRUE(why.ends_with(c.why)) << why;
        lines.carried_out(type("ls"), kWindowA);
        if (regular) {
            EXPECT_EQ(readFile(file), before);
        }

        // Mended, the file is read again; the line changed meanwhile stays unknown until it runs,
        // and a window kept nowhere is unknown to every other process.
        fs::remove(file);
        EXPECT_EQ(unreadable_reason(PendingLines(dir.path()), kWindowA), kNothingKept);
        EXPECT_TRUE(unreadable_reason(lines, kWindowA).starts_with("the typed line could not be kept ("));
        lines.carried_out(key("Return"), kWindowA);
        lines.carried_out(type("rm -rf ~/x"), kWindowA);
        EXPECT_EQ(PendingLines(dir.path()).completed(key("Return"), kWindowA),
                  std::vector<Finding>{kDeletes});
    }
}

// Long lines in many windows keep the file within its bound: the oldest give up their text and
// are asked about when run; the line typed last is still followed whole.
TEST(PendingLinesKept, ManyLongLinesKeepTheFileBounded) {
    TempDir dir;
    PendingLines lines(dir.path());
    const std::string long_line(PendingLines::kLineLimit - 20, 'a');
    constexpr int kWindows = 6;
    for (unsigned i = 0; i < kWindows; ++i) {
        lines.new_window(terminal(i, true));
        lines.carried_out(type(long_line), terminal(i));
    }
    const AppIdentity last = terminal(kWindows - 1);
    lines.carried_out(type(";rm -rf ~/x"), last);
    EXPECT_LE(fs::file_size(dir / "lines.json"), FsPolicyStore::kLinesFileBytes);
    EXPECT_EQ(PendingLines(dir.path()).completed(key("Return"), terminal(0)),
              std::vector<Finding>{unreadable("it was too long to keep with the lines of other windows")});
    const std::vector<Finding> found = PendingLines(dir.path()).completed(key("Return"), last);
    ASSERT_FALSE(found.empty());
    EXPECT_TRUE(found.back().text.ends_with("(deletes files permanently, not to the Trash)"))
        << found.back().text;
}

// A window's line belongs to the window's life, known by its mark: a window the desktop has just
// marked starts empty, whatever another window with its id (closed, or on another display) left;
// a marked window whose line is kept nowhere, and a window that could not be marked, are unknown.
TEST(PendingLinesKept, AWindowsLineBelongsToTheWindowsLife) {
    // Three windows that X gave one id: one closed, its successor, one on another display.
    const AppIdentity closed = terminal(1);
    const AppIdentity successor = terminal(2);
    const AppIdentity elsewhere = terminal(3);
    struct Case {
        const char* label;
        std::vector<std::pair<Action, AppIdentity>> before;  // each window marked first as new
        std::optional<AppIdentity> at;
        std::vector<Finding> expected;  // of a Return there
    };
    const Case cases[] = {
        {"a new window with the id of one closed on a pending echo",
         {{type("echo "), closed}, {type("rm -rf ~/x"), successor}},
         successor,
         {kDeletes}},
        {"a harmless first line in the window that got a closed one's id",
         {{type("rm -rf ~/"), closed}, {type("ls"), successor}},
         successor,
         {}},
        {"ctrl+u on another display's window with the same id",
         {{type("rm -rf ~/x"), closed}, {type("ls"), elsewhere}, {key("ctrl+u"), elsewhere}},
         closed,
         {kDeletes}},
        {"a line begun on another display's window with the same id",
         {{type("echo "), elsewhere}, {type("rm -rf ~/x"), closed}},
         closed,
         {kDeletes}},
        {"a window the desktop has just marked", {}, terminal(2, true), {}},
        {"a marked window whose line was never kept", {{key("F1"), elsewhere}}, closed, {unreadable(kNothingKept)}},
        {"a window that could not be marked",
         {},
         AppIdentity{"XTerm", "XTerm", 0x400001},
         {unreadable("the window could not be told apart from one that had its id before")}},
        {"an app whose windows are not told apart", {}, AppIdentity{"XTerm", "XTerm"}, {}},
        {"keys that reached no app", {}, std::nullopt, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        for (const bool kept : {true, false}) {
            SCOPED_TRACE(kept ? "kept in a store" : "kept by the policy alone");
            TempDir dir;
            PendingLines in_store(dir.path());
            PendingLines alone;
            PendingLines& lines = kept ? in_store : alone;
            for (const auto& [action, app] : c.before) {
                AppIdentity first = app;
                first.newly_marked = true;
                lines.new_window(first);
                lines.carried_out(action, app);
            }
            if (c.at) lines.new_window(*c.at);  // as the Return is judged
            EXPECT_EQ(lines.completed(key("Return"), c.at), c.expected);
        }
    }
}

// Past its bound the store forgets the least recently changed windows' lines, which are then
// unknown, never empty; the line of keys that reached no app is never forgotten.
TEST(PendingLinesKept, ForgottenLinesAreUnknown) {
    TempDir dir;
    PendingLines lines(dir.path());
    lines.carried_out(type("rm -rf ~/"), std::nullopt);
    lines.new_window(terminal(0, true));
    lines.carried_out(type("rm -rf ~/x"), terminal(0));
    for (unsigned i = 1; i <= FsPolicyStore::kStoredWindows; ++i) lines.new_window(terminal(i, true));
    EXPECT_EQ(lines.completed(key("Return"), terminal(0)), std::vector<Finding>{unreadable(kNothingKept)});
    EXPECT_TRUE(lines.completed(key("Return"), terminal(1)).empty());
    EXPECT_EQ(lines.completed(type("x\n"), std::nullopt), std::vector<Finding>{kDeletes});
    Expected<std::vector<StoredLine>> kept = FsPolicyStore(dir.path()).read_lines();
    ASSERT_TRUE(kept.ok()) << kept.error();
    EXPECT_EQ(kept->size(), FsPolicyStore::kStoredWindows + 1);
}

}  // namespace
}  // namespace agent_policy::classify
