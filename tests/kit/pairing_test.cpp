/*
 * Checks how a pairing payload becomes a link and how a link is read back. Most tests start from a
 * freshly generated version 2 payload, turn it into a URL, and compare what parsing returns or
 * which reason it refuses with. Others pin the bytes of the prologue derived from the code and
 * token and when that prologue gives way to an empty one, then feed it to a real Noise IK
 * handshake. A last test parses thousands of randomly damaged links. The tests share helpers but
 * no state.
 */
#include "kit/pairing.h"

#include "kit/crypto_error.h"
#include "kit/noise_handshake.h"

#include <set>

#include <gtest/gtest.h>

namespace kit {
namespace {

// Key, token and code are drawn anew on each call, so two payloads differ and tests must take
// expected values from the payload they hold, not from constants.
PairingPayload computerPayload(std::string name = "Studio Mac") {
    const auto key = X25519PrivateKey::generate();
    return PairingPayload::forComputer(DeviceIdentity(key.publicKey()), std::move(name),
                                       PairingCode::makeRendezvousToken(), PairingCode::makeSAS());
}

// Turns a parse into a string that a table can compare: the refusal's reason, or "parsed" when
// nothing was thrown. An exception of another type is not caught here and fails the calling test.
std::string failureOf(const std::string& url) {
    try {
        PairingPayload::parse(url);
    } catch (const CryptoError& error) {
        return error.reason();
    }
    return "parsed";
}

// The query items of a link, in order, as written.
std::vector<std::pair<std::string, std::string>> itemsOf(const std::string& url) {
    std::vector<std::pair<std::string, std::string>> items;
    // Without a '?' find gives npos, and npos + 1 wraps to 0, so the whole text is then taken as
    // the query.
    std::string query = url.substr(url.find('?') + 1);
    std::size_t start = 0;
    // With <= an empty query still yields one empty item, as does a trailing '&'. For "a=1&b=2", 7
    // long, start goes 0, 4, 8 and the loop ends.
    while (start <= query.size()) {
        // The min turns npos, meaning no further '&', into the end of the query, which keeps end +
        // 1 from wrapping back to 0.
        const auto end = std::min(query.find('&', start), query.size());
        const auto item = query.substr(start, end - start);
        const auto eq = item.find('=');
        // Splits at the first '=' and leaves percent escapes undecoded, so tests see the value
        // exactly as the link carries it.
        items.emplace_back(item.substr(0, eq), item.substr(eq + 1));
        start = end + 1;
    }
    return items;
}

TEST(PairingCodeTest, SasIsSixDigitsAndTokensAreSixteenFreshBytes) {
    // A code made from a number and printed without padding would come out short when it starts
    // with 0; seeing such a code at full length shows the padding works.
    bool sawLeadingZero = false;
    for (int i = 0; i < 2000; ++i) {
        const std::string sas = PairingCode::makeSAS();
        ASSERT_EQ(sas.size(), 6u) << sas;
        ASSERT_TRUE(std::all_of(sas.begin(), sas.end(), ::isdigit)) << sas;
        sawLeadingZero = sawLeadingZero || sas[0] == '0';
    }
    EXPECT_TRUE(sawLeadingZero);  // about one in ten starts with 0; 2000 draws all missing it is ~1e-92
    const Bytes a = PairingCode::makeRendezvousToken();
    EXPECT_EQ(a.size(), 16u);
    EXPECT_NE(a, PairingCode::makeRendezvousToken());
}

TEST(PairingPayloadTest, ComputerLinkHasItsItemsInOrder) {
    const auto payload = computerPayload();
    const std::string url = payload.urlString();
    EXPECT_TRUE(url.starts_with("halcyrine://pair?")) << url;
    const auto items = itemsOf(url);
    // Must be an ASSERT: the lines below index into items and would run past its end if some were
    // missing.
    ASSERT_EQ(items.size(), 6u) << url;
    const std::vector<std::string> names = {"v", "pk", "n", "rt", "sas", "pv"};
    for (std::size_t i = 0; i < names.size(); ++i) EXPECT_EQ(items[i].first, names[i]);
    EXPECT_EQ(items[0].second, "1");
    // Unpadded base64 carries 6 bits a character: a 32-byte key needs 256 / 6, rounded up to 43,
    // and the 16-byte token below 128 / 6, rounded up to 22.
    EXPECT_EQ(items[1].second.size(), 43u);
    EXPECT_EQ(items[3].second.size(), 22u);
    EXPECT_EQ(items[5].second, "2");
    // '+', '/' and '=' have meanings of their own in a query, so the URL-safe alphabet without
    // padding is required.
    for (const auto& value : {items[1].second, items[3].second}) {
        EXPECT_EQ(value.find_first_of("=+/"), std::string::npos) << value;
    }
    EXPECT_EQ(PairingPayload::parse(url), payload);
    EXPECT_EQ(PairingPayload::parse(url).macPeerID(), payload.macPeerID());
}

// The names hold characters that would split or end the query if left bare. "%41 is not A" needs
// its own '%' escaped, or it would read back as "A is not A".
TEST(PairingPayloadTest, AwkwardDeviceNamesSurviveTheLink) {
    for (const std::string name : {"Anna's MacBook Pro", "a&b=c+d", "50% #1 ?x", "Zoë’s Mac — 東京", "",
                                   "%41 is not A", "semi;colon,comma"}) {
        const auto payload = computerPayload(name);
        const std::string url = payload.urlString();
        EXPECT_EQ(url.find(' '), std::string::npos) << url;
        const auto parsed = PairingPayload::parse(url);
        EXPECT_EQ(parsed.deviceName, name) << url;
        EXPECT_EQ(parsed, payload) << url;
    }
}

TEST(PairingPayloadTest, VersionOneLinkHasNoPvAndNoFirstPrologue) {
    auto payload = computerPayload();
    // Version 1 is expressed by leaving pv out, and the parser takes a missing pv as 1, so the
    // value survives the round trip.
    payload.pairingVersion = 1;
    const std::string url = payload.urlString();
    EXPECT_EQ(url.find("pv="), std::string::npos);
    const auto parsed = PairingPayload::parse(url);
    EXPECT_EQ(parsed.pairingVersion, 1);
    EXPECT_TRUE(parsed.firstPairingPrologue().empty());
}

TEST(PairingPayloadTest, ReadingRulesAndFailureReasons) {
    const auto payload = computerPayload();
    // Borrows a real encoded key from a generated link; + 3 skips "pk=" and 43 is the encoded
    // length.
    const std::string pk = "pk=" + payload.urlString().substr(payload.urlString().find("pk=") + 3, 43);
    const std::string rest = "&n=Mac&rt=AAAAAAAAAAAAAAAAAAAAAA&sas=123456";
    // Carries no pv, so cases that append one test that value alone.
    const std::string good = "halcyrine://pair?v=1&" + pk + rest;

    // The outcomes separate three stages: text that is no URL, a URL of another shape, and a
    // pairing URL with unusable items. Scheme and host ignore case, while a path, a fragment and
    // unknown items are tolerated. For v, a signed integer is accepted if it fits 0 to 255, so
    // "+7" and "-0" pass but 256, -1 and 1.0 do not; pv also refuses 0.
    struct Case {
        std::string url;
        std::string outcome;
    } cases[] = {
        {good, "parsed"},
        {"HALCYRINE://PAIR?v=1&" + pk + rest, "parsed"},
        {"velmora://pair?v=1&" + pk + rest, "parsed"},
        {good + "#fragment", "parsed"},
        {"halcyrine://pair/some/path?v=1&" + pk + rest + "&extra=1", "parsed"},
        {"halcyrine://pair?v=+7&" + pk + rest, "parsed"},
        {"halcyrine://pair?v=-0&" + pk + rest, "parsed"},
        {"this is no url", "invalid pairing URL"},
        {"", "invalid pairing URL"},
        {"halcyrine://pair?n=50%zz", "invalid pairing URL"},
        {"https://pair?v=1&" + pk + rest, "not a pairing URL"},
        {"halcyrine://join?v=1&" + pk + rest, "not a pairing URL"},
        {"halcyrine://pair", "not a pairing URL"},
        {"halcyrine:pair?v=1", "not a pairing URL"},
        {"pair?v=1", "not a pairing URL"},
        {"halcyrine://pair?", "pairing URL missing fields"},
        {"halcyrine://pair?v=256&" + pk + rest, "pairing URL missing fields"},
        {"halcyrine://pair?v=-1&" + pk + rest, "pairing URL missing fields"},
        {"halcyrine://pair?v=1.0&" + pk + rest, "pairing URL missing fields"},
        {"halcyrine://pair?v&" + pk + rest, "pairing URL missing fields"},
        {"halcyrine://pair?v=1&pk=AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA" + rest,
         "pairing URL missing fields"},
        {"halcyrine://pair?v=1&" + pk + "&n=Mac&rt=AAAAAAAAAAAAAAAAAAAAAA", "pairing URL missing fields"},
        {"halcyrine://pair?v=1&" + pk + "&n=Mac&rt=!!&sas=1", "pairing URL missing fields"},
        {"halcyrine://pair?v=1&" + pk + "&rt=AAAA&sas=1", "pairing URL missing fields"},
        {good + "&pv=0", "pairing URL has an invalid pv"},
        {good + "&pv=256", "pairing URL has an invalid pv"},
        {good + "&pv=", "pairing URL has an invalid pv"},
        {good + "&pv=two", "pairing URL has an invalid pv"},
    };
    for (const auto& c : cases) EXPECT_EQ(failureOf(c.url), c.outcome) << c.url;

    // A pv above the 2 that new links carry is kept as it is, neither refused nor lowered.
    EXPECT_EQ(PairingPayload::parse(good + "&pv=3").pairingVersion, 3);
    EXPECT_EQ(PairingPayload::parse(good + "&sas=999999").sas, "123456");  // the first one counts
    // '+' stays a plus and is not read as a space, as form decoding would do. The one-digit sas
    // also passes: parsing does not enforce six digits.
    EXPECT_EQ(PairingPayload::parse("halcyrine://pair?v=1&" + pk + "&n=a+b&rt=&sas=1").deviceName, "a+b");
    // An item that is present but empty is accepted, unlike one that is absent.
    EXPECT_TRUE(PairingPayload::parse("halcyrine://pair?v=1&" + pk + "&n=&rt=&sas=").rendezvousToken.empty());
}

TEST(PairingPayloadTest, PairingPrologueIsLabelZeroSasAndToken) {
    const auto payload = computerPayload();
    const Bytes prologue = payload.pairingPrologue();
    // 30 bytes of label, 1 zero byte, 6 digits and 16 token bytes make 53. Both ends must build
    // these same bytes or their handshake fails.
    ASSERT_EQ(prologue.size(), 53u);
    EXPECT_EQ(std::string(prologue.begin(), prologue.begin() + 30), "com.corvanta.halcyrine/pair/v2");
    EXPECT_EQ(prologue[30], 0);
    EXPECT_EQ(std::string(prologue.begin() + 31, prologue.begin() + 37), payload.sas);
    EXPECT_EQ(Bytes(prologue.begin() + 37, prologue.end()), payload.rendezvousToken);
    EXPECT_EQ(payload.firstPairingPrologue(), prologue);
}

// The pairing prologue applies while less than 150 has passed since pairedAt: 149.9 still gets it,
// exactly 150 gets the empty one. A clock reading before pairedAt counts as within the grace. A
// true first argument or pairing version 1 gives the empty prologue even inside it.
TEST(PairingPayloadTest, HandshakePrologueFollowsTheGrace) {
    const auto payload = computerPayload();
    const double pairedAt = 700000000;
    EXPECT_EQ(payload.handshakePrologue(false, pairedAt, pairedAt + 149.9), payload.pairingPrologue());
    EXPECT_TRUE(payload.handshakePrologue(false, pairedAt, pairedAt + 150).empty());
    EXPECT_EQ(payload.handshakePrologue(false, pairedAt, pairedAt - 1000), payload.pairingPrologue());
    EXPECT_TRUE(payload.handshakePrologue(true, pairedAt, pairedAt + 1).empty());
    auto old = payload;
    old.pairingVersion = 1;
    EXPECT_TRUE(old.handshakePrologue(false, pairedAt, pairedAt + 1).empty());
}

}  // namespace
}  // namespace kit

namespace kit {
namespace {

// The phone reads the link and shakes hands with the prologue it builds from it; a phone that
// read a link with another code cannot.
TEST(PairingHandshakeTest, OnlyAPhoneThatReadTheLinkCompletesThePairingHandshake) {
    const auto computerKey = X25519PrivateKey::generate();
    // The fixed code lets the wrong one below differ in a single digit, and its leading zero must
    // survive the link as text.
    const auto payload = PairingPayload::forComputer(DeviceIdentity(computerKey.publicKey()), "Mac",
                                                     PairingCode::makeRendezvousToken(), "042424");
    const auto read = PairingPayload::parse(payload.urlString());
    const auto phoneKey = X25519PrivateKey::generate();
    // The phone takes the computer's key from the link, not from computerKey, so the handshake
    // also proves the key was carried intact.
    const auto computerStatic = X25519PublicKey::fromRaw(read.macPublicKey);

    auto phone = NoiseHandshakeIK::initiator(phoneKey, computerStatic, read.firstPairingPrologue());
    auto computer = NoiseHandshakeIK::responder(computerKey, payload.pairingPrologue());
    // Each message must be written by one side and read by the other in this order before session
    // keys are made.
    computer.readMessage1(phone.writeMessage1());
    phone.readMessage2(computer.writeMessage2());
    EXPECT_EQ(phone.makeSessionKeys().peerID, payload.macPeerID());

    auto wrongCode = read;
    wrongCode.sas = "042425";
    auto stranger = NoiseHandshakeIK::initiator(phoneKey, computerStatic, wrongCode.pairingPrologue());
    // A new responder is needed because the first has already finished its handshake.
    auto computerAgain = NoiseHandshakeIK::responder(computerKey, payload.pairingPrologue());
    // Noise mixes the prologue into the hash that authenticates encrypted fields, so a mismatch
    // surfaces on the first message, before the computer has answered.
    EXPECT_THROW(computerAgain.readMessage1(stranger.writeMessage1()), CryptoError);
}

}  // namespace
}  // namespace kit

namespace kit {
namespace {

// Links come from outside (a scanned QR code): arbitrary text is refused with a reason, never
// with anything else.
TEST(PairingPayloadTest, ArbitraryTextIsRefusedCleanly) {
    // Mixes URL delimiters with non-ASCII bytes; 0xff never occurs in valid UTF-8, and the two
    // bytes before it can be drawn apart.
    const std::string alphabet = "halcyrinev:/?&=%#@[]+-_.~ AZaz09\xc3\xa9\xff";
    // The fixed seed repeats the same sequence of draws, though the base link has a new key, token
    // and code on each run. The unsigned arithmetic wraps at 32 bits by definition.
    std::uint32_t seed = 12345;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    const std::string base = computerPayload().urlString();
    for (int i = 0; i < 5000; ++i) {
        std::string text = base;
        const int edits = 1 + static_cast<int>(next() % 6);
        // An erase takes up to 8 characters, so the text could run out; stopping at empty avoids a
        // modulo by zero below.
        for (int e = 0; e < edits && !text.empty(); ++e) {
            const std::size_t at = next() % text.size();
            switch (next() % 3) {
                case 0:
                    text[at] = alphabet[next() % alphabet.size()];
                    break;
                case 1:
                    text.erase(at, 1 + next() % 8);
                    break;
                default:
                    text.insert(at, 1, alphabet[next() % alphabet.size()]);
                    break;
            }
        }
        // A damaged link may still parse, for example when an edit touches just the name, so
        // success is not a failure here. An exception other than CryptoError escapes and fails the
        // test.
        try {
            PairingPayload::parse(text);
        } catch (const CryptoError& error) {
            EXPECT_EQ(error.kind(), CryptoError::Kind::handshakeFailed) << text;
        }
    }
}

}  // namespace
}  // namespace kit
