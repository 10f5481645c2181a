/*
 * Builds transport errors as values that carry both a readable message and the raw data behind it.
 * Each factory fixes the kind and fills what its case does not use with zero or empty text; the
 * constructor renders the message once, so what() has nothing left to format.
 */
#include "kit/transport_error.h"

namespace kit {
namespace {

// The error's default textual form: its case, then its associated values.
std::string describe(TransportError::Kind kind, const std::string& text, std::int64_t declared,
                     std::int64_t cap) {
    switch (kind) {
        case TransportError::Kind::connectionFailed: {
            std::string quoted = "connectionFailed(\"";
            for (char c : text) {
                // Escaping keeps the closing quote unambiguous: the text a"b becomes
                // connectionFailed("a\"b"). Other characters, line breaks included, pass
                // unchanged.
                if (c == '"' || c == '\\') quoted += '\\';
                quoted += c;
            }
            return quoted + "\")";
        }
        case TransportError::Kind::recordTooLarge:
            return "recordTooLarge(declared: " + std::to_string(declared) + ", cap: " + std::to_string(cap) +
                   ")";
        case TransportError::Kind::notReady:
            return "notReady";
        case TransportError::Kind::closed:
            return "closed";
    }
    // Reached only by a kind that has no case above.
    return "unknown";
}

}  // namespace

// The base is initialised before the members, so describe() reads text before it is moved into
// text_.
TransportError::TransportError(Kind kind, std::string text, std::int64_t declared, std::int64_t cap)
    : std::runtime_error(describe(kind, text, declared, cap)),
      kind_(kind),
      text_(std::move(text)),
      declared_(declared),
      cap_(cap) {}

TransportError TransportError::connectionFailed(std::string text) {
    return TransportError(Kind::connectionFailed, std::move(text), 0, 0);
}

TransportError TransportError::recordTooLarge(std::int64_t declared, std::int64_t cap) {
    return TransportError(Kind::recordTooLarge, {}, declared, cap);
}

TransportError TransportError::notReady() {
    return TransportError(Kind::notReady, {}, 0, 0);
}

TransportError TransportError::closed() {
    return TransportError(Kind::closed, {}, 0, 0);
}

}  // namespace kit
