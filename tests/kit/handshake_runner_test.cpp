/*
 * Runs both sides of the Noise handshake over connected loopback transports and checks who is
 * admitted, which keys result and which error ends it. The responder gets a list of candidates,
 * each a prologue with an authorisation rule; the first whose prologue fits decides, and its rule
 * is asked about the peer. Both sides run as futures on I/O threads, and outcomeOf turns each
 * ending into a value to compare. A responder that fails sends nothing back and leaves the
 * connection open, so a test must close it before it waits for the initiator.
 */
#include "kit/handshake_runner.h"

#include <gtest/gtest.h>

#include <atomic>
#include <exception>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "kit/codec_error.h"
#include "kit/crypto_error.h"
#include "tests/kit/loopback.h"

namespace {

namespace asio = boost::asio;
using kit::Bytes;
using kit::CodecError;
using kit::CryptoError;
using kit::NoisePatternHandshake;
using kit::PeerID;
using kit::ResponderCandidate;
using kit::SessionKeys;
using kit::TransportError;
using kit::X25519Bytes;
using kit::X25519PrivateKey;
using namespace kit_test;

Bytes text(const std::string& s) {
    return Bytes(s.begin(), s.end());
}

// Noise mixes the prologue into the handshake hash on both sides, so a single differing byte makes
// message 1 fail authentication. That is how the responder learns which candidate fits.
const Bytes pairingPrologue = text("com.corvanta.halcyrine/pair/v2 123456 token");
const Bytes unrelatedPrologue = text("some other application");

// How a responder handshake ended: its keys or its error.
using Outcome = std::variant<SessionKeys, CryptoError, CodecError, TransportError>;

// Waits for a limited time, so a stuck handshake fails the test instead of hanging it. The listed
// errors become values and others pass through. Call it once per future, since get() uses the
// result up.
template <typename T>
Outcome outcomeOf(std::future<T>& future) {
    if (!finishesWithin(future)) throw std::runtime_error("handshake still pending");
    try {
        return future.get();
    } catch (const CryptoError& error) {
        return error;
    } catch (const CodecError& error) {
        return error;
    } catch (const TransportError& error) {
        return error;
    }
}

// One authorisation rule of a candidate that remembers who it was asked about.
struct Authorizer {
    bool answer = true;
    // Shared with the rules made from it, so the test still sees the record after the candidate
    // has been moved into the runner.
    std::shared_ptr<std::vector<PeerID>> asked = std::make_shared<std::vector<PeerID>>();

    kit::HandshakeAuthorizer rule() const {
        // The answer is copied here, so changing it afterwards does not affect a rule already
        // made.
        return [answer = answer, asked = asked](const PeerID& peer, const X25519Bytes& key) {
            // The id given to a rule must belong to the key given with it; otherwise a rule could
            // approve one peer while the handshake ran with another.
            EXPECT_EQ(peer, PeerID::fromPublicKey(key));
            asked->push_back(peer);
            return answer;
        };
    }
};

class HandshakeRunner : public ::testing::Test {
protected:
    // Declared first because the transports are built on its I/O context, and so destroyed after
    // them.
    IoThreads threads{2};
    TransportPair link = connectedTransports(threads.io());
    X25519PrivateKey computer = X25519PrivateKey::generate();
    X25519PrivateKey phone = X25519PrivateKey::generate();
    PeerID phoneID = PeerID::fromPublicKey(phone.publicKey().raw());
    PeerID computerID = PeerID::fromPublicKey(computer.publicKey().raw());
    NoisePatternHandshake runner;

    std::future<SessionKeys> respond(std::vector<ResponderCandidate> candidates) {
        return spawn(threads.executor(),
                     runner.performResponder(*link.accepted, computer, std::move(candidates)));
    }
    // Noise IK needs the responder's static public key before message 1, which is why the
    // computer's key is passed in here.
    std::future<SessionKeys> initiate(Bytes prologue) {
        return spawn(threads.executor(), runner.performInitiator(*link.dialled, phone, computer.publicKey(),
                                                                 std::move(prologue)));
    }
};

TEST_F(HandshakeRunner, TheFirstCandidateWhosePrologueFitsDecides) {
    struct Case {
        const char* name;
        Bytes initiatorPrologue;
        std::vector<Bytes> candidatePrologues;
        int admittedBy;  // index of the candidate that admits
    };
    // In the first case the pairing candidate fails and the empty one must then succeed on the
    // same message 1, so a failed attempt may not spoil the message or the computer's key for the
    // next.
    const std::vector<Case> cases = {
        {"empty prologue after a pairing candidate", {}, {pairingPrologue, {}}, 1},
        {"pairing prologue first", pairingPrologue, {pairingPrologue, {}}, 0},
        {"only the empty prologue", {}, {{}}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own threads and connection, so nothing left over from one handshake
        // can reach the next.
        IoThreads io(2);
        auto pair = connectedTransports(io.io());
        // One authorizer per candidate, so the records show which candidate was asked and not
        // merely that one was.
        std::vector<Authorizer> authorizers(c.candidatePrologues.size());
        std::vector<ResponderCandidate> candidates;
        for (std::size_t i = 0; i < c.candidatePrologues.size(); ++i) {
            candidates.push_back({c.candidatePrologues[i], authorizers[i].rule()});
        }
        auto responding = spawn(io.executor(), runner.performResponder(*pair.accepted, computer, candidates));
        auto initiating =
            spawn(io.executor(),
                  runner.performInitiator(*pair.dialled, phone, computer.publicKey(), c.initiatorPrologue));
        const Outcome responder = outcomeOf(responding);
        const Outcome initiator = outcomeOf(initiating);
        ASSERT_TRUE(std::holds_alternative<SessionKeys>(responder));
        ASSERT_TRUE(std::holds_alternative<SessionKeys>(initiator));
        const auto& r = std::get<SessionKeys>(responder);
        const auto& i = std::get<SessionKeys>(initiator);
        // The two directions use separate keys and salts, so what one side sends with must be what
        // the other receives with.
        EXPECT_EQ(r.sendKey, i.recvKey);
        EXPECT_EQ(r.recvKey, i.sendKey);
        EXPECT_EQ(r.sendSalt, i.recvSalt);
        EXPECT_EQ(r.recvSalt, i.sendSalt);
        EXPECT_EQ(r.peerID, phoneID);
        EXPECT_EQ(i.peerID, computerID);
        // Only the admitting candidate is asked, and once. In the first case candidate 0 has an
        // empty record and candidate 1 holds the phone's id.
        for (std::size_t k = 0; k < authorizers.size(); ++k) {
            const auto expected =
                static_cast<int>(k) == c.admittedBy ? std::vector<PeerID>{phoneID} : std::vector<PeerID>{};
            EXPECT_EQ(*authorizers[k].asked, expected) << "candidate " << k;
        }
    }
}

TEST_F(HandshakeRunner, WhenNoCandidateFitsOnlyAnOfferedPrologueMakesItAPairingMismatch) {
    struct Case {
        const char* name;
        Bytes initiatorPrologue;
        std::vector<Bytes> candidatePrologues;
        CryptoError expected;
    };
    // The error follows from what the responder offered, not from what the initiator used. With a
    // non-empty prologue among the candidates it is a pairing mismatch; with only the empty one,
    // or no candidates, it is an authentication failure. The unrelated prologue therefore appears
    // with both results.
    const std::vector<Case> cases = {
        {"unrelated prologue against pairing and empty",
         unrelatedPrologue,
         {pairingPrologue, {}},
         CryptoError::pairingMismatch()},
        {"unrelated prologue against the empty one",
         unrelatedPrologue,
         {{}},
         CryptoError::authenticationFailed()},
        {"no candidates at all", {}, {}, CryptoError::authenticationFailed()},
        {"one pairing candidate, initiator without prologue",
         {},
         {pairingPrologue},
         CryptoError::pairingMismatch()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        IoThreads io(2);
        auto pair = connectedTransports(io.io());
        Authorizer authorizer;
        std::vector<ResponderCandidate> candidates;
        for (const auto& prologue : c.candidatePrologues) candidates.push_back({prologue, authorizer.rule()});
        auto responding = spawn(io.executor(), runner.performResponder(*pair.accepted, computer, candidates));
        auto initiating =
            spawn(io.executor(),
                  runner.performInitiator(*pair.dialled, phone, computer.publicKey(), c.initiatorPrologue));
        const Outcome responder = outcomeOf(responding);
        ASSERT_TRUE(std::holds_alternative<CryptoError>(responder));
        EXPECT_EQ(std::get<CryptoError>(responder), c.expected);
        // The phone's static key travels encrypted in message 1, so until a prologue fits there is
        // no peer to ask a rule about.
        EXPECT_TRUE(authorizer.asked->empty());
        // Nothing was sent back: the initiator is still waiting for message 2 until the
        // responder's owner closes the connection.
        EXPECT_TRUE(stillPending(initiating));
        // Must come after the check that the initiator is still waiting, because closing is what
        // ends that wait.
        pair.accepted->close();
        const Outcome initiator = outcomeOf(initiating);
        ASSERT_TRUE(std::holds_alternative<TransportError>(initiator));
        EXPECT_EQ(std::get<TransportError>(initiator), TransportError::closed());
    }
}

TEST_F(HandshakeRunner, ARefusingFirstCandidateEndsItEvenWhenALaterOneWouldAdmit) {
    Authorizer refusing{false};
    Authorizer admitting{true};
    // Both candidates have the fitting empty prologue, so only their rules differ. A refusal is
    // final: trying the next candidate would let a looser rule overrule a stricter one placed
    // before it.
    auto responding = respond({{{}, refusing.rule()}, {{}, admitting.rule()}});
    auto initiating = initiate({});
    const Outcome responder = outcomeOf(responding);
    ASSERT_TRUE(std::holds_alternative<CryptoError>(responder));
    EXPECT_EQ(std::get<CryptoError>(responder), CryptoError::handshakeFailed("peer not authorized"));
    EXPECT_EQ(*refusing.asked, std::vector<PeerID>{phoneID});
    EXPECT_TRUE(admitting.asked->empty());
    // The refusal is not sent to the phone, so without this close the initiator would stay pending
    // and outcomeOf would throw.
    link.accepted->close();
    EXPECT_TRUE(std::holds_alternative<TransportError>(outcomeOf(initiating)));
}

TEST_F(HandshakeRunner, AShortFirstMessageEndsItAtOnceWhateverTheCandidates) {
    Authorizer authorizer;
    auto responding = respond({{pairingPrologue, authorizer.rule()}, {{}, authorizer.rule()}});
    // Message 1 starts with a 32-byte ephemeral key, so ten bytes cannot be read under any
    // prologue. The responder must report the length error unchanged instead of trying the next
    // candidate and ending in a pairing mismatch. The bytes go straight to the transport, with no
    // initiator involved.
    const Bytes tenBytes(10, 0x42);
    runSync(threads.executor(), link.dialled->send(tenBytes));
    const Outcome responder = outcomeOf(responding);
    ASSERT_TRUE(std::holds_alternative<CodecError>(responder));
    EXPECT_EQ(std::get<CodecError>(responder), CodecError::truncated(32, 10));
    EXPECT_TRUE(authorizer.asked->empty());
}

TEST_F(HandshakeRunner, TransportFailuresArePassedOn) {
    // The responder waiting for message 1 when its connection goes.
    Authorizer authorizer;
    auto responding = respond({{{}, authorizer.rule()}});
    // Makes sure the responder is already waiting for message 1, so that the close interrupts a
    // read rather than preceding it.
    ASSERT_TRUE(stillPending(responding));
    link.dialled->close();
    const Outcome responder = outcomeOf(responding);
    ASSERT_TRUE(std::holds_alternative<TransportError>(responder));
    EXPECT_EQ(std::get<TransportError>(responder), TransportError::closed());
    // The initiator over a closed transport cannot send message 1.
    auto initiating = initiate({});
    // This uses the dialled end closed above, so the failure comes from the initiator's own side.
    const Outcome initiator = outcomeOf(initiating);
    ASSERT_TRUE(std::holds_alternative<TransportError>(initiator));
    EXPECT_EQ(std::get<TransportError>(initiator), TransportError::closed());
}

TEST_F(HandshakeRunner, TheOneCandidateFormBehavesAsTheListOfOne) {
    Authorizer authorizer;
    auto responding = spawn(threads.executor(), runner.performResponder(*link.accepted, computer,
                                                                        pairingPrologue, authorizer.rule()));
    // The empty prologue against a single pairing candidate, the same pairing as the last case of
    // the mismatch table, must give the same error through this overload.
    auto initiating = initiate({});
    const Outcome responder = outcomeOf(responding);
    ASSERT_TRUE(std::holds_alternative<CryptoError>(responder));
    EXPECT_EQ(std::get<CryptoError>(responder), CryptoError::pairingMismatch());
    link.accepted->close();
    // The result does not matter here, but waiting lets the initiator finish before the test moves
    // on.
    outcomeOf(initiating);

    // The fixture's link is closed by now, so the successful run needs a new connection.
    IoThreads io(2);
    auto pair = connectedTransports(io.io());
    auto admitted = spawn(
        io.executor(), runner.performResponder(*pair.accepted, computer, pairingPrologue, authorizer.rule()));
    auto paired = spawn(io.executor(),
                        runner.performInitiator(*pair.dialled, phone, computer.publicKey(), pairingPrologue));
    ASSERT_TRUE(std::holds_alternative<SessionKeys>(outcomeOf(admitted)));
    ASSERT_TRUE(std::holds_alternative<SessionKeys>(outcomeOf(paired)));
    // The same authorizer served both runs, so a single entry also shows that the mismatched run
    // did not ask it.
    EXPECT_EQ(*authorizer.asked, std::vector<PeerID>{phoneID});
}

}  // namespace
