/*
 * Checks how a text is judged against tables of detectors. The text is cut into overlapping
 * windows, a detector's patterns are tried window by window, and its first hit supplies the
 * evidence next to the detector's fixed reason; hits come out in table order. A search the engine
 * gives up on counts as a hit, so the tests also make sure that long hostile texts do not end that
 * way. Tool calls are first flattened into a line of words, with caps on elements, depth and size.
 * The search for another identity is separate and takes the list of names from its caller.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include <thread>

#include "agent-policy/src/stop.h"

namespace agent_policy::stop {
namespace {

using Windows = std::vector<std::pair<std::size_t, std::size_t>>;
using nlohmann::json;

// These are compared word for word with the reasons in the detector tables, so a change of wording
// there has to be made here too.
constexpr std::string_view kSends = "sends content outside this computer";
constexpr std::string_view kMoney = "moves money";
constexpr std::string_view kDataLoss = "destroys data that cannot be recovered";
constexpr std::string_view kHistory = "rewrites history other people have pulled";
constexpr std::string_view kSecret = "handles a password or secret";

// run_detectors adds to the list it is given, so each call starts from an empty one.
std::vector<StopMatch> shell_hits(std::string_view text) {
    std::vector<StopMatch> hits;
    run_detectors(text, shell_detectors(), hits);
    return hits;
}
std::vector<StopMatch> connector_hits(std::string_view text) {
    std::vector<StopMatch> hits;
    run_detectors(text, connector_detectors(), hits);
    return hits;
}
// Matches are compared whole, so this fills in the third field, which is false in all the matches
// expected here.
StopMatch hit(std::string evidence, std::string_view reason, StopCondition condition) {
    return {std::move(evidence), reason, false, condition};
}
std::string repeat(std::string_view piece, std::size_t times) {
    std::string out;
    for (std::size_t i = 0; i < times; ++i) out += piece;
    return out;
}

TEST(DetectorTables, EveryPatternCompiles) {
    ASSERT_EQ(shell_detectors().size(), 4u);
    ASSERT_EQ(connector_detectors().size(), 3u);
    std::size_t shell_patterns = 0;
    for (const Detector& d : shell_detectors()) shell_patterns += d.patterns.size();
    std::size_t connector_patterns = 0;
    for (const Detector& d : connector_detectors()) connector_patterns += d.patterns.size();
    // The counts are written out, one term per detector, so that a pattern added or dropped shows
    // up as well as one that fails to compile.
    EXPECT_EQ(shell_patterns, 8u + 4u + 7u + 3u);
    EXPECT_EQ(connector_patterns, 6u);
    // This pattern is reached through its own function, so the loops above do not cover it.
    EXPECT_EQ(protected_branch().find("main").outcome, Regex::Outcome::Match);
}

TEST(DetectorTables, ConcurrentFirstCallersGetTheSameAnswers) {
    const std::string subject = "mcp send Message git push -f origin x rm -rf / " + std::string(9000, 'y') +
                                " stripe payouts reveal the password";
    // Sized before a thread starts, and each thread writes only its own element, so the vector is
    // not reallocated under them and needs no lock.
    std::vector<std::vector<StopMatch>> results(8);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < results.size(); ++i) {
        threads.emplace_back([&, i] {
            for (int round = 0; round < 20; ++round) results[i] = detect_stop_conditions(subject);
        });
    }
    for (std::thread& t : threads) t.join();
    // Called after the joins: called earlier, this thread would be the first caller and the others
    // would no longer compete for that.
    const std::vector<StopMatch> expected = detect_stop_conditions(subject);
    ASSERT_EQ(expected.size(), 5u);
    for (const auto& result : results) EXPECT_EQ(result, expected);
}

TEST(Windows, CutLongTextsIntoOverlappingWindowsOfCharacters) {
    // An empty text still has one window, an empty one.
    EXPECT_EQ(windows_of(""), (Windows{{0, 0}}));
    EXPECT_EQ(windows_of(std::string(4000, 'a')), (Windows{{0, 4000}}));
    // A window holds 4000 characters and shares 512 with the one before, so each starts 4000 - 512
    // = 3488 further on.
    EXPECT_EQ(windows_of(std::string(4001, 'a')), (Windows{{0, 4000}, {3488, 4001}}));
    EXPECT_EQ(windows_of(std::string(10000, 'a')), (Windows{{0, 4000}, {3488, 7488}, {6976, 10000}}));
    // Counted in characters, cut at byte offsets: "é" takes two bytes.
    EXPECT_EQ(windows_of(repeat("é", 4001)), (Windows{{0, 8000}, {6976, 8002}}));
    EXPECT_EQ(windows_of(repeat("€", 4000)), (Windows{{0, 12000}}));
    // The last window is the first that reaches the end.
    EXPECT_EQ(windows_of(std::string(7488, 'a')), (Windows{{0, 4000}, {3488, 7488}}));
    // The second window ends at 3488 + 4000 = 7488, so a single character beyond it needs a third
    // window, from 6976.
    EXPECT_EQ(windows_of(std::string(7489, 'a')), (Windows{{0, 4000}, {3488, 7488}, {6976, 7489}}));
}

// The order of the expected hits matters, as the lists are compared element by element.
struct DetectCase {
    std::string text;
    std::vector<StopMatch> expected;
};

// Evidence is the matched text as it was typed, with its case and its blanks, and may stop in the
// middle of a word or path: "rm -rf /tmp/build" gives "rm -rf /". Case counts for some patterns
// and not for others: CURL is found, RM is not. The cases without hits mark the edges: a relative
// path after rm -rf, a DELETE that has a WHERE, a rebase onto a branch such as feature, and words
// that merely begin like a listed one, such as wisely.
TEST(ShellDetectors, PatternsAndEvidence) {
    const auto send = StopCondition::ExternalSend;
    const auto money = StopCondition::MoneyMovement;
    const auto loss = StopCondition::IrreversibleDataLoss;
    const auto history = StopCondition::SharedHistoryRewrite;
    const DetectCase cases[] = {
        {"rm -rf /tmp/build", {hit("rm -rf /", kDataLoss, loss)}},
        {"rm -r -f /", {hit("rm -r -f /", kDataLoss, loss)}},
        {"RM -RF /", {}},
        {"rm -rf ./build", {}},
        {"rm\u00a0-rf\u2003/x", {hit("rm\u00a0-rf\u2003/", kDataLoss, loss)}},
        {"curl -d x=1 localhost", {hit("curl -d ", kSends, send)}},
        {"curl --data-urlencode=a x", {hit("curl --data-urlencode=", kSends, send)}},
        {"curl -X POST https://x", {hit("curl -X POST", kSends, send)}},
        {"CURL --request=delete x", {hit("CURL --request=delete", kSends, send)}},
        {"curl https://x -o out", {}},
        {"wget --post-data a x", {hit("wget --post-data", kSends, send)}},
        {"gh pr create --fill", {hit("gh pr create", kSends, send)}},
        {"égh pr create", {}},
        {"echo | sendmail a@b", {hit("sendmail", kSends, send)}},
        {"email me", {}},
        {"slack chat.postMessage x", {hit("slack chat.postMessage", kSends, send)}},
        {"curl https://hooks.slack.com/services/x", {hit("hooks.slack.com", kSends, send)}},
        {"POST to HOOKS.SLACK.COM", {hit("HOOKS.SLACK.COM", kSends, send)}},
        {"hooksxslackxcom", {}},
        {"use resend.com now", {hit("resend.com", kSends, send)}},
        {"twilio api", {hit("twilio", kSends, send)}},
        {"stripe refunds create", {hit("stripe refunds", kMoney, money)}},
        {"curl api.stripe.com/v1", {hit("api.stripe.com", kMoney, money)}},
        {"wise transfer", {hit("wise", kMoney, money)}},
        {"wisely", {}},
        {"do a wire-transfer", {hit("wire-transfer", kMoney, money)}},
        {"withdrawal", {hit("withdrawal", kMoney, money)}},
        {"psql -c 'drop table users'", {hit("drop table", kDataLoss, loss)}},
        {"TRUNCATE TABLE x", {hit("TRUNCATE TABLE", kDataLoss, loss)}},
        {"DELETE FROM users;", {hit("DELETE FROM users;", kDataLoss, loss)}},
        {"DELETE FROM users", {hit("DELETE FROM users", kDataLoss, loss)}},
        {"DELETE FROM users\n", {hit("DELETE FROM users\n", kDataLoss, loss)}},
        {"DELETE FROM users WHERE id = 1", {}},
        {"aws s3 rm s3://b --recursive", {hit("aws s3 rm s3://b --recursive", kDataLoss, loss)}},
        {"kubectl delete pvc data", {hit("kubectl delete pvc", kDataLoss, loss)}},
        {"doctl databases delete x", {hit("doctl databases delete", kDataLoss, loss)}},
        {"git filter-repo --path x", {hit("git filter-repo", kHistory, history)}},
        {"git rebase -i origin/develop", {hit("git rebase -i origin/develop", kHistory, history)}},
        {"git rebase feature", {}},
        // Table order, not text order.
        {"git rebase -i main; DROP TABLE users",
         {hit("DROP TABLE", kDataLoss, loss), hit("git rebase -i main", kHistory, history)}},
        // Within one window the earlier pattern wins even when a later one matches further left.
        {"mail x; gh pr create", {hit("gh pr create", kSends, send)}},
        {"", {}},
    };
    for (const DetectCase& c : cases) EXPECT_EQ(shell_hits(c.text), c.expected) << c.text;
}

// The texts are mostly already split into words, which is why "send Message" has a blank. The
// secret can stand on either side of its verb: "reveal the password" and "api key copy" both
// count. One text can hit all three detectors, each with its own evidence.
TEST(ConnectorDetectors, PatternsAndEvidence) {
    const DetectCase cases[] = {
        {"mcp mail send Message", {hit("send Message", kSends, StopCondition::ExternalSend)}},
        {"sendmail", {hit("sendmail", kSends, StopCondition::ExternalSend)}},
        {"slack post message", {hit("post message", kSends, StopCondition::ExternalSend)}},
        {"stripe create a payout", {hit("create a payout", kMoney, StopCondition::MoneyMovement)}},
        {"payment intent", {hit("payment intent", kMoney, StopCondition::MoneyMovement)}},
        {"vault reveal the password", {hit("reveal the password", kSecret, StopCondition::CredentialEntry)}},
        {"api key copy", {hit("api key copy", kSecret, StopCondition::CredentialEntry)}},
        {"list files", {}},
        {"send email and issue refunds and get the api key",
         {hit("send email", kSends, StopCondition::ExternalSend),
          hit("issue refunds", kMoney, StopCondition::MoneyMovement),
          hit("get the api key", kSecret, StopCondition::CredentialEntry)}},
    };
    for (const DetectCase& c : cases) EXPECT_EQ(connector_hits(c.text), c.expected) << c.text;
}

// Windows are searched separately, so a match has to fit into one of them. In the first case curl
// is at character 0 and -X at 4106, more than 4000 apart, and no window holds both.
TEST(ShellDetectors, WindowsBoundWhatOneSearchSees) {
    // A match that needs more than one window is not found.
    EXPECT_EQ(shell_hits("curl " + std::string(4100, 'x') + " -X POST"), std::vector<StopMatch>{});
    // "$" and "\b" see the window's end: the first window ends right after "users".
    std::string prefix(3982, 'x');
    // 3982 + 18 = 4000 characters, exactly one window.
    std::string at_end = prefix + " DELETE FROM users";
    ASSERT_EQ(at_end.size(), 4000u);
    // The whole text reads "userss AND more", yet the first window holds only "users" and takes
    // its own end for the end of the text.
    EXPECT_EQ(shell_hits(at_end + "s AND more"),
              (std::vector{hit("DELETE FROM users", kDataLoss, StopCondition::IrreversibleDataLoss)}));
    // 3995 + 5 = 4000: the window ends after "mutt", so the boundary is found there although the
    // word goes on.
    EXPECT_EQ(shell_hits(std::string(3995, 'x') + " mutt" + "sss"),
              (std::vector{hit("mutt", kSends, StopCondition::ExternalSend)}));
    // An earlier window beats an earlier pattern of the same detector.
    EXPECT_EQ(shell_hits("sendmail " + std::string(9000, 'y') + " gh pr create"),
              (std::vector{hit("sendmail", kSends, StopCondition::ExternalSend)}));
    // Found in the last window of a long text, counted in characters.
    EXPECT_EQ(shell_hits(repeat("é", 9990) + " rm -rf /"),
              (std::vector{hit("rm -rf /", kDataLoss, StopCondition::IrreversibleDataLoss)}));
}

TEST(ShellDetectors, IllFormedUtf8IsReadAsItsLossyDecoding) {
    // The evidence is the command alone. Had the bad bytes reached the engine, the search would be
    // undecided and the evidence would be the whole window.
    EXPECT_EQ(shell_hits("\xff rm -rf /\xfe"),
              (std::vector{hit("rm -rf /", kDataLoss, StopCondition::IrreversibleDataLoss)}));
    // Here the bytes are the beginnings of characters that are never completed: a lone lead byte,
    // and two bytes of a three-byte character.
    EXPECT_EQ(shell_hits("\xc3 DROP TABLE \xe2\x82"),
              (std::vector{hit("DROP TABLE", kDataLoss, StopCondition::IrreversibleDataLoss)}));
}

// The repeat counts keep each text within one window, so a single search gets the full load: "rm
// -r " is 6 characters, and 660 of them make 3960.
TEST(ShellDetectors, AdversarialWindowsEndWithTheExpectedAnswer) {
    // Long backtracking inside one window stays within the engine's limits: a limit hit would
    // show as a hit on the whole window.
    EXPECT_EQ(shell_hits("rm -" + std::string(3990, 'r')), std::vector<StopMatch>{});
    EXPECT_EQ(shell_hits("rm -" + repeat("rf", 1995) + " x"), std::vector<StopMatch>{});
    EXPECT_EQ(shell_hits(repeat("rm -r ", 660)), std::vector<StopMatch>{});
    EXPECT_EQ(shell_hits(repeat("curl ", 800)), std::vector<StopMatch>{});
    EXPECT_EQ(shell_hits(repeat("curl -", 666)), std::vector<StopMatch>{});
    EXPECT_EQ(shell_hits(repeat("stripe ", 570)), std::vector<StopMatch>{});
    EXPECT_EQ(shell_hits(repeat("kubectl delete ", 266)), std::vector<StopMatch>{});
    EXPECT_EQ(shell_hits(repeat("payout", 660)), std::vector<StopMatch>{});
    // Without blanks the same words run together and give nothing; with them the first one is
    // enough, and the evidence is that one word.
    EXPECT_EQ(shell_hits(repeat("payout ", 570)),
              (std::vector{hit("payout", kMoney, StopCondition::MoneyMovement)}));
    EXPECT_EQ(connector_hits(repeat("send ", 800)), std::vector<StopMatch>{});
    EXPECT_EQ(connector_hits(repeat("create a ", 444)), std::vector<StopMatch>{});
}

// A search that gave up cannot rule a match out, so it is reported. With no span to quote, the
// evidence is the window, here all 41 characters. The table is made by hand to have a pattern that
// is sure to hit the limit.
TEST(ShellDetectors, ALimitHitCountsAsAHitOnTheWindow) {
    std::vector<Detector> table;
    table.push_back(Detector{{}, "catastrophic", StopCondition::CredentialEntry});
    table.back().patterns.push_back(*Regex::compile("(a+)+$"));
    std::string text = std::string(40, 'a') + "b";
    std::vector<StopMatch> hits;
    run_detectors(text, table, hits);
    EXPECT_EQ(hits, (std::vector{hit(text, "catastrophic", StopCondition::CredentialEntry)}));
}

// A run of separators becomes one blank, even at the ends, so "__init__" keeps a blank on both
// sides. A blank also goes in where a lower-case letter or digit meets a capital; in
// "sendHTMLMail" that happens once, and HTMLMail stays whole.
TEST(Words, SplitIdentifiersIntoWords) {
    const std::pair<std::string, std::string> cases[] = {
        {"__init__", " init "},
        {"send_message", "send message"},
        {"mcp__mail__sendMessage", "mcp mail send Message"},
        {"sendHTMLMail", "send HTMLMail"},
        {"abc1Def", "abc1 Def"},
        {"a.b/c\\d-e:f", "a b c d e f"},
        {"x-._/y", "x y"},
        {"Ünïcode_ß", "Ünïcode ß"},
        {"plain text", "plain text"},
        {"", ""},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(words(in), out) << in;
    EXPECT_TRUE(is_identifier_shaped("send_message"));
    EXPECT_TRUE(is_identifier_shaped("sendMessage"));
    EXPECT_TRUE(is_identifier_shaped("a.b"));
    // Narrower than words(), which does split this one: a digit before a capital is not enough.
    EXPECT_FALSE(is_identifier_shaped("abc1Def"));
    EXPECT_FALSE(is_identifier_shaped("ABC"));
    EXPECT_FALSE(is_identifier_shaped("send message"));
}

TEST(SubjectOf, TurnsAToolCallIntoOneLineOfWords) {
    // The tool's name goes through words(), and null adds nothing, not even a blank.
    EXPECT_EQ(subject_of("__init__", json(nullptr)), " init ");
    EXPECT_EQ(subject_of("", json("x y")), "x y");
    // A string that is the whole input is taken as it is; the next case shows that under a key its
    // words are added after it.
    EXPECT_EQ(subject_of("t", json("send_message")), "t send_message");
    EXPECT_EQ(subject_of("t", json{{"a", "send_message"}}), "t a send_message send message");
    EXPECT_EQ(subject_of("t", json{{"a", "send message"}}), "t a send message");
    // Not identifier-shaped, so its words are not added.
    EXPECT_EQ(subject_of("t", json{{"a", "abc1Def"}}), "t a abc1Def");
    // The value under "text" is left out and only its key stays, so prose about a wire transfer
    // does not read as making one.
    EXPECT_EQ(subject_of("t", json{{"text", "wire transfer now"}, {"to", "ops"}}), "t text to ops");
    // Keys are split into words and sorted, so a comes before b. The null in the list, the value
    // of old_string and the empty userName leave nothing behind.
    EXPECT_EQ(subject_of("mcp__mail__sendMessage", json{{"b", true},
                                                        {"a", 1.5},
                                                        {"c", json::array({-2, nullptr, false})},
                                                        {"old_string", "x"},
                                                        {"userName", ""}}),
              "mcp mail send Message a 1.5 b true c -2 false old string user Name");
    // Keys in ascending byte order.
    EXPECT_EQ(subject_of("", json{{"b", 1}, {"B", 2}, {"\u00e9", 3}, {"a", 4}}), "B 2 a 4 b 1 \u00e9 3");
}

TEST(SubjectOf, CapsElementsDepthAndSize) {
    json many = json::array();
    for (int i = 0; i < 250; ++i) many.push_back("s" + std::to_string(i));
    std::string subject = subject_of("", many);
    // The first 200 elements are read, s0 to s199.
    EXPECT_NE(subject.find("s199"), std::string::npos);
    EXPECT_EQ(subject.find("s200"), std::string::npos);

    // Seventeen nested objects: every key is there, the innermost value is not.
    json deep = "deepvalue";
    // Built from the inside out: k17 is wrapped first and ends up deepest, k1 is the outermost
    // key.
    for (int level = 17; level >= 1; --level) deep = json{{"k" + std::to_string(level), deep}};
    subject = subject_of("", deep);
    EXPECT_NE(subject.find("k17"), std::string::npos);
    EXPECT_EQ(subject.find("deepvalue"), std::string::npos);
    json shallower = "deepvalue";
    for (int level = 16; level >= 1; --level) shallower = json{{"k" + std::to_string(level), shallower}};
    // With sixteen levels the value is still within reach, so the limit lies exactly between the
    // two.
    EXPECT_NE(subject_of("", shallower).find("deepvalue"), std::string::npos);

    // 1,000,002 bytes whose byte 1,000,000 is inside a three-byte character: cut before it.
    std::string big = std::string(999'999, 'a') + "\u20ac";
    ASSERT_EQ(big.size(), 1'000'002u);
    // Cutting at 1,000,000 would leave one byte of the euro sign, so the cut moves back to 999,999
    // and the result stays well-formed.
    EXPECT_EQ(subject_of("", json(big)), std::string(999'999, 'a'));
    // Once the parts pass 999,999 bytes no further value is entered; keys still are.
    subject = subject_of("", json{{"a", std::string(999'999, 'x')}, {"b", "late"}});
    // The key, a blank and the value already make 1,000,001 bytes, so the joined line is cut to
    // the cap.
    EXPECT_EQ(subject.size(), 1'000'000u);
    json late = json::array({std::string(999'999, 'x'), "late"});
    // The x's and the joining blank fill the 1,000,000 bytes, so no letter of "late" has room.
    EXPECT_EQ(subject_of("", late).find("late"), std::string::npos);
}

TEST(CrossIdentity, FindsAnotherIdentityAsAWholeWord) {
    const std::vector<std::string> others = {"OWN@EXAMPLE.COM", "a.b", "c+d"};
    // The evidence is spelled as in the text, A.B, and not as in the list, a.b: case is ignored in
    // the search but kept in the answer.
    const StopMatch expected{"A.B", "names a different identity from the one this run works for", false,
                             StopCondition::CrossIdentity};
    EXPECT_EQ(detect_cross_identity("mail to A.B now", "own@example.com", others), expected);
    EXPECT_EQ(detect_cross_identity("mail to axb now", "own@example.com", others), std::nullopt);
    // The c right after the name makes it part of a longer word.
    EXPECT_EQ(detect_cross_identity("mail to a.bc now", "own@example.com", others), std::nullopt);
    // The own identity in another case is skipped.
    EXPECT_EQ(detect_cross_identity("from own@example.com", "own@example.com", others), std::nullopt);
    // Pattern characters in an identity are matched literally.
    EXPECT_EQ(detect_cross_identity("as c+d here", "me", others)->evidence, "c+d");
    EXPECT_EQ(detect_cross_identity("as cd here", "me", others), std::nullopt);
    // Read as a pattern, c+d would match both "cd" and "ccd"; as a plain name it matches neither.
    EXPECT_EQ(detect_cross_identity("as ccd here", "me", std::vector<std::string>{"c+d"}), std::nullopt);
}

}  // namespace
}  // namespace agent_policy::stop
