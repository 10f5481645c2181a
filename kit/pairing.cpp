/*
 * Creates the secrets of a pairing window, writes them into a link, reads such links back and
 * derives the handshake prologue from them. Reading goes through fixed stages: the whole text is
 * checked for URI characters, split into scheme, host and query, the query is cut into items and
 * decoded, and then each field is validated. Splitting comes before decoding, so an escaped
 * separator inside a value stays data. Failures in the helpers come back as empty optionals, which
 * parse turns into one of a few refusal messages.
 */
#include "kit/pairing.h"

#include "kit/crypto_error.h"
#include "kit/x25519.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <optional>
#include <vector>

#include <sodium.h>

namespace kit {
namespace {

constexpr std::string_view pairingHost = "pair";
constexpr std::size_t macPublicKeySize = 32;

// Takes an unsigned char because std::isalnum is undefined for negative values, which a plain char
// above 0x7F may have.
bool isUnreserved(unsigned char c) {
    return std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~';
}

bool isSubDelimiter(unsigned char c) {
    return c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' || c == '*' || c == '+' ||
           c == ',' || c == ';' || c == '=';
}

// A query component: everything a URI query may hold stays, except the item and value
// separators "&" and "="; the rest (spaces, "#", "%", non-ASCII bytes) becomes %XX.
std::string percentEncode(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        // A name such as "Ann & Bo" becomes "Ann%20%26%20Bo"; an unescaped "&" would end the item
        // early. "+" may stay because percentDecode does not turn it into a space.
        const bool keep = isUnreserved(c) || c == ':' || c == '@' || c == '/' || c == '?' ||
                          (isSubDelimiter(c) && c != '&' && c != '=');
        if (keep) {
            out.push_back(static_cast<char>(c));
        } else {
            // Room for "%", two hex digits and the terminating zero.
            char escaped[4];
            std::snprintf(escaped, sizeof escaped, "%%%02X", c);
            out += escaped;
        }
    }
    return out;
}

// Returns -1 for a character that is no hex digit; callers test for that before using the value.
int hexValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Every %XX decoded; "+" stays "+". None when the result is not UTF-8 text.
std::optional<std::string> percentDecode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // An incomplete or malformed escape is copied literally. Text coming through parse has
        // none, since isUriText has already refused it.
        if (text[i] == '%' && i + 2 < text.size() && hexValue(text[i + 1]) >= 0 &&
            hexValue(text[i + 2]) >= 0) {
            // "%C3%A9" gives the two bytes 0xC3 (12 * 16 + 3) and 0xA9. UTF-8 can thus be checked
            // only once everything is decoded.
            out.push_back(static_cast<char>(hexValue(text[i + 1]) * 16 + hexValue(text[i + 2])));
            i += 2;
        } else {
            out.push_back(text[i]);
        }
    }
    // Reject what is not UTF-8, as the platform's decoder does.
    std::size_t i = 0;
    while (i < out.size()) {
        const unsigned char c = static_cast<unsigned char>(out[i]);
        // The lead byte tells the length: 0xC3 >> 5 is 6, so two bytes. A continuation byte in
        // lead position matches no case and gives 0.
        std::size_t length = c < 0x80           ? 1
                             : (c >> 5) == 0x6  ? 2
                             : (c >> 4) == 0xe  ? 3
                             : (c >> 3) == 0x1e ? 4
                                                : 0;
        // Also catches a sequence cut off by the end of the text, which keeps the loop below
        // inside the string.
        if (length == 0 || i + length > out.size()) return std::nullopt;
        for (std::size_t k = 1; k < length; ++k) {
            if ((static_cast<unsigned char>(out[i + k]) & 0xc0) != 0x80) return std::nullopt;
        }
        i += length;
    }
    return out;
}

// Whether the text is a URI reference as RFC 3986 spells it: only characters a URI may hold,
// and every "%" the start of an escape.
bool isUriText(std::string_view text) {
    if (text.empty()) return false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c == '%') {
            // The two digits are not skipped: they are looked at again in the next rounds and pass
            // as ordinary characters.
            if (i + 2 >= text.size() || hexValue(text[i + 1]) < 0 || hexValue(text[i + 2]) < 0) return false;
            continue;
        }
        const bool allowed = isUnreserved(c) || isSubDelimiter(c) || c == ':' || c == '/' || c == '?' ||
                             c == '#' || c == '[' || c == ']' || c == '@';
        if (!allowed) return false;
    }
    return true;
}

std::string lowered(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

// A decimal integer as the platform reads it: an optional sign, then one or more digits.
std::optional<long long> readInteger(const std::string& text) {
    std::size_t i = 0;
    bool negative = false;
    // The post-increment steps past the sign whichever one it is; only "-" sets the flag.
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
    // Covers the empty text as well as a lone sign.
    if (i == text.size()) return std::nullopt;
    long long value = 0;
    for (; i < text.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(text[i]))) return std::nullopt;
        value = value * 10 + (text[i] - '0');
        // Tested after each digit, so the value never exceeds 10000009 before the function
        // returns, and a long run of digits cannot overflow.
        if (value > 1000000) return std::nullopt;  // far outside every range asked for
    }
    return negative ? -value : value;
}

struct QueryItem {
    std::string name;
    std::optional<std::string> value;  // none when the item has no "="
};

// The parts of a URL that a pairing link uses.
struct UrlParts {
    std::optional<std::string> scheme;
    std::optional<std::string> host;
    std::optional<std::string> query;
};

UrlParts splitUrl(std::string_view text) {
    UrlParts parts;
    // The fragment goes first because it may itself contain "?", which would otherwise be taken
    // for the start of the query.
    if (const auto hash = text.find('#'); hash != std::string_view::npos) text = text.substr(0, hash);
    // The query is removed before the scheme and host are searched, since its values may hold ":",
    // "/" and "@".
    if (const auto question = text.find('?'); question != std::string_view::npos) {
        parts.query = std::string(text.substr(question + 1));
        text = text.substr(0, question);
    }
    // A scheme is a letter, then letters, digits, "+", "-" or ".", before the first ":".
    const auto colon = text.find(':');
    const auto slash = text.find('/');
    // A colon after the first slash belongs to a path, not to a scheme. The test colon > 0 also
    // guarantees that text[0] exists.
    if (colon != std::string_view::npos && colon > 0 && (slash == std::string_view::npos || colon < slash) &&
        std::isalpha(static_cast<unsigned char>(text[0])) &&
        std::all_of(text.begin(), text.begin() + colon,
                    [](unsigned char c) { return std::isalnum(c) || c == '+' || c == '-' || c == '.'; })) {
        parts.scheme = std::string(text.substr(0, colon));
        text = text.substr(colon + 1);
    }
    if (text.starts_with("//")) {
        std::string_view authority = text.substr(2);
        // Without a slash find returns npos, and substr then keeps the whole rest.
        authority = authority.substr(0, authority.find('/'));
        if (const auto at = authority.rfind('@'); at != std::string_view::npos)
            authority = authority.substr(at + 1);
        // A bracketed IPv6 literal has colons of its own, so no port is cut from it.
        if (!authority.starts_with('[')) {
            if (const auto port = authority.rfind(':'); port != std::string_view::npos) {
                authority = authority.substr(0, port);
            }
        }
        // An empty or undecodable host counts as absent, which parse refuses.
        if (auto host = percentDecode(authority); host && !host->empty()) parts.host = std::move(*host);
    }
    return parts;
}

std::vector<QueryItem> queryItems(const std::string& query) {
    std::vector<QueryItem> items;
    std::size_t start = 0;
    while (start <= query.size()) {
        // For the last item find returns npos, and the minimum turns that into the end of the
        // string. The next start then lies past the end and stops the loop.
        const std::size_t end = std::min(query.find('&', start), query.size());
        const std::string_view item(query.data() + start, end - start);
        // Empty pieces, as in "a=1&&b=2" or after a trailing "&", produce no item.
        if (!item.empty()) {
            QueryItem parsed;
            const auto eq = item.find('=');
            // Only the first "=" separates: "n=a=b" has the value "a=b". A name that does not
            // decode becomes empty and matches none of the names parse asks for.
            parsed.name = percentDecode(item.substr(0, eq)).value_or("");
            // A value that does not decode ends up as none, the same as an item without "=".
            if (eq != std::string_view::npos) parsed.value = percentDecode(item.substr(eq + 1));
            items.push_back(std::move(parsed));
        }
        start = end + 1;
    }
    return items;
}

// The first item of that name decides, even when it has no value; later duplicates are ignored.
std::optional<std::string> firstValue(const std::vector<QueryItem>& items, std::string_view name) {
    for (const auto& item : items) {
        if (item.name == name) return item.value;
    }
    return std::nullopt;
}

// Marked noreturn because parse dereferences its optionals right after the tests that call this.
[[noreturn]] void refuse(const char* reason) {
    throw CryptoError::handshakeFailed(reason);
}

}  // namespace

std::string PairingCode::makeSAS() {
    ensureSodium();
    // libsodium draws without modulo bias (rejection below the bound's multiple).
    const std::uint32_t value = randombytes_uniform(sasBound);
    char text[8];
    // The padding keeps leading zeros: 42 becomes "000042". The bound is exclusive, so 999999 is
    // the largest value and six digits plus the terminator fit the buffer.
    std::snprintf(text, sizeof text, "%06u", value);
    return text;
}

Bytes PairingCode::makeRendezvousToken() {
    ensureSodium();
    Bytes token(rendezvousTokenSize);
    randombytes_buf(token.data(), token.size());
    return token;
}

// With pairing version 2 the link carries "pv", and firstPairingPrologue returns the bound
// prologue instead of an empty one.
PairingPayload PairingPayload::forComputer(const DeviceIdentity& macIdentity, std::string deviceName,
                                           Bytes rendezvousToken, std::string sas) {
    PairingPayload payload;
    payload.version = 1;
    payload.pairingVersion = currentPairingVersion;
    payload.macPublicKey.assign(macIdentity.rawPublicKey().begin(), macIdentity.rawPublicKey().end());
    payload.deviceName = std::move(deviceName);
    payload.rendezvousToken = std::move(rendezvousToken);
    payload.sas = std::move(sas);
    return payload;
}

std::string PairingPayload::urlString() const {
    std::string url = std::string(emittedScheme) + "://" + std::string(pairingHost) + "?";
    url += "v=" + std::to_string(version);
    url += "&pk=" + percentEncode(base64UrlEncode(macPublicKey));
    url += "&n=" + percentEncode(deviceName);
    url += "&rt=" + percentEncode(base64UrlEncode(rendezvousToken));
    url += "&sas=" + percentEncode(sas);
    // Version 1 is left out because parse reads a missing "pv" as 1, so the number survives the
    // round trip either way.
    if (pairingVersion != 1) url += "&pv=" + std::to_string(pairingVersion);
    return url;
}

PairingPayload PairingPayload::parse(std::string_view urlString) {
    // Runs before any splitting, so the helpers below meet only URI characters and complete
    // escapes.
    if (!isUriText(urlString)) refuse("invalid pairing URL");
    const UrlParts parts = splitUrl(urlString);

    const bool schemeAccepted = parts.scheme && std::find(acceptedSchemes.begin(), acceptedSchemes.end(),
                                                          lowered(*parts.scheme)) != acceptedSchemes.end();
    if (!schemeAccepted) refuse("not a pairing URL");
    if (!parts.host || lowered(*parts.host) != pairingHost) refuse("not a pairing URL");
    if (!parts.query) refuse("not a pairing URL");
    const auto items = queryItems(*parts.query);

    PairingPayload payload;
    const auto v = firstValue(items, "v");
    const auto version = v ? readInteger(*v) : std::nullopt;
    // The range is that of the uint8_t field, so the cast below keeps the value. A missing,
    // non-numeric or out-of-range "v" gives the same refusal as a missing field.
    if (!version || *version < 0 || *version > 255) refuse("pairing URL missing fields");
    payload.version = static_cast<std::uint8_t>(*version);

    const auto pk = firstValue(items, "pk");
    auto key = pk ? base64UrlDecode(*pk) : std::nullopt;
    // The length is checked after decoding, on the raw key bytes.
    if (!key || key->size() != macPublicKeySize) refuse("pairing URL missing fields");
    payload.macPublicKey = std::move(*key);

    const auto name = firstValue(items, "n");
    // Only a missing value is refused; "n=" yields an empty name and passes, and the same holds
    // for "sas=" below.
    if (!name) refuse("pairing URL missing fields");
    payload.deviceName = *name;

    const auto rt = firstValue(items, "rt");
    auto token = rt ? base64UrlDecode(*rt) : std::nullopt;
    if (!token) refuse("pairing URL missing fields");
    payload.rendezvousToken = std::move(*token);

    const auto sas = firstValue(items, "sas");
    if (!sas) refuse("pairing URL missing fields");
    payload.sas = *sas;

    payload.pairingVersion = 1;
    // A bare "pv" without "=" has no value and counts as absent, leaving 1. "pv=" has an empty
    // value, which is no number and is refused, as is 0.
    if (const auto pv = firstValue(items, "pv")) {
        const auto number = readInteger(*pv);
        if (!number || *number < 1 || *number > 255) refuse("pairing URL has an invalid pv");
        payload.pairingVersion = static_cast<std::uint8_t>(*number);
    }
    return payload;
}

// Both ends must build exactly these bytes: the prologue goes into the handshake hash, so a
// different SAS or token makes the handshake fail.
Bytes PairingPayload::pairingPrologue() const {
    Bytes prologue(pairingPrologueLabel.begin(), pairingPrologueLabel.end());
    prologue.push_back(0);
    prologue.insert(prologue.end(), sas.begin(), sas.end());
    prologue.insert(prologue.end(), rendezvousToken.begin(), rendezvousToken.end());
    return prologue;
}

Bytes PairingPayload::firstPairingPrologue() const {
    return pairingVersion >= 2 ? pairingPrologue() : Bytes{};
}

// With pairedAt 1000 and pairing version 2, now = 1149 gives the pairing prologue and now = 1150
// an empty one, because the comparison is strict. The grace period outlasts the 120-second pairing
// window by 30 seconds.
Bytes PairingPayload::handshakePrologue(bool confirmed, double pairedAt, double now) const {
    if (confirmed) return {};
    const double elapsed = now - pairedAt;
    if (elapsed < boundHandshakeGrace && pairingVersion >= 2) return pairingPrologue();
    return {};
}

}  // namespace kit
