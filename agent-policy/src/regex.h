#pragma once
// A small wrapper over PCRE2 for the policy's patterns: Perl syntax, UTF-8 subjects, Unicode
// classes and word boundaries (UCP), "$" only at the very end of the subject, line feed as the
// only line break, JIT where the machine has it. A compiled Regex is read-only and may be
// searched from any number of threads at once; each search uses per-thread scratch space.
//
// Every search runs under fixed match and depth limits. A search that hits a limit (or fails
// in any other way) says so as Outcome::Undecided instead of pretending there was no match,
// so that callers can fail closed.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace agent_policy {

class Regex {
public:
    enum class Outcome { NoMatch, Match, Undecided };

    // The result of one search; start and end are byte offsets into the subject (Match only).
    struct Found {
        Outcome outcome = Outcome::NoMatch;
        std::size_t start = 0;
        std::size_t end = 0;
    };

    // The match limit every search runs under: far above what any 4,000-character window of
    // the policy's patterns needs, low enough that a pathological subject ends quickly.
    static constexpr unsigned kMatchLimit = 50'000'000;
    // The backtracking depth limit of the interpreter (the JIT has its own stack instead).
    static constexpr unsigned kDepthLimit = 1'000'000;

    // Compiles `pattern`; none when it does not compile (`error`, when given, gets the reason).
    static std::optional<Regex> compile(std::string_view pattern, std::string* error = nullptr);

    Regex(Regex&& other) noexcept;
    Regex& operator=(Regex&& other) noexcept;
    Regex(const Regex&) = delete;
    Regex& operator=(const Regex&) = delete;
    ~Regex();

    // The leftmost match in `subject`. Ill-formed UTF-8 is never matched (Undecided).
    Found find(std::string_view subject) const;
    // The same for a subject the caller has already checked to be well-formed UTF-8.
    Found find_in_valid(std::string_view subject) const;
    // Whether the pattern matches anywhere; Undecided counts as a match.
    bool test(std::string_view subject) const;
    // Every non-overlapping match replaced by `replacement`, in which "$1", "${1}" and "$$"
    // refer to a capture group and a dollar sign. None when the search cannot be completed.
    std::optional<std::string> replace_all(std::string_view subject, std::string_view replacement) const;

    // `text` as a pattern that matches exactly that text: every ASCII character other than a
    // letter, a digit or "_" is escaped with a backslash.
    static std::string escape(std::string_view text);

private:
    explicit Regex(void* code) : code_(code) {}
    Found search(std::string_view subject, bool checked) const;

    void* code_ = nullptr;  // pcre2_code_8
};

}  // namespace agent_policy
