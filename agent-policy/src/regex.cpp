/*
 * Compiles patterns with PCRE2 and runs searches and replacements on them, turning the engine's
 * codes into an outcome or an optional string. A search does not change the compiled code; the
 * limits, the JIT stack and the match data live in one scratch object per thread. Both public
 * searches go through one private routine, which copies the offsets out before the next search on
 * that thread overwrites them.
 */
#include "agent-policy/src/regex.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <memory>
#include <utility>

namespace agent_policy {

namespace {

pcre2_code* as_code(void* code) {
    return static_cast<pcre2_code*>(code);
}

// Per-thread search state: a match context with the limits, a JIT stack and match data.
// Made on a thread's first search and released when the thread ends.
struct Scratch {
    pcre2_match_context* context = nullptr;
    pcre2_jit_stack* jit_stack = nullptr;
    pcre2_match_data* data = nullptr;

    Scratch() {
        context = pcre2_match_context_create(nullptr);
        // The JIT stack grows from 32 KiB up to 4 MiB. If it cannot be made, none is assigned and
        // JIT matching uses PCRE2's small default stack.
        jit_stack = pcre2_jit_stack_create(32 * 1024, 4 * 1024 * 1024, nullptr);
        // Our patterns have a handful of groups; a pattern with more still reports group 0.
        data = pcre2_match_data_create(16, nullptr);
        if (context) {
            pcre2_set_match_limit(context, Regex::kMatchLimit);
            pcre2_set_depth_limit(context, Regex::kDepthLimit);
            if (jit_stack) pcre2_jit_stack_assign(context, nullptr, jit_stack);
        }
    }
    ~Scratch() {
        pcre2_match_data_free(data);
        pcre2_jit_stack_free(jit_stack);
        pcre2_match_context_free(context);
    }
    Scratch(const Scratch&) = delete;
    Scratch& operator=(const Scratch&) = delete;

    bool usable() const { return context && data; }
};

Scratch& scratch() {
    thread_local Scratch instance;
    return instance;
}

std::string error_text(int code) {
    PCRE2_UCHAR buffer[256];
    int length = pcre2_get_error_message(code, buffer, sizeof buffer);
    // A negative length means that PCRE2 does not know the code or the text did not fit, so the
    // bare number is given.
    if (length < 0) return "error " + std::to_string(code);
    return std::string(reinterpret_cast<const char*>(buffer), static_cast<std::size_t>(length));
}

}  // namespace

std::optional<Regex> Regex::compile(std::string_view pattern, std::string* error) {
    std::unique_ptr<pcre2_compile_context, decltype(&pcre2_compile_context_free)> context(
        pcre2_compile_context_create(nullptr), &pcre2_compile_context_free);
    if (!context) {
        if (error) *error = "out of memory";
        return std::nullopt;
    }
    // Set here so that "." and "$" do not depend on the newline default PCRE2 was built with.
    pcre2_set_newline(context.get(), PCRE2_NEWLINE_LF);
    int code = 0;
    PCRE2_SIZE offset = 0;
    pcre2_code* compiled =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(),
                      PCRE2_UTF | PCRE2_UCP | PCRE2_DOLLAR_ENDONLY, &code, &offset, context.get());
    if (!compiled) {
        if (error) *error = error_text(code) + " at offset " + std::to_string(offset);
        return std::nullopt;
    }
    // Without JIT support the interpreter runs the same pattern, only slower.
    pcre2_jit_compile(compiled, PCRE2_JIT_COMPLETE);
    return Regex(compiled);
}

// Leaves the source null, so its destructor frees nothing: pcre2_code_free ignores null. Searching
// a moved-from object gives Undecided.
Regex::Regex(Regex&& other) noexcept : code_(std::exchange(other.code_, nullptr)) {}

Regex& Regex::operator=(Regex&& other) noexcept {
    // Moving an object onto itself would otherwise free the code and then store the freed pointer
    // again.
    if (this != &other) {
        pcre2_code_free(as_code(code_));
        code_ = std::exchange(other.code_, nullptr);
    }
    return *this;
}

Regex::~Regex() {
    pcre2_code_free(as_code(code_));
}

Regex::Found Regex::find(std::string_view subject) const {
    return search(subject, false);
}

Regex::Found Regex::find_in_valid(std::string_view subject) const {
    return search(subject, true);
}

Regex::Found Regex::search(std::string_view subject, bool checked) const {
    Scratch& s = scratch();
    if (!code_ || !s.usable()) return {Outcome::Undecided};
    // PCRE2_NO_UTF_CHECK skips the engine's own validation, and ill-formed text is then undefined
    // behaviour, so `checked` is a promise by the caller.
    int rc = pcre2_match(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                         checked ? PCRE2_NO_UTF_CHECK : 0, s.data, s.context);
    if (rc == PCRE2_ERROR_NOMATCH) return {Outcome::NoMatch};
    // Zero is not an error: it means the pattern has more groups than the match data holds, and
    // the offsets of the whole match are still set.
    if (rc < 0) return {Outcome::Undecided};
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(s.data);
    return {Outcome::Match, ovector[0], ovector[1]};
}

bool Regex::test(std::string_view subject) const {
    return find(subject).outcome != Outcome::NoMatch;
}

std::optional<std::string> Regex::replace_all(std::string_view subject, std::string_view replacement) const {
    Scratch& s = scratch();
    if (!code_ || !s.usable()) return std::nullopt;
    // Half as much again plus 16 bytes, so a 100-byte subject starts with 166; a longer result
    // costs a second attempt.
    std::string out(subject.size() + subject.size() / 2 + 16, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        PCRE2_SIZE length = out.size();
        int rc =
            pcre2_substitute(as_code(code_), reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0,
                             PCRE2_SUBSTITUTE_GLOBAL | PCRE2_SUBSTITUTE_OVERFLOW_LENGTH, s.data, s.context,
                             reinterpret_cast<PCRE2_SPTR>(replacement.data()), replacement.size(),
                             reinterpret_cast<PCRE2_UCHAR*>(out.data()), &length);
        if (rc >= 0) {
            // On success the length leaves out the terminating zero.
            out.resize(length);
            return out;
        }
        if (rc != PCRE2_ERROR_NOMEMORY) return std::nullopt;
        out.resize(length);  // the length it needs, terminating zero included
    }
    return std::nullopt;
}

std::string Regex::escape(std::string_view text) {
    std::string out;
    out.reserve(text.size() * 2);
    for (char c : text) {
        auto u = static_cast<unsigned char>(c);
        // Bytes from 0x80 up belong to multi-byte characters, which a backslash must not split.
        // Letters and digits stay bare because a backslash can give them a meaning, as in "\d";
        // "a.b" becomes "a\.b".
        bool plain = u >= 0x80 || (u >= '0' && u <= '9') || (u >= 'a' && u <= 'z') ||
                     (u >= 'A' && u <= 'Z') || u == '_';
        if (!plain) out.push_back('\\');
        out.push_back(c);
    }
    return out;
}

}  // namespace agent_policy
