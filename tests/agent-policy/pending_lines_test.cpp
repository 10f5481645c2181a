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

const AppIdentity kWindowA{"XTerm", "XTerm", 0x400001};
const AppIdentity kWindowB{"XTerm", "XTerm", 0x600001};
const Finding kDeletes{ApprovalClass::destructive_command(),
                       "rm -rf ~/x (deletes files permanently, not to the Trash)"};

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
    PendingLines(dir / "one").carried_out(type("r"), kWindowA);
    PendingLines(dir / "two" / "").carried_out(type("m -rf ~/x"), kWindowA);
    EXPECT_EQ(PendingLines(dir / "policy" / ".").completed(key("Return"), kWindowA),
              std::vector<Finding>{kDeletes});
    // ctrl+u in one window leaves the other window's line as it was.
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
                 f, R"({"version":1,"lines":[{"app":"XTerm","window":1,"name":"","text":"ls","cursor":3}]})");
         },
         "a line's cursor lies past its end)"},
        {"nested past the outside reader's limit",
         [](const fs::path& f) { writeFile(f, std::string(200, '[') + std::string(200, ']')); },
         "recursion limit exceeded at line 1 column 128)"},
        {"a version to come", [](const fs::path& f) { writeFile(f, R"({"version":2,"lines":[]})"); },
         "version 2 is not known)"},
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
        const std::string why = unreadable_reason(lines, kWindowA);
        EXPECT_TRUE(why.starts_with("the typed lines could not be read (" + file.string() + ": ")) << why;
        EXPECT_TRUE(why.ends_with(c.why)) << why;
        lines.carried_out(type("ls"), kWindowA);
        if (regular) {
            EXPECT_EQ(readFile(file), before);
        }

        // Mended, the file is read again; the line changed meanwhile stays unknown until it runs.
        fs::remove(file);
        EXPECT_TRUE(PendingLines(dir.path()).completed(key("Return"), kWindowA).empty());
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
    for (int i = 0; i < kWindows; ++i)
        lines.carried_out(type(long_line), AppIdentity{"XTerm", "XTerm", 0x400001u + i});
    const AppIdentity last{"XTerm", "XTerm", 0x400001u + kWindows - 1};
    lines.carried_out(type(";rm -rf ~/x"), last);
    EXPECT_LE(fs::file_size(dir / "lines.json"), FsPolicyStore::kLinesFileBytes);
    EXPECT_EQ(PendingLines(dir.path()).completed(key("Return"), AppIdentity{"XTerm", "XTerm", 0x400001}),
              std::vector<Finding>{unreadable("it was too long to keep with the lines of other windows")});
    const std::vector<Finding> found = PendingLines(dir.path()).completed(key("Return"), last);
    ASSERT_FALSE(found.empty());
    EXPECT_TRUE(found.back().text.ends_with("(deletes files permanently, not to the Trash)"))
        << found.back().text;
}

}  // namespace
}  // namespace agent_policy::classify
