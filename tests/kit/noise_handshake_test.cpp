/*
 * Checks the Noise IK handshake byte for byte and in its failures. Known vectors from two sources
 * are parsed into the same Vector form and replayed by runVector, which plays both sides with
 * fixed keys. Other tests let two new sides talk: message 1 must be written and read before
 * message 2, and only then can both sides make session keys. Failures are turned into short texts
 * by failureOf, so a test can compare the kind of error and its numbers at once.
 */
#include "kit/noise_handshake.h"

#include "kit/codec_error.h"
#include "kit/crypto_error.h"
#include "kit/secure_channel.h"

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <nlohmann/json.hpp>

namespace kit {
namespace {

// Decodes strict hex: with no characters to ignore and no end pointer, sodium_hex2bin fails on
// anything but hex digits. The check is an EXPECT because gtest's ASSERT cannot be used in a
// function that returns a value.
Bytes hex(const std::string& text) {
    if (text.empty()) return {};
    Bytes out(text.size() / 2);
    std::size_t written = 0;
    EXPECT_EQ(0,
              sodium_hex2bin(out.data(), out.size(), text.data(), text.size(), nullptr, &written, nullptr));
    out.resize(written);
    return out;
}

X25519PrivateKey keyFromHex(const std::string& text) {
    return X25519PrivateKey::fromRaw(hex(text));
}

// One known-answer case: keys, prologue, the messages in order (handshake first, then transport
// messages alternating from initiator to responder), and the final handshake hash when given.
struct Vector {
    std::string name;
    std::string initStatic, respStatic, initEphemeral, respEphemeral;
    Bytes prologue;
    std::vector<std::pair<Bytes, Bytes>> messages;  // payload, ciphertext
    // Empty when the source gives no hash; runVector then checks only that both sides agree on
    // one.
    Bytes handshakeHash;
};

std::vector<Vector> sharedVectors() {
    std::ifstream in(VELMORA_TESTDATA_DIR "/noise/noise-ik-25519-chachapoly-sha256.json");
    EXPECT_TRUE(in.good());
    const auto doc = nlohmann::json::parse(in);
    std::vector<Vector> out;
    for (const auto& v : doc.at("vectors")) {
        if (v.at("protocol_name") != noiseProtocolName) continue;
        // Vector has room for one prologue, so both sides' values must be the same.
        EXPECT_EQ(v.at("init_prologue"), v.at("resp_prologue"));
        Vector vector{"shared testdata",
                      v.at("init_static"),
                      v.at("resp_static"),
                      v.at("init_ephemeral"),
                      v.at("resp_ephemeral"),
                      hex(v.at("init_prologue")),
                      {},
                      hex(v.at("handshake_hash"))};
        for (const auto& m : v.at("messages"))
            vector.messages.emplace_back(hex(m.at("payload")), hex(m.at("ciphertext")));
        out.push_back(std::move(vector));
    }
    return out;
}

// The IK vectors of the Go Noise library's vectors.txt: "key=value" lines, blank-line separated.
std::vector<Vector> goLibraryVectors() {
    std::ifstream in("/usr/share/gocode/src/github.com/flynn/noise/vectors.txt");
    EXPECT_TRUE(in.good()) << "golang-github-flynn-noise-dev is not installed";
    std::vector<Vector> out;
    std::map<std::string, std::string> fields;
    // Turns the fields gathered so far into a Vector when the protocol matches, then clears them
    // so that no value leaks into the next block. Looking up an absent key with [] gives an empty
    // string, so a missing prologue or payload becomes empty bytes.
    auto flush = [&] {
        if (fields["handshake"] == noiseProtocolName) {
            Vector vector{"go vector " + std::to_string(out.size() + 1),
                          fields["init_static"],
                          fields["resp_static"],
                          fields["gen_init_ephemeral"],
                          fields["gen_resp_ephemeral"],
                          hex(fields["prologue"]),
                          {},
                          {}};
            // Messages are numbered from 0 without gaps; the first number with no ciphertext ends
            // the list.
            for (int i = 0; fields.count("msg_" + std::to_string(i) + "_ciphertext"); ++i) {
                const std::string prefix = "msg_" + std::to_string(i);
                vector.messages.emplace_back(hex(fields[prefix + "_payload"]),
                                             hex(fields[prefix + "_ciphertext"]));
            }
            out.push_back(std::move(vector));
        }
        fields.clear();
    };
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) {
            flush();
            continue;
        }
        const auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    // The last block may end with the file instead of a blank line. If it was flushed already, the
    // fields are empty and nothing is added.
    flush();
    return out;
}

// A transport message of the Noise specification: ChaCha20-Poly1305, nonce = 4 zero bytes and
// the little-endian counter, no associated data.
Bytes noiseTransportSeal(const SessionKey& key, std::uint64_t counter, const Bytes& plaintext) {
    std::array<std::uint8_t, 12> nonce{};
    // The counter fills bytes 4 to 11, low byte first: 258, which is 0x0102, gives nonce[4] = 2
    // and nonce[5] = 1.
    for (int i = 0; i < 8; ++i) nonce[4 + i] = static_cast<std::uint8_t>(counter >> (8 * i));
    // The 16 extra bytes hold the Poly1305 tag that follows the ciphertext.
    Bytes out(plaintext.size() + 16);
    unsigned long long length = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data(), &length, plaintext.data(), plaintext.size(),
                                              nullptr, 0, nullptr, nonce.data(), key.data());
    return out;
}

// Replays one vector on both sides and compares each written message with the recorded ciphertext
// and each read with the recorded payload. Then it checks that the two key sets mirror each other
// and encrypt the remaining messages as recorded.
void runVector(const Vector& v) {
    SCOPED_TRACE(v.name);
    ASSERT_GE(v.messages.size(), 2u);
    const auto initStatic = keyFromHex(v.initStatic);
    const auto respStatic = keyFromHex(v.respStatic);
    auto initiator = NoiseHandshakeIK::initiator(initStatic, respStatic.publicKey(), v.prologue);
    auto responder = NoiseHandshakeIK::responder(respStatic, v.prologue);
    // Must come before the first write: the recorded ciphertexts hold only for these ephemeral
    // keys.
    initiator.setEphemeral(keyFromHex(v.initEphemeral));
    responder.setEphemeral(keyFromHex(v.respEphemeral));

    const Bytes message1 = initiator.writeMessage1(v.messages[0].first);
    EXPECT_EQ(message1, v.messages[0].second);
    EXPECT_EQ(responder.readMessage1(message1), v.messages[0].first);
    const Bytes message2 = responder.writeMessage2(v.messages[1].first);
    EXPECT_EQ(message2, v.messages[1].second);
    EXPECT_EQ(initiator.readMessage2(message2), v.messages[1].first);

    const auto& h = initiator.symmetricState().handshakeHash;
    EXPECT_EQ(h, responder.symmetricState().handshakeHash);
    EXPECT_EQ(initiator.symmetricState().chainingKey, responder.symmetricState().chainingKey);
    if (!v.handshakeHash.empty()) {
        EXPECT_EQ(Bytes(h.begin(), h.end()), v.handshakeHash);
    }

    const SessionKeys initKeys = initiator.makeSessionKeys();
    const SessionKeys respKeys = responder.makeSessionKeys();
    EXPECT_EQ(initKeys.peerID, PeerID::fromPublicKey(respStatic.publicKey().raw()));
    EXPECT_EQ(respKeys.peerID, PeerID::fromPublicKey(initStatic.publicKey().raw()));
    EXPECT_EQ(initKeys.sendKey, respKeys.recvKey);
    EXPECT_EQ(initKeys.recvKey, respKeys.sendKey);
    EXPECT_EQ(initKeys.sendSalt, respKeys.recvSalt);
    EXPECT_EQ(initKeys.recvSalt, respKeys.sendSalt);
    // The salts are cut from the handshake hash: the initiator sends with the one from byte 0 and
    // receives with the one from byte 4.
    EXPECT_TRUE(std::equal(initKeys.sendSalt.begin(), initKeys.sendSalt.end(), h.begin()));
    EXPECT_TRUE(std::equal(initKeys.recvSalt.begin(), initKeys.recvSalt.end(), h.begin() + 4));

    // The split keys are the Noise split: the vectors' transport messages come out of them.
    std::uint64_t sent = 0, received = 0;
    // Even indexes come from the initiator, and each direction counts from 0: messages 2 and 3
    // both use counter 0, message 4 uses 1. The initiator's receive key serves for the responder's
    // messages, as it equals the responder's send key.
    for (std::size_t i = 2; i < v.messages.size(); ++i) {
        const bool fromInitiator = i % 2 == 0;
        const SessionKey& key = fromInitiator ? initKeys.sendKey : initKeys.recvKey;
        const std::uint64_t counter = fromInitiator ? sent++ : received++;
        EXPECT_EQ(noiseTransportSeal(key, counter, v.messages[i].first), v.messages[i].second)
            << "message " << i;
    }
}

TEST(NoiseKnownAnswers, SharedTestdataVectorMatchesMessagesHashAndSplit) {
    const auto vectors = sharedVectors();
    // An empty list would let the loop pass without testing anything.
    ASSERT_EQ(vectors.size(), 1u);
    for (const auto& v : vectors) runVector(v);
}

TEST(NoiseKnownAnswers, GoLibraryIKVectorsMatchMessagesAndSplit) {
    const auto vectors = goLibraryVectors();
    ASSERT_EQ(vectors.size(), 4u);
    for (const auto& v : vectors) runVector(v);
}

// Handshake between two fresh sides -------------------------------------------------------

struct Pair {
    // Each Pair gets new random static keys. Its two methods build a new handshake on each call,
    // so one Pair can supply many unused sides with the same keys.
    X25519PrivateKey initStatic = X25519PrivateKey::generate();
    X25519PrivateKey respStatic = X25519PrivateKey::generate();
    NoiseHandshakeIK initiator(const Bytes& prologue = {}) const {
        return NoiseHandshakeIK::initiator(initStatic, respStatic.publicKey(), prologue);
    }
    NoiseHandshakeIK responder(const Bytes& prologue = {}) const {
        return NoiseHandshakeIK::responder(respStatic, prologue);
    }
};

// Runs f and names the error it threw: CryptoError by its text alone, CodecError with the bytes
// needed and available, PrimitiveError with a prefix. Any other exception passes through and fails
// the test.
template <typename F>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (const CryptoError& error) {
        return error.what();
    } catch (const CodecError& error) {
        return std::string("CodecError ") + std::to_string(error.needed()) + "/" +
               std::to_string(error.available());
    } catch (const PrimitiveError& error) {
        return std::string("PrimitiveError ") + error.what();
    }
    return "no failure";
}

TEST(NoiseHandshake, EmptyPayloadMessagesHaveTheirFixedSizesAndKeysWorkAsChannels) {
    const Pair pair;
    auto initiator = pair.initiator();
    auto responder = pair.responder();
    const Bytes message1 = initiator.writeMessage1();
    ASSERT_EQ(message1.size(), noiseMessage1Size);
    // 32 bytes of ephemeral key, 48 for the encrypted static key with its tag, and a 16-byte tag
    // over the empty payload.
    ASSERT_EQ(message1.size(), 96u);
    EXPECT_TRUE(responder.readMessage1(message1).empty());
    const Bytes message2 = responder.writeMessage2();
    // Message 2 carries no static key, just 32 bytes of ephemeral key and the 16-byte tag.
    ASSERT_EQ(message2.size(), 48u);
    EXPECT_TRUE(initiator.readMessage2(message2).empty());

    AEADChannel phone(initiator.makeSessionKeys());
    AEADChannel computer(responder.makeSessionKeys());
    const Bytes hello{1, 2, 3};
    EXPECT_EQ(computer.open(phone.seal(hello)), hello);
    EXPECT_EQ(phone.open(computer.seal(hello)), hello);
}

TEST(NoiseHandshake, PrologueIsHashedEvenWhenEmptyAndMustMatch) {
    const Pair pair;
    const auto bare = NoiseSymmetricState(noiseProtocolName).handshakeHash;
    EXPECT_NE(pair.responder().symmetricState().handshakeHash, bare);

    // In Noise the handshake hash is the associated data of each handshake encryption. With
    // different prologues the hashes differ, so the responder fails at the first tag it checks.
    auto initiator = pair.initiator(Bytes{'p', 'a', 'i', 'r'});
    auto responder = pair.responder();
    EXPECT_EQ(failureOf([&] { responder.readMessage1(initiator.writeMessage1()); }), "authenticationFailed");
}

TEST(NoiseHandshake, Message1FailuresFollowItsLength) {
    const Pair pair;
    const Bytes message1 = pair.initiator().writeMessage1();
    Bytes withPayload = pair.initiator().writeMessage1(Bytes{'h', 'i'});
    Bytes oneMore = message1;
    oneMore.push_back(0);

    // Fields are read in order: 32 bytes of ephemeral key, 48 of encrypted static key, then the
    // payload with its 16-byte tag. A message of 50 bytes has 18 left when 48 are needed; 80 and
    // 95 leave 0 and 15, too short for a tag. One byte too many shifts the tag, so it no longer
    // verifies.
    struct Case {
        Bytes message;
        std::string failure;
    } cases[] = {
        {Bytes(10, 1), "CodecError 32/10"},
        {Bytes(message1.begin(), message1.begin() + 31), "CodecError 32/31"},
        {Bytes(message1.begin(), message1.begin() + 50), "CodecError 48/18"},
        {Bytes(message1.begin(), message1.begin() + 79), "CodecError 48/47"},
        {Bytes(message1.begin(), message1.begin() + 80), "handshakeFailed(reason: \"short AEAD blob\")"},
        {Bytes(message1.begin(), message1.begin() + 95), "handshakeFailed(reason: \"short AEAD blob\")"},
        {oneMore, "authenticationFailed"},
    };
    for (const auto& c : cases) {
        auto responder = pair.responder();
        EXPECT_EQ(failureOf([&] { responder.readMessage1(c.message); }), c.failure) << c.message.size();
    }
    auto responder = pair.responder();
    EXPECT_EQ(responder.readMessage1(withPayload), (Bytes{'h', 'i'}));
}

TEST(NoiseHandshake, EveryFlippedByteOfMessage2IsRefused) {
    const Pair pair;
    auto initiator = pair.initiator();
    auto responder = pair.responder();
    const Bytes message1 = initiator.writeMessage1();
    responder.readMessage1(message1);
    const Bytes message2 = responder.writeMessage2();
    for (std::size_t i = 0; i < message2.size(); ++i) {
        auto fresh = initiator;  // the state just after message 1, for every attempt
        Bytes altered = message2;
        altered[i] ^= 0x20;
        const std::string failure = failureOf([&] { fresh.readMessage2(altered); });
        // A change in the first 32 bytes alters the ephemeral key, which may fail in the key
        // agreement or at the tag; a change in the last 16 breaks the tag itself.
        EXPECT_TRUE(failure == "authenticationFailed" || failure.starts_with("PrimitiveError"))
            << i << ": " << failure;
    }
    for (std::size_t size : {0u, 31u}) {
        auto fresh = initiator;
        EXPECT_EQ(failureOf([&] { fresh.readMessage2(Bytes(message2.begin(), message2.begin() + size)); }),
                  "CodecError 32/" + std::to_string(size));
    }
    auto fresh = initiator;
    EXPECT_EQ(failureOf([&] { fresh.readMessage2(Bytes(message2.begin(), message2.begin() + 47)); }),
              "handshakeFailed(reason: \"short AEAD blob\")");
}

TEST(NoiseHandshake, LowOrderEphemeralKeyIsRefusedByTheKeyAgreement) {
    const Pair pair;
    Bytes message1 = pair.initiator().writeMessage1();
    // Zero is a low-order point: the shared secret would be zero whatever the responder's private
    // key, so the key agreement must refuse it.
    std::fill(message1.begin(), message1.begin() + 32, 0);
    auto responder = pair.responder();
    EXPECT_EQ(failureOf([&] { responder.readMessage1(message1); }), "PrimitiveError keyAgreementFailed");
}

TEST(NoiseHandshake, OperationsOutOfStepFailWithTheirReasons) {
    const Pair pair;
    // Built through the constructor because the initiator factory takes the remote static key,
    // which must be absent here.
    NoiseHandshakeIK noRemote(NoiseHandshakeIK::Role::initiator, pair.initStatic, std::nullopt, {});
    EXPECT_EQ(failureOf([&] { noRemote.writeMessage1(); }),
              "handshakeFailed(reason: \"initiator missing remote static\")");
    auto responder = pair.responder();
    EXPECT_EQ(failureOf([&] { responder.writeMessage2(); }),
              "handshakeFailed(reason: \"responder missing remote keys\")");
    EXPECT_EQ(failureOf([&] { responder.makeSessionKeys(); }),
              "handshakeFailed(reason: \"no authenticated remote static\")");
    auto initiator = pair.initiator();
    // 48 bytes is the right size, so the missing ephemeral key is the cause and not the length.
    EXPECT_EQ(failureOf([&] { initiator.readMessage2(Bytes(48, 0)); }),
              "handshakeFailed(reason: \"initiator missing ephemeral\")");

    // Calling the other role's step is a mistake of the caller, so it gives a logic_error rather
    // than one of the handshake's own errors.
    EXPECT_THROW(initiator.readMessage1(Bytes(96, 0)), std::logic_error);
    EXPECT_THROW(initiator.writeMessage2(), std::logic_error);
    EXPECT_THROW(responder.writeMessage1(), std::logic_error);
    EXPECT_THROW(responder.readMessage2(Bytes(48, 0)), std::logic_error);
}

TEST(NoiseHKDFTest, OutputCountIsOneTwoOrThree) {
    const NoiseHash chainingKey{};
    const Bytes ikm{1, 2, 3};
    EXPECT_EQ(NoiseHKDF::derive(chainingKey, ikm, 1).size(), 1u);
    EXPECT_EQ(NoiseHKDF::derive(chainingKey, ikm, 2).size(), 2u);
    EXPECT_EQ(NoiseHKDF::derive(chainingKey, ikm, 3).size(), 3u);
    EXPECT_EQ(NoiseHKDF::derive(chainingKey, ikm, 7).size(), 3u);
    const auto three = NoiseHKDF::derive(chainingKey, ikm, 3);
    // Asking for fewer outputs must not change the ones that are returned.
    EXPECT_EQ(NoiseHKDF::derive(chainingKey, ikm, 1)[0], three[0]);
    EXPECT_EQ(NoiseHKDF::derive(chainingKey, ikm, 2)[1], three[1]);
}

}  // namespace
}  // namespace kit

namespace kit {
namespace {

// Message 1 arrives from anyone who can connect: random bytes of any length fail with one of
// the handshake's own errors and nothing else.
TEST(NoiseHandshake, RandomFirstMessagesFailCleanly) {
    const auto computer = X25519PrivateKey::generate();
    // Lengths 0 to 198 cover messages cut off in each field as well as ones longer than 96 bytes.
    for (std::size_t length = 0; length < 200; length += 3) {
        Bytes message(length);
        if (length) randombytes_buf(message.data(), message.size());
        auto responder = NoiseHandshakeIK::responder(computer, {});
        try {
            responder.readMessage1(message);
            ADD_FAILURE() << "random bytes were accepted, length " << length;
        } catch (const CryptoError&) {
        } catch (const CodecError&) {
        } catch (const PrimitiveError&) {
        }
    }
}

}  // namespace
}  // namespace kit
