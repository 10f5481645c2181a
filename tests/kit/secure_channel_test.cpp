/*
 * Checks authenticated encryption of records with two channels joined only by passing byte vectors
 * in memory. Channels built from one seed hold mirrored keys, so what one seals the other opens. A
 * record begins with its counter, which feeds the nonce and is compared with the receiver's replay
 * window, so the order of seal and open calls decides which error a test expects. Tests outside
 * the fixture start a channel near its last counter, fill a transport record exactly, and try the
 * replay window and the error values by themselves.
 */
#include "kit/secure_channel.h"

#include "kit/crypto_error.h"

#include <cstdint>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace kit {
namespace {

// Both roles get the same two keys and salts in swapped order, so one side's sending key is the
// other's receiving key. Seed 7 fills the keys with 7 and 8, seed 9 with 9 and 10, so those two
// sessions share no key; seeds 7 and 8 would share one.
SessionKeys keysFor(std::uint8_t seed, bool initiator) {
    SessionKey a{}, b{};
    a.fill(seed);
    b.fill(static_cast<std::uint8_t>(seed + 1));
    const NonceSalt saltA{1, 2, 3, 4};
    const NonceSalt saltB{5, 6, 7, 8};
    const PeerID peer = PeerID::fromRawValue(Bytes(32, seed));
    return initiator ? SessionKeys(a, b, saltA, saltB, peer) : SessionKeys(b, a, saltB, saltA, peer);
}

Bytes bytesOf(const std::string& text) {
    return Bytes(text.begin(), text.end());
}

// Reads the first eight bytes as a big-endian number: 0,0,0,0,0,0,1,2 gives 258. The record must
// hold at least eight bytes.
std::uint64_t counterOf(const Bytes& record) {
    std::uint64_t counter = 0;
    for (int i = 0; i < 8; ++i) counter = (counter << 8) | record[i];
    return counter;
}

// Returns the error by value so that its payload can be compared too. Another exception type
// passes through and fails the test; when nothing is thrown, the failure is recorded and the
// returned error is only a filler.
template <typename F>
CryptoError cryptoErrorOf(F&& f) {
    try {
        f();
    } catch (const CryptoError& error) {
        return error;
    }
    ADD_FAILURE() << "no CryptoError was thrown";
    return CryptoError::pairingMismatch();
}

class SecureChannelTest : public ::testing::Test {
protected:
    AEADChannel sender{keysFor(7, true)};
    AEADChannel receiver{keysFor(7, false)};
};

TEST_F(SecureChannelTest, RecordsCarryCounterCiphertextAndTagStartingAtZero) {
    const Bytes first = sender.seal(bytesOf("hello"));
    const Bytes second = sender.seal(bytesOf("again"));
    EXPECT_EQ(first.size(), 5u + recordOverhead);
    EXPECT_EQ(counterOf(first), 0u);
    EXPECT_EQ(counterOf(second), 1u);
    EXPECT_EQ(receiver.open(first), bytesOf("hello"));
    EXPECT_EQ(receiver.open(second), bytesOf("again"));
}

TEST_F(SecureChannelTest, EmptyPlaintextMakesTheSmallestRecord) {
    const Bytes record = sender.seal({});
    ASSERT_EQ(record.size(), recordOverhead);
    EXPECT_TRUE(receiver.open(record).empty());
    // The smallest record has 24 bytes, so 23 is the longest that must be malformed. Its zero
    // bytes would read as counter 0, which was just used, so the expected error also shows that
    // length is judged before replay.
    for (std::size_t size : {0u, 1u, 23u}) {
        EXPECT_EQ(cryptoErrorOf([&] { receiver.open(Bytes(size, 0)); }), CryptoError::malformedRecord())
            << size;
    }
}

TEST_F(SecureChannelTest, ReplayedAndOvertakenRecordsAreRefusedButGapsAreAllowed) {
    std::vector<Bytes> records;
    for (int i = 0; i < 7; ++i) records.push_back(sender.seal(bytesOf("r" + std::to_string(i))));

    EXPECT_EQ(receiver.open(records[0]), bytesOf("r0"));
    EXPECT_EQ(cryptoErrorOf([&] { receiver.open(records[0]); }), CryptoError::replayDetected(0));
    // Jumping from 0 to 5 gives up counters 1 to 4. Record 3 is refused below although it was
    // never opened, because only numbers above the highest seen are accepted.
    EXPECT_EQ(receiver.open(records[5]), bytesOf("r5"));
    EXPECT_EQ(receiver.open(records[6]), bytesOf("r6"));
    EXPECT_EQ(cryptoErrorOf([&] { receiver.open(records[3]); }), CryptoError::replayDetected(3));
    EXPECT_EQ(receiver.replayWindow().highestSeen(), 6u);
}

TEST_F(SecureChannelTest, AlteredRecordIsRefusedWithoutBurningItsCounter) {
    const Bytes record = sender.seal(bytesOf("payload"));
    for (std::size_t index : {std::size_t{8}, record.size() - 1}) {  // ciphertext, tag
        Bytes altered = record;
        altered[index] ^= 0x01;
        EXPECT_EQ(cryptoErrorOf([&] { receiver.open(altered); }), CryptoError::authenticationFailed())
            << index;
    }
    // The window moves only after the tag verifies. Otherwise a damaged copy would use up counter
    // 0 and the genuine record could no longer be opened.
    EXPECT_FALSE(receiver.replayWindow().highestSeen().has_value());
    EXPECT_EQ(receiver.open(record), bytesOf("payload"));
}

TEST_F(SecureChannelTest, ChangedCounterFailsAuthenticationOrReplay) {
    // Uses up counter 0, so the next record carries 1 and can be both raised and lowered.
    sender.seal(bytesOf("zero"));
    const Bytes one = sender.seal(bytesOf("one"));
    Bytes raised = one;
    raised[7] = 9;  // counter 9: feeds the nonce, so the tag no longer verifies
    EXPECT_EQ(cryptoErrorOf([&] { receiver.open(raised); }), CryptoError::authenticationFailed());
    EXPECT_EQ(receiver.open(one), bytesOf("one"));
    Bytes lowered = one;
    lowered[7] = 0;
    // The lowered record would fail its tag as well; getting a replay error shows that the window
    // is consulted before decryption.
    EXPECT_EQ(cryptoErrorOf([&] { receiver.open(lowered); }), CryptoError::replayDetected(0));
}

TEST_F(SecureChannelTest, AChannelCannotOpenItsOwnRecordsNorAnotherSessions) {
    const Bytes record = sender.seal(bytesOf("mine"));
    EXPECT_EQ(cryptoErrorOf([&] { sender.open(record); }), CryptoError::authenticationFailed());
    AEADChannel stranger(keysFor(9, false));
    EXPECT_EQ(cryptoErrorOf([&] { stranger.open(record); }), CryptoError::authenticationFailed());
}

TEST_F(SecureChannelTest, RepliesTravelTheOtherDirectionIndependently) {
    receiver.open(sender.seal(bytesOf("ping")));
    const Bytes reply = receiver.seal(bytesOf("pong"));
    // The receiver has already opened a record numbered 0, yet its own first record is also 0:
    // sending and receiving count separately.
    EXPECT_EQ(counterOf(reply), 0u);
    EXPECT_EQ(sender.open(reply), bytesOf("pong"));
}

TEST(SecureChannelLimits, SealingStopsAtTheLastCounter) {
    // The second argument sets the first counter to use. The limit itself is never sealed with, so
    // exactly one record is left.
    AEADChannel sender(keysFor(3, true), exhaustedSendCounter - 1);
    AEADChannel receiver(keysFor(3, false));
    const Bytes last = sender.seal(bytesOf("last"));
    EXPECT_EQ(counterOf(last), exhaustedSendCounter - 1);
    EXPECT_EQ(cryptoErrorOf([&] { sender.seal(bytesOf("one too many")); }), CryptoError::nonceExhausted());
    EXPECT_EQ(sender.sendCounter(), exhaustedSendCounter);
    // A fresh window accepts any first counter, however large.
    EXPECT_EQ(receiver.open(last), bytesOf("last"));
}

TEST(SecureChannelLimits, LargestFrameFillsExactlyOneTransportRecord) {
    AEADChannel sender(keysFor(3, true));
    AEADChannel receiver(keysFor(3, false));
    // 65512 bytes of frame plus 24 of counter and tag make 65536.
    const Bytes frame(65512, 0xab);
    const Bytes record = sender.seal(frame);
    EXPECT_EQ(record.size(), 65536u);
    EXPECT_EQ(receiver.open(record), frame);
}

TEST(ReplayWindowTest, CheckChangesNothingAndValidateCommits) {
    ReplayWindow window;
    window.check(5);
    EXPECT_FALSE(window.highestSeen().has_value());
    window.validate(5);
    EXPECT_EQ(cryptoErrorOf([&] { window.validate(5); }), CryptoError::replayDetected(5));
    window.commit(2);  // never lowers
    EXPECT_EQ(window.highestSeen(), 5u);
    window.validate(6);
    EXPECT_EQ(window.highestSeen(), 6u);
}

TEST(CryptoErrorTest, EqualityAndTextFollowCaseAndPayload) {
    EXPECT_EQ(CryptoError::replayDetected(3), CryptoError::replayDetected(3));
    EXPECT_NE(CryptoError::replayDetected(3), CryptoError::replayDetected(4));
    EXPECT_NE(CryptoError::handshakeFailed("a"), CryptoError::handshakeFailed("b"));
    EXPECT_NE(CryptoError::authenticationFailed(), CryptoError::pairingMismatch());
    EXPECT_STREQ(CryptoError::replayDetected(3).what(), "replayDetected(counter: 3)");
    EXPECT_STREQ(CryptoError::handshakeFailed("short AEAD blob").what(),
                 "handshakeFailed(reason: \"short AEAD blob\")");
    EXPECT_STREQ(CryptoError::nonceExhausted().what(), "nonceExhausted");
}

}  // namespace
}  // namespace kit
