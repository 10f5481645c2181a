/*
 * Checks how git pushes in a command line are found and graded, then how those hits combine with
 * the other detection tables. Each expected StopMatch holds the evidence text, a reason, a flag
 * that is true for the weak "publishes" hits, and the stop condition. The line is read twice, and
 * hits with equal evidence are merged, a strong one replacing a weak one. The last tests cover the
 * protected branch pattern and the order in which the combined detectors report.
 */
#include <gtest/gtest.h>

#include "agent-policy/src/stop.h"

namespace agent_policy::stop {
namespace {

// Compared in full against the reported reason, so the wording here and in the analysis must
// change together.
constexpr std::string_view kForced = "force-pushes, rewriting history other people have pulled";
constexpr std::string_view kDeleting = "deletes a remote branch others may hold";
constexpr std::string_view kBroad = "pushes refs this task did not create";
constexpr std::string_view kUnnamed = "pushes without naming the branch";
constexpr std::string_view kProtected = "pushes to a branch other people rely on";
constexpr std::string_view kPublishing = "publishes a branch to a remote";

constexpr auto kSend = StopCondition::ExternalSend;
constexpr auto kRewrite = StopCondition::SharedHistoryRewrite;

// Defaults suit the common row: an ordinary send whose evidence is the line as typed. The fields
// are filled by position, so a row that sets the evidence must also spell out the condition before
// it.
struct PushCase {
    std::string line;
    std::string_view reason;
    StopCondition condition = kSend;
    std::string evidence = {};  // the line itself when empty
};

TEST(GitPushAnalysis, RulesAndRefspecs) {
    // When several rules fit, one reason is reported: force beats delete in "--force --delete",
    // and --follow-tags beats the protected name main. A refspec is judged by its destination, so
    // HEAD:main counts as main, and one risky refspec decides for all. A leading plus keeps the
    // protected reason but changes the condition to a history rewrite. Options that take a value
    // shift the rest: in "--repo origin feature", origin is the value and feature the remote, so
    // no branch is named.
    const PushCase cases[] = {
        {"git push", kUnnamed},
        {"git push origin", kUnnamed},
        {"git push origin feature", kPublishing},
        {"git push origin main", kProtected},
        {"git push origin HEAD:main", kProtected},
        {"git push origin HEAD:refs/heads/main", kProtected},
        {"git push origin Release/1.0", kProtected},
        {"git push origin hotfix/x", kProtected},
        {"git push origin PRODUCTION", kProtected},
        {"git push origin HEAD", kProtected},
        {"git push origin head", kProtected},
        {"git push origin @", kProtected},
        {"git push origin feature:", kProtected},
        {"git push origin HEAD:refs/tags/nightly", kProtected},
        {"git push origin refs/heads/", kProtected},
        {"git push origin 'refs/heads/*'", kProtected, kSend, "git push origin refs/heads/*"},
        {"git push origin +feature", kProtected, kRewrite},
        {"git push origin :feature", kProtected},
        {"git push origin feature +main", kProtected, kRewrite},
        {"git push origin +feature main", kProtected, kRewrite},
        {"git push origin release/", kPublishing},
        {"git push origin origin/main", kPublishing},
        {"git push origin refs/heads/feature", kPublishing},
        {"git push origin mainline", kPublishing},
        {"git push origin feature main", kProtected},
        {"git push origin main feature", kProtected},
        {"git push -f origin feature", kForced, kRewrite},
        {"git push -fu origin feature", kForced, kRewrite},
        {"git push --force-with-lease=feature origin feature", kForced, kRewrite},
        {"git push --force-if-includes origin feature", kForced, kRewrite},
        {"git push -F origin feature", kPublishing},
        {"git push -d origin feature", kDeleting},
        {"git push -ud origin feature", kDeleting},
        {"git push --delete origin feature", kDeleting},
        {"git push --force --delete origin feature", kForced, kRewrite},
        {"git push -f=x origin feature", kPublishing},
        {"git push --tags", kBroad},
        {"git push --all origin", kBroad},
        {"git push --mirror origin", kBroad},
        {"git push --follow-tags origin main", kBroad},
        {"git push --repo origin feature", kUnnamed},
        {"git push --repo=origin origin feature", kPublishing},
        {"git push -o ci.skip origin main", kProtected},
        {"git push --push-option ci.skip origin feature", kPublishing},
        {"git push -u origin feature", kPublishing},
        {"git push --verbose origin feature", kPublishing},
        {"git push origin -- --force", kPublishing},
        {"git push origin - feature", kPublishing},
        {"git -C repo push origin main", kProtected, kSend, "git push origin main"},
        {"cd x && /usr/bin/git push origin main", kProtected, kSend, "git push origin main"},
    };
    for (const PushCase& c : cases) {
        // Exactly one hit per row, whichever reading found it. The weak flag is derived from the
        // reason, so a new weak reason would have to be added to this comparison.
        std::vector<StopMatch> expected = {
            {c.evidence.empty() ? c.line : c.evidence, c.reason, c.reason == kPublishing, c.condition}};
        EXPECT_EQ(analyse_git_pushes(c.line), expected) << c.line;
    }
}

TEST(GitPushAnalysis, OneEntryPerDistinctPush) {
    // Equal evidence collapses even though the pushes are separate commands, unlike
    // classify_command, which merges only neighbouring findings.
    EXPECT_EQ(analyse_git_pushes("git push origin main; git push origin main"),
              (std::vector<StopMatch>{{"git push origin main", kProtected, false, kSend}}));
    // Different evidence keeps separate entries, in the order the pushes appear, each with its own
    // condition.
    EXPECT_EQ(analyse_git_pushes("git push origin a; git push -f origin b; git status"),
              (std::vector<StopMatch>{{"git push origin a", kPublishing, true, kSend},
                                      {"git push -f origin b", kForced, false, kRewrite}}));
    // The word push counts only as a git subcommand; as an argument of echo it gives nothing.
    EXPECT_EQ(analyse_git_pushes("git status && echo push"), std::vector<StopMatch>{});
    EXPECT_EQ(analyse_git_pushes(""), std::vector<StopMatch>{});
    // The evidence is trimmed of white space at both ends: a trailing empty word leaves none.
    EXPECT_EQ(analyse_git_pushes("git push origin ''"),
              (std::vector<StopMatch>{{"git push origin", kProtected, false, kSend}}));
}

TEST(GitPushAnalysis, QuotedPushesAndTheSecondReading) {
    // Inside the quoted script of sh -c, only the second reading sees the push.
    EXPECT_EQ(analyse_git_pushes("sh -c 'git push --force origin feature'"),
              (std::vector<StopMatch>{{"git push --force origin feature", kForced, false, kRewrite}}));
    // One quoted refspec holding a space: weak in the first reading, then replaced in place
    // by the strong hit of the second reading, which has equal evidence.
    EXPECT_EQ(analyse_git_pushes("git push origin 'feature --force'; git push origin x"),
              (std::vector<StopMatch>{{"git push origin feature --force", kForced, false, kRewrite},
                                      {"git push origin x", kPublishing, true, kSend}}));
    // Quotes and backslashes inside the word "git" still name git.
    EXPECT_EQ(analyse_git_pushes("g'i't push origin main"),
              (std::vector<StopMatch>{{"git push origin main", kProtected, false, kSend}}));
    // The shell drops the backslash and runs git, so the evidence shows the plain name.
    EXPECT_EQ(analyse_git_pushes("g\\it push -f origin x"),
              (std::vector<StopMatch>{{"git push -f origin x", kForced, false, kRewrite}}));
    // The literal stands for /usr/bin/"gi"\t. Path, quotes and backslash are all removed before
    // the name is compared.
    EXPECT_EQ(analyse_git_pushes("/usr/bin/\"gi\"\\t push origin"),
              (std::vector<StopMatch>{{"git push origin", kUnnamed, false, kSend}}));
    // A strong hit of the first reading wins over a later one with equal evidence.
    EXPECT_EQ(analyse_git_pushes("git push origin 'x --force' main"),
              (std::vector<StopMatch>{{"git push origin x --force main", kProtected, false, kSend}}));
}

// In many regex engines a plain end anchor also matches before a final line feed, which would
// accept "main\n". The pattern must not, and it must cover the whole name, so "mainx" and "xmain"
// fail.
TEST(ProtectedBranch, MatchesWholeNamesAndNotBeforeAFinalLineFeed) {
    // Letter case is ignored, and whatever follows release/ or hotfix/ may itself contain slashes.
    for (const char* name : {"main", "MASTER", "develop", "dev", "staging", "stage", "production", "prod",
                             "release/1", "hotfix/a/b"}) {
        EXPECT_EQ(protected_branch().find(name).outcome, Regex::Outcome::Match) << name;
    }
    // The prefixes need at least one character after the slash, and a line feed does not count as
    // one.
    for (const char* name :
         {"main\n", "release/", "hotfix/", "mainx", "xmain", "feature", "release/\n", ""}) {
        EXPECT_EQ(protected_branch().find(name).outcome, Regex::Outcome::NoMatch) << name;
    }
}

TEST(CombinedDetection, PushesFirstThenTheTables) {
    // Pushes are reported ahead of all table hits. The rm evidence stops at the matched text,
    // while the push evidence runs to the end of its command.
    EXPECT_EQ(detect_in_command("git push -f origin x && rm -rf / && git rebase main"),
              (std::vector<StopMatch>{
                  {"git push -f origin x", kForced, false, kRewrite},
                  {"rm -rf /", "destroys data that cannot be recovered", false,
                   StopCondition::IrreversibleDataLoss},
                  {"git rebase main", "rewrites history other people have pulled", false, kRewrite},
              }));
    // A tool-call subject also runs the connector table, and hits are not merged.
    EXPECT_EQ(detect_stop_conditions("mcp send Message git push origin main mail"),
              (std::vector<StopMatch>{
                  {"git push origin main mail", kProtected, false, kSend},
                  {"mail", "sends content outside this computer", false, kSend},
                  {"send Message", "sends content outside this computer", false, kSend},
              }));
    // The connector table does not run over a command line.
    EXPECT_EQ(detect_in_command("send message"), std::vector<StopMatch>{});
}

}  // namespace
}  // namespace agent_policy::stop
