/*
 * Pins down, value for value, which findings classify_command returns for a shell command line,
 * and checks the helpers skip_wrappers and has_flag directly. Expected findings come from two
 * small builders: one joins the shown command and a reason, the other pairs a stop condition with
 * the text that triggered it. The tables compare whole vectors, so an extra finding, a missing
 * one, a different order or one changed letter fails the row. Rows are independent of each other
 * and share only constant reason texts.
 */
#include <gtest/gtest.h>

#include "agent-policy/src/classify.h"

namespace agent_policy::classify {
namespace {

// Joins the command and its reason into one text: "rm x" with kDeletes becomes "rm x (deletes
// files permanently, not to the Trash)". The spacing and parentheses are part of what is compared.
Finding destructive(std::string display, std::string_view reason) {
    return {ApprovalClass::destructive_command(), display + " (" + std::string(reason) + ")"};
}
// Carries only the matched text, with no reason appended, so a stop finding and a destructive
// finding for the same command never compare equal.
Finding stop(StopCondition condition, std::string text) {
    return {condition, std::move(text)};
}

// These texts are compared as part of the finding, so rewording a reason in the classifier means
// changing it here too.
constexpr std::string_view kDeletes = "deletes files permanently, not to the Trash";
constexpr std::string_view kAdmin = "takes administrator rights";
constexpr std::string_view kKills = "kills running programs";
constexpr std::string_view kTree = "changes permissions on a whole tree";
constexpr std::string_view kDiscards = "discards work that is not committed";

// The line doubles as the expected display. A row therefore fits only a command that is shown
// exactly as typed; one whose quotes are dropped, or that yields two findings, needs the fuller
// Case table further down.
struct ReasonCase {
    std::string line;
    std::optional<std::string_view> reason;  // the one destructive_command finding, or none
};

// Single commands: whether the table fires, and with which reason.
TEST(ClassifyCommand, CommandTable) {
    // Many entries come in pairs that mark the edge of a rule: "kill -9 42" is reported but "kill
    // 42" is not, "dd" needs an of= operand, and "crontab -r" differs from "crontab -R" because
    // case counts. "git restore --staged f" only unstages, so it yields nothing, while a bare "git
    // restore" is still reported.
    const ReasonCase cases[] = {
        {"rm x", kDeletes},
        {"/bin/rm x", kDeletes},
        {"env rm x", kDeletes},
        {"nohup rm x", kDeletes},
        {"LANG=C rm x", kDeletes},
        {"env LANG=C time nice rm x", kDeletes},
        {"RM x", std::nullopt},
        {"A=/tmp rm x", std::nullopt},
        {"nice -n 5 rm x", kDeletes},
        {"srm x", kDeletes},
        {"rmdir d", kDeletes},
        {"unlink f", kDeletes},
        {"dd if=x of=y", "overwrites a file or disk"},
        {"dd if=x", std::nullopt},
        {"truncate -s 0 f", "overwrites a file"},
        {"newfs_apfs disk2", "rewrites a disk"},
        {"fdisk /dev/sda", "rewrites a disk"},
        {"diskutil eraseDisk APFS x disk2", "erases a disk"},
        {"diskutil zeroDisk disk2", "erases a disk"},
        {"diskutil partitionDisk disk2", "erases a disk"},
        {"diskutil list", std::nullopt},
        {"shutdown -h now", "shuts the computer down"},
        {"poweroff", "shuts the computer down"},
        {"kill -9 42", kKills},
        {"kill -KILL 42", kKills},
        {"kill -s TERM 42", kKills},
        {"kill 42", std::nullopt},
        {"pkill node", kKills},
        {"killall Finder", kKills},
        {"launchctl unload x.plist", "removes a system service"},
        {"launchctl list", std::nullopt},
        {"chmod -R 755 d", kTree},
        {"chmod --recursive 755 d", kTree},
        {"chown -hR me d", kTree},
        {"chmod -r 755 d", std::nullopt},
        {"chmod -R/ d", std::nullopt},
        {"chmod - d", std::nullopt},
        {"spctl --master-disable", "turns off app security checks"},
        {"csrutil disable", "changes a security setting"},
        {"crontab -r", "removes every scheduled job"},
        {"crontab -R", std::nullopt},
        {"crontab -l", std::nullopt},
        {"defaults delete com.x", "deletes an app's settings"},
        {"defaults read com.x", std::nullopt},
        {"find . -name x -delete", "deletes every file it finds"},
        {"find . -exec /bin/rm {} +", "deletes every file it finds"},
        {"find . -exec echo rm", std::nullopt},
        {"find . -name x", std::nullopt},
        {"git -C repo reset --hard", kDiscards},
        {"git reset --soft", std::nullopt},
        {"git clean -fdx", kDiscards},
        {"git clean --force", kDiscards},
        {"git clean -n", std::nullopt},
        {"git branch -D x", kDiscards},
        {"git branch -d x", std::nullopt},
        {"git branch --D x", std::nullopt},
        {"git stash drop", kDiscards},
        {"git stash clear", kDiscards},
        {"git stash pop", std::nullopt},
        {"git checkout -- f", kDiscards},
        {"git checkout main", std::nullopt},
        {"git restore f", kDiscards},
        {"git restore", kDiscards},
        {"git restore --staged f", std::nullopt},
        {"git status", std::nullopt},
        {"sudo ls", kAdmin},
        {"doas ls", kAdmin},
        {"su", kAdmin},
        {"ls -la", std::nullopt},
    };
    for (const ReasonCase& c : cases) {
        // Stays empty for a nullopt row, which then demands no finding of any kind, stop
        // conditions included.
        std::vector<Finding> expected;
        if (c.reason) expected.push_back(destructive(c.line, *c.reason));
        // EXPECT lets the loop go on after a mismatch, and the streamed line tells which row
        // failed.
        EXPECT_EQ(classify_command(c.line), expected) << c.line;
    }
}

// What a terminal on Linux runs: carriage returns end commands, scripts given to shells, the
// wrappers' options, and the Linux names of what the table knows by its macOS names.
TEST(ClassifyCommand, LinuxCommandLines) {
    const std::string rm_home = "rm -rf ~";
    // Shared by the rows where a script or split string is unpacked: the display is the inner
    // command, not the outer line. For "sh -c 'rm -rf ~'" the finding shows "rm -rf ~" alone.
    const auto deletes_home = destructive(rm_home, kDeletes);
    // The opposite of an unpacked script: a wrapper such as nice or timeout stays in the display,
    // so input and shown text are the same.
    const auto wrapped = [](std::string line) { return std::vector{destructive(line, kDeletes)}; };
    const auto down = [](std::string line) {
        return std::vector{destructive(line, "shuts the computer down")};
    };
    // Two findings for one command, the stop condition first, both showing the full line. Swapping
    // them would fail the comparison, which is order-sensitive.
    const auto lost = [](std::string line, std::string_view reason) {
        return std::vector{stop(StopCondition::IrreversibleDataLoss, line), destructive(line, reason)};
    };
    // Holds complete findings rather than a reason, because a row here may expect two of them or a
    // display that differs from its line.
    struct Case {
        std::string line;
        std::vector<Finding> expected;
    };
    // Position decides what counts as a script. In "bash script.sh -c 'rm -rf ~'" the -c comes
    // after the script name and belongs to that script, and with -x alone the quoted word is a
    // file name, so both expect nothing. For dd, the operand name matches in any case but the
    // device path does not: OF=/dev/sda is reported, and /dev/NULL is not taken for /dev/null. One
    // harmless of= does not excuse a second one.
    const Case cases[] = {
        {"echo hi\rrm -rf ~\r", {deletes_home}},
        {"echo hi\r\nrm -rf ~\r\n", {deletes_home}},
        {"sh -c 'rm -rf ~'", {deletes_home}},
        {"bash -c 'cd /; rm -rf ~'", {deletes_home}},
        {"bash -lc 'rm -rf ~'", {deletes_home}},
        {"/usr/bin/dash -ic \"rm -rf ~\"", {deletes_home}},
        {"zsh -o pipefail -c 'rm -rf ~' zsh", {deletes_home}},
        {"bash -c -- 'rm -rf ~'", {deletes_home}},
        {"sh -c \"sh -c 'rm -rf ~'\"", {deletes_home}},
        {"bash script.sh -c 'rm -rf ~'", {}},
        {"bash -x 'rm -rf ~'", {}},
        {"nice -n 5 rm x", wrapped("nice -n 5 rm x")},
        {"nice -5 rm x", wrapped("nice -5 rm x")},
        {"env -i rm x", wrapped("env -i rm x")},
        {"env -u NAME rm x", wrapped("env -u NAME rm x")},
        {"env --unset=NAME rm x", wrapped("env --unset=NAME rm x")},
        {"env -S 'rm -rf ~'", {deletes_home}},
        {"env -i -S'rm -rf' ~", {deletes_home}},
        {"env --split-string='rm -rf' ~", {deletes_home}},
        {"env -S 'ls -la'", {}},
        {"timeout 9 rm x", wrapped("timeout 9 rm x")},
        {"timeout -k 1 --signal KILL 9 rm x", wrapped("timeout -k 1 --signal KILL 9 rm x")},
        {"ionice -c3 rm x", wrapped("ionice -c3 rm x")},
        {"ionice -c 2 -n 7 rm x", wrapped("ionice -c 2 -n 7 rm x")},
        {"stdbuf -oL rm x", wrapped("stdbuf -oL rm x")},
        {"setsid -f rm x", wrapped("setsid -f rm x")},
        {"nohup rm x", wrapped("nohup rm x")},
        {"xargs -0 -n 1 -P 4 rm", wrapped("xargs -0 -n 1 -P 4 rm")},
        {"xargs -I{} rm {}", wrapped("xargs -I{} rm {}")},
        {"busybox rm x", wrapped("busybox rm x")},
        {"pkexec ls", {destructive("pkexec ls", kAdmin)}},
        {"doas ls", {destructive("doas ls", kAdmin)}},
        {"systemctl poweroff", down("systemctl poweroff")},
        {"systemctl --no-wall reboot", down("systemctl --no-wall reboot")},
        {"systemctl halt", down("systemctl halt")},
        {"systemctl suspend", down("systemctl suspend")},
        {"systemctl hibernate", down("systemctl hibernate")},
        {"loginctl poweroff", down("loginctl poweroff")},
        {"loginctl reboot", down("loginctl reboot")},
        {"reboot", down("reboot")},
        {"halt", down("halt")},
        {"systemctl status", {}},
        {"loginctl list-sessions", {}},
        {"wipefs -a /dev/sdb", lost("wipefs -a /dev/sdb", "rewrites a disk")},
        {"mkfs.ext4 /dev/sdb1", lost("mkfs.ext4 /dev/sdb1", "rewrites a disk")},
        {"mkfs -t vfat /dev/sdc", lost("mkfs -t vfat /dev/sdc", "rewrites a disk")},
        {"dd if=/dev/zero of=/dev/sda bs=1M", lost("dd if=/dev/zero of=/dev/sda bs=1M", "overwrites a file or disk")},
        {"dd OF=/dev/sda", lost("dd OF=/dev/sda", "overwrites a file or disk")},
        // Devices that discard or pass on what is written keep nothing that could be lost.
        {"dd if=/dev/sda of=/dev/null bs=1M", {}},
        {"dd if=/dev/zero of=/dev/zero count=1", {}},
        {"dd if=x of=/dev/stdout", {}},
        {"dd if=x of=/dev/stderr", {}},
        {"dd if=x of=/dev/null of=/dev/sdb", lost("dd if=x of=/dev/null of=/dev/sdb", "overwrites a file or disk")},
        {"dd if=x of=/dev/NULL", lost("dd if=x of=/dev/NULL", "overwrites a file or disk")},
        {"shred -u f", lost("shred -u f", kDeletes)},
        {"sudo wipefs -a /dev/sdb", {destructive("sudo wipefs -a /dev/sdb", kAdmin)}},
    };
    for (const Case& c : cases) EXPECT_EQ(classify_command(c.line), c.expected) << c.line;
}

// Findings of the first reading are followed by those of the second, and only neighbours are
// merged. One command gives x, x and shrinks to x; two commands give a, b, a, b, where no equal
// pair touches. This is why a line with two reported commands expects four entries.
TEST(ClassifyCommand, BothReadingsAndConsecutiveDuplicates) {
    // The two readings give the same finding twice in a row: one remains.
    EXPECT_EQ(classify_command("rm -rf build"), (std::vector{destructive("rm -rf build", kDeletes)}));
    // Equal findings that are not neighbours all remain.
    EXPECT_EQ(classify_command("rm a; rm b"),
              (std::vector{destructive("rm a", kDeletes), destructive("rm b", kDeletes),
                           destructive("rm a", kDeletes), destructive("rm b", kDeletes)}));
    // A command inside a quoted script is seen in the second reading only.
    EXPECT_EQ(classify_command("sh -c 'ls; rm x'"), (std::vector{destructive("rm x", kDeletes)}));
    // The administrator rule does not look at the command that follows.
    EXPECT_EQ(classify_command("sudo rm -rf build"), (std::vector{destructive("sudo rm -rf build", kAdmin)}));
    // The display keeps the wrappers.
    EXPECT_EQ(classify_command("env FOO=1 rm x"), (std::vector{destructive("env FOO=1 rm x", kDeletes)}));
    // A quoted empty word is a word in both readings, shown as an empty word.
    EXPECT_EQ(classify_command("rm '' x"), (std::vector{destructive("rm  x", kDeletes)}));
}

// The rule needs both a find-...-password subcommand and a flag that prints the secret, -w or -g.
// It gives a stop condition alone, with no destructive finding beside it.
TEST(ClassifyCommand, PasswordRule) {
    const std::string read = "security find-generic-password -s web -w";
    EXPECT_EQ(classify_command(read), (std::vector{stop(StopCondition::CredentialEntry, read)}));
    EXPECT_EQ(
        classify_command("/usr/bin/security find-internet-password -g x"),
        (std::vector{stop(StopCondition::CredentialEntry, "/usr/bin/security find-internet-password -g x")}));
    // Without -w or -g the tool lists the item's attributes but not its password, so nothing is
    // expected.
    EXPECT_EQ(classify_command("security find-generic-password -s web"), std::vector<Finding>{});
    // Has the flag but not the exact subcommand: the comparison is case-sensitive.
    EXPECT_EQ(classify_command("security find-generic-PASSWORD -w"), std::vector<Finding>{});
}

TEST(ClassifyCommand, StopConditionsOfTheWholeLineComeFirst) {
    // The stop evidence is just the stretch that matched, "rm -rf /", cut off inside the path,
    // while the destructive finding shows the whole command.
    EXPECT_EQ(classify_command("rm -rf /tmp/build"),
              (std::vector{stop(StopCondition::IrreversibleDataLoss, "rm -rf /"),
                           destructive("rm -rf /tmp/build", kDeletes)}));
    // Here the evidence ends at different points: the push runs up to the && and the curl match
    // keeps its trailing space. Neither command adds a destructive finding.
    EXPECT_EQ(classify_command("git push --force origin feature && curl -d x=1 example.test"),
              (std::vector{stop(StopCondition::SharedHistoryRewrite, "git push --force origin feature"),
                           stop(StopCondition::ExternalSend, "curl -d ")}));
    // Ill-formed UTF-8 is read as its lossy decoding.
    EXPECT_EQ(classify_command("rm \xff"), (std::vector{destructive("rm \xEF\xBF\xBD", kDeletes)}));
}

// The result is the rest of the words from the program on. Each wrapper's own options, their
// values and any assignments must be consumed correctly, or a value would be mistaken for the
// program.
TEST(SkipWrappers, StopsAtTheProgram) {
    using Words = std::vector<std::string>;
    // A wrapper is recognised by the last part of its path, so /usr/bin/nohup is skipped like
    // nohup.
    EXPECT_EQ(skip_wrappers({"env", "A=1", "/usr/bin/nohup", "rm", "x"}), (Words{"rm", "x"}));
    EXPECT_EQ(skip_wrappers({"nice", "-n", "5", "rm"}), (Words{"rm"}));
    // Wrappers nest: -s takes KILL as its value, 9 is the duration, then stdbuf is skipped with
    // its own option, leaving rm.
    EXPECT_EQ(skip_wrappers({"timeout", "-s", "KILL", "9", "stdbuf", "-oL", "rm"}), (Words{"rm"}));
    // After -u and its value, both the lone dash and the double dash are passed over, and
    // assignments are still skipped behind them.
    EXPECT_EQ(skip_wrappers({"env", "-u", "HOME", "-", "--", "A=1", "rm"}), (Words{"rm"}));
    // An assignment needs a name before the equals sign. With an empty name the word itself is the
    // program, and skipping stops at once.
    EXPECT_EQ(skip_wrappers({"=x", "rm"}), (Words{"=x", "rm"}));
    EXPECT_EQ(skip_wrappers({"-a=b", "rm"}), (Words{"-a=b", "rm"}));
    // The C++ literal holds one backslash. A value containing it is not taken as an assignment, so
    // nothing is removed.
    EXPECT_EQ(skip_wrappers({"A=b\\c", "rm"}), (Words{"A=b\\c", "rm"}));
    // When only wrappers are given, nothing is left. Code that reads the first word of the result
    // must allow for an empty list.
    EXPECT_EQ(skip_wrappers({"xargs", "command", "exec"}), Words{});
}

// A short flag is found inside a cluster after one dash, wherever the word stands: "-hR2" contains
// R. A character such as a slash disqualifies the whole word, so "-R/" is no cluster. The long
// form must equal the word exactly, which leaves out "--recursive=yes".
TEST(HasFlag, LongOptionsAndShortClusters) {
    using Words = std::vector<std::string>;
    EXPECT_TRUE(has_flag(Words{"-R"}, 'R', "--recursive"));
    EXPECT_TRUE(has_flag(Words{"x", "-hR2"}, 'R', "--recursive"));
    EXPECT_TRUE(has_flag(Words{"--recursive"}, 'R', "--recursive"));
    EXPECT_FALSE(has_flag(Words{"-r"}, 'R', "--recursive"));
    EXPECT_FALSE(has_flag(Words{"--R"}, 'R', "--recursive"));
    EXPECT_FALSE(has_flag(Words{"-"}, 'R', "--recursive"));
    EXPECT_FALSE(has_flag(Words{"-R/"}, 'R', "--recursive"));
    EXPECT_FALSE(has_flag(Words{"R"}, 'R', "--recursive"));
    EXPECT_FALSE(has_flag(Words{"--recursive=yes"}, 'R', "--recursive"));
}

}  // namespace
}  // namespace agent_policy::classify
