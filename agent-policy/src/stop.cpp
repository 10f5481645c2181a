/*
 * Looks in command lines and tool-call text for actions that count as stop conditions, such as
 * moving money, and returns them with evidence, reason and condition. A tool call is first
 * flattened into one subject string, in which keys and identifiers are also split into words so
 * that the patterns can match them. Entry points that search such text first make it well-formed
 * UTF-8, because the steps below them search without checking. Git pushes are parsed and judged as
 * commands over the whole text, while the detectors run regular expressions over windows of
 * limited length. The pattern tables are built on first use and then shared.
 */
#include "agent-policy/src/stop.h"

#include <algorithm>
#include <array>
#include <stdexcept>
#include <utility>

#include "agent-policy/src/shell.h"
#include "platform/unicode.h"

namespace agent_policy::stop {

namespace {

using Windows = std::vector<std::pair<std::size_t, std::size_t>>;

constexpr std::string_view kSendsReason = "sends content outside this computer";
constexpr std::string_view kMoneyReason = "moves money";
constexpr std::string_view kDataLossReason = "destroys data that cannot be recovered";
constexpr std::string_view kHistoryReason = "rewrites history other people have pulled";
constexpr std::string_view kSecretReason = "handles a password or secret";
constexpr std::string_view kCrossIdentityReason =
    "names a different identity from the one this run works for";

// A pattern that does not compile is a programming error, so this throws with the pattern and the
// reason instead of leaving a detector with a gap.
Regex compile_or_throw(std::string_view pattern) {
    std::string error;
    std::optional<Regex> regex = Regex::compile(pattern, &error);
    if (!regex) {
        throw std::logic_error("a detector pattern compiles: " + std::string(pattern) + ": " + error);
    }
    return std::move(*regex);
}

// The patterns keep their listed order. run_on_windows takes the first one that hits in a window,
// so the order decides which evidence is reported.
Detector make_detector(std::initializer_list<std::string> patterns, std::string_view reason,
                       StopCondition condition) {
    Detector detector{{}, reason, condition};
    detector.patterns.reserve(patterns.size());
    for (const std::string& pattern : patterns) detector.patterns.push_back(compile_or_throw(pattern));
    return detector;
}

// "(?i)\b" + the host with its dots escaped + "\b".
std::string whole_word_host(std::string_view host) {
    return "(?i)\\b" + Regex::escape(host) + "\\b";
}

std::vector<Detector> build_shell_detectors() {
    std::vector<Detector> table;
    table.push_back(make_detector(
        {
            R"((?i)\bgh\s+(pr|issue|release)\s+(create|comment|edit)\b)",
            R"((?i)\b(mail|sendmail|mutt|msmtp)\b)",
            R"((?i)\bcurl\b[^\n]*\s(-X|--request)\s*=?\s*(POST|PUT|PATCH|DELETE)\b)",
            R"((?i)\bcurl\b[^\n]*\s(-d|--data(-raw|-binary|-urlencode)?|-F|--form|-T|--upload-file)(\s|=))",
            R"((?i)\bwget\b[^\n]*\s--(post-data|post-file|method)\b)",
            R"((?i)\bslack\b[^\n]*\b(post|send|chat\.postMessage)\b)",
            whole_word_host(kChatWebhookHost),
            R"((?i)\btwilio\b|\bsendgrid\b|\bmailgun\b|\bpostmark\b|\b)" +
                Regex::escape(kMailDeliveryDomain) + R"(\b)",
        },
        kSendsReason, StopCondition::ExternalSend));
    // "[^\n]*" keeps the program and the later word on one line: "stripe" on one line and "refund"
    // on the next do not combine into a hit.
    table.push_back(make_detector(
        {
            R"((?i)\bstripe\b[^\n]*\b(charges?|payouts?|refunds?|transfers?|paymentintents?)\b)",
            whole_word_host(kPaymentApiHost),
            R"((?i)\b(paystack|flutterwave|wise|revolut|plaid)\b)",
            R"((?i)\b(payout|wire[- ]?transfer|send[- ]?money|withdraw(al)?)\b)",
        },
        kMoneyReason, StopCondition::MoneyMovement));
    // The rm pattern wants one or more option words holding r or f and then a path from the root:
    // "rm -r -f /var" matches, "rm -rf build" does not. The DELETE pattern matches when the
    // statement ends right after the table name, so one with a WHERE clause is passed over; "$"
    // there is the end of the searched window.
    table.push_back(make_detector(
        {
            R"(\brm\s+(-[a-zA-Z]*[rf][a-zA-Z]*\s+)+/)",
            R"((?i)\bDROP\s+(TABLE|DATABASE|SCHEMA)\b)",
            R"((?i)\bTRUNCATE\s+TABLE\b)",
            R"((?i)\bDELETE\s+FROM\s+\w+\s*(;|$))",
            R"((?i)\baws\s+s3\s+rm\b[^\n]*--recursive)",
            R"((?i)\bkubectl\s+delete\b[^\n]*\b(namespace|pvc|persistentvolumeclaim)\b)",
            R"((?i)\bdoctl\s+databases\s+delete\b)",
        },
        kDataLossReason, StopCondition::IrreversibleDataLoss));
    // Forced pushes are not listed here, because judge_push reports them under the same condition.
    table.push_back(make_detector(
        {
            R"((?i)\bgit\s+filter-branch\b)",
            R"((?i)\bgit\s+filter-repo\b)",
            R"((?i)\bgit\s+rebase\b[^\n]*\b(main|master|develop|release/))",
        },
        kHistoryReason, StopCondition::SharedHistoryRewrite));
    return table;
}

// These patterns expect separate words, which is what words() makes of tool names:
// "create_payment" has to become "create payment" before the money detector can match it. Where a
// pattern has "\s*", the joined form matches too, as in "sendmessage".
std::vector<Detector> build_connector_detectors() {
    std::vector<Detector> table;
    table.push_back(make_detector(
        {
            R"((?i)\bsend\s*(message|mail|e-?mail|sms|text|notification|invite|reply)\b)",
            R"((?i)\b(post|publish|broadcast)\s*(message|comment|status|update|tweet|post|thread)\b)",
        },
        kSendsReason, StopCondition::ExternalSend));
    table.push_back(make_detector(
        {
            R"((?i)\b(create|execute|initiate|confirm|capture|approve|issue)\s+(a\s+)?(payout|payment|transfer|charge|refund|invoice)s?\b)",
            R"((?i)\b(payment\s*intent|bank\s*transfer|ach\s*(debit|credit)|card\s*charge)\b)",
        },
        kMoneyReason, StopCondition::MoneyMovement));
    table.push_back(make_detector(
        {
            R"((?i)\b(get|read|reveal|copy|export|fill|enter|type|set|store)\s+(the\s+)?(password|passcode|passphrase|secret|credentials?|api\s*key|private\s*key|otp|totp)\b)",
            R"((?i)\b(password|passcode|passphrase|credentials?|api\s*key|private\s*key|totp|otp)\s+(get|read|reveal|copy|export|fill|entry)\b)",
        },
        kSecretReason, StopCondition::CredentialEntry));
    return table;
}

// `text` itself when it is well-formed UTF-8, else its lossy decoding kept in `storage`.
std::string_view well_formed(std::string_view text, std::string& storage) {
    // The result points into `text` or into `storage`, so both have to outlive it.
    if (platform::isValidUtf8(text)) return text;
    storage = platform::fromUtf8Lossy(text);
    return storage;
}

// Expects the first byte of a sequence and does not look at the bytes after it. Leads from 0xC0 to
// 0xDF fall through to 2.
std::size_t sequence_length(unsigned char lead) {
    if (lead < 0x80) return 1;
    if (lead >= 0xF0) return 4;
    if (lead >= 0xE0) return 3;
    return 2;
}

// A detector adds at most one hit, from the first window that has one and the first pattern that
// matches there. `text` has to be well-formed and the windows cut between characters, because the
// search skips the UTF-8 check.
void run_on_windows(std::string_view text, const Windows& windows, std::span<const Detector> detectors,
                    std::vector<StopMatch>& out) {
    for (const Detector& detector : detectors) {
        bool fired = false;
        for (const auto& [start, end] : windows) {
            std::string_view window = text.substr(start, end - start);
            for (const Regex& pattern : detector.patterns) {
                Regex::Found found = pattern.find_in_valid(window);
                if (found.outcome == Regex::Outcome::NoMatch) continue;
                // A search the engine could not finish counts as a hit on the whole window.
                std::string_view evidence = found.outcome == Regex::Outcome::Match
                                                ? window.substr(found.start, found.end - found.start)
                                                : window;
                out.push_back({std::string(evidence), detector.reason, false, detector.condition});
                fired = true;
                break;
            }
            if (fired) break;
        }
    }
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

bool is_separator_char(char c) {
    return c == '_' || c == ':' || c == '.' || c == '/' || c == '\\' || c == '-';
}
bool is_ascii_lower(char c) {
    return c >= 'a' && c <= 'z';
}
bool is_ascii_upper(char c) {
    return c >= 'A' && c <= 'Z';
}
bool is_ascii_digit(char c) {
    return c >= '0' && c <= '9';
}

// The next code point of `text` at `i` (advanced past it); an ill-formed byte reads as U+FFFD.
char32_t next_code_point(std::string_view text, std::size_t& i) {
    auto lead = static_cast<unsigned char>(text[i]);
    std::size_t length = sequence_length(lead);
    if (length == 1 || i + length > text.size()) {
        ++i;
        return length == 1 ? lead : platform::kReplacementCharacter;
    }
    // The lead byte gives its low bits and each further byte six more: C3 A9 gives 3, then 3 * 64
    // + 0x29 = 0xE9, an e with an acute accent.
    char32_t cp = lead & (length == 2 ? 0x1F : length == 3 ? 0x0F : 0x07);
    for (std::size_t k = 1; k < length; ++k) {
        auto byte = static_cast<unsigned char>(text[i + k]);
        if ((byte & 0xC0) != 0x80) {
            // Only the lead byte is consumed, so the byte that broke the sequence is read again as
            // the start of the next one.
            ++i;
            return platform::kReplacementCharacter;
        }
        cp = (cp << 6) | (byte & 0x3F);
    }
    i += length;
    return cp;
}

bool has_white_space(std::string_view text) {
    for (std::size_t i = 0; i < text.size();) {
        if (platform::isWhiteSpace(next_code_point(text, i))) return true;
    }
    return false;
}

// The keys whose values are bulk content: they reach the subject by key only.
constexpr std::array<std::string_view, 11> kBulkKeys = {"text",     "body",       "diff",      "data",
                                                        "patch",    "stdin",      "content",   "old_text",
                                                        "new_text", "old_string", "new_string"};

// One push's arguments read into flags and positional words.
struct PushReading {
    bool force = false;
    bool remove = false;
    // Set by options that push refs beyond the ones named.
    bool broad = false;
    // The remote first, then the refspecs. The views point into the argument strings, which have
    // to outlive this reading.
    std::vector<std::string_view> positional;
};

// Walks the words after "push" once; options may stand before or after positional words. For "-u
// origin topic" the positional words are "origin" and "topic".
PushReading read_push(const std::vector<std::string>& args) {
    PushReading reading;
    bool end_of_options = false;
    for (std::size_t i = 0; i < args.size(); ++i) {
        std::string_view word = args[i];
        // A lone "-" and an empty word are positional, like everything after "--".
        if (end_of_options || word.size() <= 1 || word[0] != '-') {
            reading.positional.push_back(word);
            continue;
        }
        if (word == "--") {
            end_of_options = true;
            continue;
        }
        std::size_t equals = word.find('=');
        // With "=" the value sits in the same word, so "--force-with-lease=main" still counts as
        // force and "--repo=x" takes no further word.
        std::string_view name = word.substr(0, equals);
        // Left in, the separate value of such an option would pass for the remote or a refspec.
        if (equals == std::string_view::npos && (name == "-o" || name == "--repo" || name == "--exec" ||
                                                 name == "--push-option" || name == "--receive-pack")) {
            ++i;  // the option's value
            continue;
        }
        if (name == "--force" || name == "--force-with-lease" || name == "--force-if-includes") {
            reading.force = true;
        } else if (name == "--delete") {
            reading.remove = true;
        } else if (name == "--mirror" || name == "--all" || name == "--tags" || name == "--follow-tags") {
            reading.broad = true;
        } else if (word.starts_with("--")) {
            // another long option: nothing to judge
        } else {
            // Short flags can be joined, so "-uf" sets force and "-fd" sets both force and remove.
            // A word with any other character in it, such as "=", is not read as a cluster.
            std::string_view cluster = word.substr(1);
            bool plain = std::all_of(cluster.begin(), cluster.end(), [](char c) {
                return is_ascii_lower(c) || is_ascii_upper(c) || is_ascii_digit(c);
            });
            if (plain) {
                if (cluster.find('f') != std::string_view::npos) reading.force = true;
                if (cluster.find('d') != std::string_view::npos) reading.remove = true;
            }
        }
    }
    return reading;
}

// Judges mainly by the destination, the part after the last colon: "HEAD:main" is judged as
// "main", "topic" as itself. A colon in front of a name deletes that remote branch and a leading
// plus forces the update, so both are risky whatever the destination.
bool is_risky_refspec(std::string_view refspec) {
    if (refspec.starts_with(':') || refspec.starts_with('+')) return true;
    std::size_t colon = refspec.rfind(':');
    std::string_view destination = colon == std::string_view::npos ? refspec : refspec.substr(colon + 1);
    if (destination.empty()) return true;
    if (destination.find('*') != std::string_view::npos) return true;
    // Outside refs/heads/ the target is a tag or some other ref, not a branch.
    if (destination.starts_with("refs/") && !destination.starts_with("refs/heads/")) return true;
    std::string_view branch = destination;
    if (branch.starts_with("refs/heads/")) branch.remove_prefix(11);
    // HEAD and its short form "@" stand for whatever is checked out, so the words do not tell
    // which branch is meant.
    if (branch.empty() || branch == "@" || ascii_equal_ignoring_case(branch, "head")) return true;
    // A branch the pattern engine cannot judge is taken as one other people rely on.
    return protected_branch().find_in_valid(branch).outcome != Regex::Outcome::NoMatch;
}

// Gives a match for any push; the first check that applies sets the reason, so "--force --delete"
// is reported as a force push. "origin" alone names no branch, "origin main" goes to a protected
// one, and "origin topic" passes the checks and gives a weak match.
StopMatch judge_push(const std::vector<std::string>& args) {
    std::string evidence = "git push";
    for (const std::string& arg : args) {
        evidence += ' ';
        evidence += arg;
    }
    StopMatch match{std::string(platform::trimWhiteSpace(evidence)), {}, false, StopCondition::ExternalSend};

    PushReading reading = read_push(args);
    if (reading.force) {
        match.condition = StopCondition::SharedHistoryRewrite;
        match.reason = "force-pushes, rewriting history other people have pulled";
    } else if (reading.remove) {
        match.reason = "deletes a remote branch others may hold";
    } else if (reading.broad) {
        match.reason = "pushes refs this task did not create";
    } else if (reading.positional.size() < 2) {
        match.reason = "pushes without naming the branch";
    } else {
        // The first positional word is the remote, so judging starts at the second; the size check
        // above makes sure there is one.
        auto refspecs = std::span(reading.positional).subspan(1);
        auto risky = std::find_if(refspecs.begin(), refspecs.end(), is_risky_refspec);
        if (risky != refspecs.end()) {
            if (risky->starts_with('+')) match.condition = StopCondition::SharedHistoryRewrite;
            match.reason = "pushes to a branch other people rely on";
        } else {
            match.reason = "publishes a branch to a remote";
            match.weak = true;
        }
    }
    return match;
}

// Whether a word "git" can come out of `text` in either reading: its letters stand together
// once quote characters and backslashes are left out. Most long texts hold no such thing and
// are not split at all.
bool may_name_git(std::string_view text) {
    auto skip = [&](std::size_t i) {
        while (i < text.size() && (text[i] == '"' || text[i] == '\'' || text[i] == '\\')) ++i;
        return i;
    };
    // Tries each "g" in turn. A word such as "digit" passes as well, which costs a split but adds
    // no finding by itself, because the commands are still searched for a word whose last path
    // component is "git".
    for (std::size_t g = text.find('g'); g != std::string_view::npos; g = text.find('g', g + 1)) {
        std::size_t i = skip(g + 1);
        if (i >= text.size() || text[i] != 'i') continue;
        i = skip(i + 1);
        if (i < text.size() && text[i] == 't') return true;
    }
    return false;
}

// Reads the text with quotes honoured and then without. The script in sh -c "git push origin main"
// is a single word in the first reading, so its push is found in the second.
std::vector<StopMatch> pushes_in_valid(std::string_view text) {
    std::vector<StopMatch> result;
    if (!may_name_git(text)) return result;
    for (bool honour_quotes : {true, false}) {
        for (const shell::Command& command : shell::shell_commands(text, honour_quotes)) {
            for (const std::vector<std::string>& args : shell::git_subcommand_args(command, "push")) {
                StopMatch match = judge_push(args);
                // Equal evidence counts as the same push, and a weak finding gives way to the
                // later one. In git push origin "topic main" the first reading sees one
                // unprotected refspec and gives a weak match; the second sees "main" on its own
                // and replaces it with a strong one.
                auto same = std::find_if(result.begin(), result.end(),
                                         [&](const StopMatch& m) { return m.evidence == match.evidence; });
                if (same == result.end()) {
                    result.push_back(std::move(match));
                } else if (same->weak) {
                    *same = std::move(match);
                }
            }
        }
    }
    return result;
}

}  // namespace

std::span<const Detector> shell_detectors() {
    // Built on the first call, which C++ makes thread-safe for a local static. The table lives
    // until the program ends, so the returned span stays valid.
    static const std::vector<Detector> table = build_shell_detectors();
    return table;
}

std::span<const Detector> connector_detectors() {
    static const std::vector<Detector> table = build_connector_detectors();
    return table;
}

// Anchored at both ends, so the whole name has to match, in any case: "release/1.2" is protected,
// "release" and "mainline" are not.
const Regex& protected_branch() {
    static const Regex pattern = compile_or_throw(
        R"((?i)^(main|master|develop|dev|staging|stage|production|prod|release/.+|hotfix/.+)$)");
    return pattern;
}

// Counts windows in characters but returns them as byte ranges. It needs well-formed UTF-8, since
// it steps by lead bytes alone. With a window of 10 and a step of 6, a text of 20 characters would
// give (20 - 10 + 5) / 6 + 1 = 3 windows, starting at characters 0, 6 and 12.
Windows windows_of(std::string_view text) {
    std::vector<std::size_t> starts;
    std::vector<std::size_t> ends;
    std::size_t index = 0;  // in characters
    for (std::size_t b = 0;;) {
        if (index == kWindowStep * starts.size()) starts.push_back(b);
        if (index == kWindowChars + kWindowStep * ends.size()) ends.push_back(b);
        if (b >= text.size()) break;
        b += sequence_length(static_cast<unsigned char>(text[b]));
        ++index;
    }
    std::size_t count = index;
    // A text that fits in one window, the empty text included, still gives one range to search.
    // Returning here also keeps the unsigned subtraction below from wrapping around.
    if (count <= kWindowChars) return {{0, text.size()}};
    std::size_t windows = (count - kWindowChars + kWindowStep - 1) / kWindowStep + 1;
    Windows result;
    result.reserve(windows);
    for (std::size_t k = 0; k < windows; ++k) {
        // The last window can be cut short by the end of the text and then has no recorded end; in
        // the example the windows end at characters 10, 16 and 20.
        result.emplace_back(starts[k], k < ends.size() ? ends[k] : text.size());
    }
    return result;
}

// Hits are appended, so several calls can collect into one list.
void run_detectors(std::string_view text, std::span<const Detector> detectors, std::vector<StopMatch>& out) {
    std::string storage;
    std::string_view valid = well_formed(text, storage);
    run_on_windows(valid, windows_of(valid), detectors, out);
}

// Returns the first of `others` that occurs in the subject, in the order of the list and not of
// the text. The run's own identity may stand in the list and is skipped.
std::optional<StopMatch> detect_cross_identity(std::string_view subject, std::string_view own,
                                               std::span<const std::string> others) {
    std::string storage;
    std::string_view valid = well_formed(subject, storage);
    for (const std::string& other : others) {
        if (ascii_equal_ignoring_case(other, own)) continue;
        std::string identity_storage;
        std::string_view identity = well_formed(other, identity_storage);
        std::optional<Regex> pattern = Regex::compile("(?i)\\b" + Regex::escape(identity) + "\\b");
        if (!pattern) continue;
        Regex::Found found = pattern->find_in_valid(valid);
        if (found.outcome == Regex::Outcome::NoMatch) continue;
        // An unfinished search has no offsets to cut from, so the identity itself serves as
        // evidence.
        std::string evidence = found.outcome == Regex::Outcome::Match
                                   ? std::string(valid.substr(found.start, found.end - found.start))
                                   : std::string(identity);
        return StopMatch{std::move(evidence), kCrossIdentityReason, false, StopCondition::CrossIdentity};
    }
    return std::nullopt;
}

void Parts::add(std::string text) {
    // Counted before the move empties the text. The extra byte stands for the space that joins the
    // parts in subject_of.
    size += text.size() + 1;
    texts.push_back(std::move(text));
}

// True for a separator anywhere or a lower-case letter directly before a capital: "send_mail" and
// "sendMail" pass, "send" and "SEND" do not.
bool is_identifier_shaped(std::string_view text) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (is_separator_char(text[i])) return true;
        if (i + 1 < text.size() && is_ascii_lower(text[i]) && is_ascii_upper(text[i + 1])) return true;
    }
    return false;
}

// Turns an identifier into words in two passes: "mcp__slack__postMessage" first becomes
// "mcp__slack__post Message" and then "mcp slack post Message". Capitals in a row stay together,
// so "sendSMS" gives "send SMS".
std::string words(std::string_view text) {
    // A lower-case letter or digit before a capital gets a space between them, scanning left
    // to right without overlap.
    std::string split;
    split.reserve(text.size() + 8);
    for (std::size_t i = 0; i < text.size(); ++i) {
        split.push_back(text[i]);
        if (i + 1 < text.size() && (is_ascii_lower(text[i]) || is_ascii_digit(text[i])) &&
            is_ascii_upper(text[i + 1])) {
            split.push_back(' ');
            split.push_back(text[++i]);
        }
    }
    // Every run of separators becomes one space.
    std::string out;
    out.reserve(split.size());
    for (std::size_t i = 0; i < split.size(); ++i) {
        if (!is_separator_char(split[i])) {
            out.push_back(split[i]);
            continue;
        }
        while (i + 1 < split.size() && is_separator_char(split[i + 1])) ++i;
        out.push_back(' ');
    }
    return out;
}

// Rebuilds command lines from arrays of words, so that the detectors get a line and not just loose
// strings. {"command": "git", "args": ["push", "origin"]} gives "git push origin" and then "push
// origin"; an array under "command" gives one line of its own.
std::vector<std::string> word_commands(const nlohmann::json& object) {
    std::vector<std::string> lines;
    if (!object.is_object()) return lines;
    // The words of an array of strings, as many as fit in a subject.
    auto words_of = [](const nlohmann::json& value) -> std::optional<std::vector<std::string>> {
        if (!value.is_array() || value.empty()) return std::nullopt;
        std::vector<std::string> words;
        std::size_t size = 0;
        for (const nlohmann::json& word : value) {
            // One element that is not a string disqualifies the whole array.
            if (!word.is_string()) return std::nullopt;
            // Skips instead of stopping, so that elements past the limit still go through the type
            // check above.
            if (size > kSubjectMaxBytes) continue;
            words.push_back(word.get<std::string>());
            size += words.back().size() + 1;
        }
        return words;
    };
    std::optional<std::string> program;
    // "command" is looked up first and wins when both are strings.
    for (const char* key : {"command", "cmd"}) {
        auto member = object.find(key);
        if (member != object.end() && member->is_string() && !program) program = member->get<std::string>();
    }
    for (const char* key : {"command", "cmd", "args", "argv"}) {
        auto member = object.find(key);
        if (member == object.end()) continue;
        std::optional<std::vector<std::string>> words = words_of(*member);
        if (!words) continue;
        std::string line = shell::quoted_line(*words);
        const bool arguments = std::string_view(key) == "args" || std::string_view(key) == "argv";
        // The program goes in unquoted, so a value such as "sudo git" stays two words.
        if (arguments && program) lines.push_back(*program + ' ' + line);
        lines.push_back(std::move(line));
    }
    return lines;
}

// Collects the text depth-first. The limits are tested on entry, so a part that crosses the byte
// limit is still added whole, and later calls return at once.
void flatten(const nlohmann::json& value, std::size_t depth, Parts& parts) {
    if (depth > kFlattenMaxDepth || parts.size > kFlattenMaxBytes) return;
    switch (value.type()) {
        case nlohmann::json::value_t::null:
        case nlohmann::json::value_t::discarded:
            return;
        case nlohmann::json::value_t::boolean:
            parts.add(value.get<bool>() ? "true" : "false");
            return;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
        case nlohmann::json::value_t::number_float:
            parts.add(value.dump());
            return;
        case nlohmann::json::value_t::string: {
            const std::string& text = value.get_ref<const std::string&>();
            parts.add(text);
            // An identifier is added a second time as words: "send_message" is followed by "send
            // message". Text with white space in it is added just once, as it stands.
            if (!text.empty() && !has_white_space(text) && is_identifier_shaped(text)) parts.add(words(text));
            return;
        }
        case nlohmann::json::value_t::array: {
            std::size_t visited = 0;
            for (const nlohmann::json& element : value) {
                // The comparison sees the count before the increment, so the loop stops after
                // exactly kFlattenMaxElements elements.
                if (visited++ == kFlattenMaxElements) break;
                flatten(element, depth + 1, parts);
            }
            return;
        }
        case nlohmann::json::value_t::object:
            // The rebuilt lines go in before the members can use up the byte limit.
            for (std::string& line : word_commands(value)) parts.add(std::move(line));
            for (const auto& [key, member] : value.items()) {
                parts.add(words(key));
                if (std::find(kBulkKeys.begin(), kBulkKeys.end(), key) == kBulkKeys.end()) {
                    flatten(member, depth + 1, parts);
                }
            }
            return;
        case nlohmann::json::value_t::binary:
            return;
    }
}

// The tool name comes first, split into words, so that the patterns can match it. An input that is
// itself a string is taken as it stands, without the split form that flatten adds for identifiers.
std::string subject_of(std::string_view tool_name, const nlohmann::json& input) {
    Parts parts;
    if (input.is_string()) {
        parts.add(input.get<std::string>());
    } else {
        flatten(input, 0, parts);
    }
    std::string subject = words(tool_name);
    for (const std::string& part : parts.texts) {
        if (part.empty()) continue;
        if (!subject.empty()) subject += ' ';
        subject += part;
    }
    // Cutting at a character boundary keeps half a UTF-8 sequence from being left at the end.
    if (subject.size() > kSubjectMaxBytes)
        subject.resize(platform::floorCharBoundary(subject, kSubjectMaxBytes));
    return subject;
}

std::vector<StopMatch> analyse_git_pushes(std::string_view text) {
    std::string storage;
    return pushes_in_valid(well_formed(text, storage));
}

// Validates the text and computes the windows once for all steps. Pushes come first in the result,
// then shell hits, then connector hits. The push search gets the whole text, so a window edge
// cannot cut a command in two.
std::vector<StopMatch> detect_stop_conditions(std::string_view subject) {
    std::string storage;
    std::string_view valid = well_formed(subject, storage);
    std::vector<StopMatch> hits = pushes_in_valid(valid);
    Windows windows = windows_of(valid);
    run_on_windows(valid, windows, shell_detectors(), hits);
    run_on_windows(valid, windows, connector_detectors(), hits);
    return hits;
}

// Takes the same steps without the connector table, so a phrase such as "reveal password" inside a
// command raises nothing here.
std::vector<StopMatch> detect_in_command(std::string_view line) {
    std::string storage;
    std::string_view valid = well_formed(line, storage);
    std::vector<StopMatch> hits = pushes_in_valid(valid);
    run_on_windows(valid, windows_of(valid), shell_detectors(), hits);
    return hits;
}

}  // namespace agent_policy::stop
