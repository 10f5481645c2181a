/*
 * Checks that a peer record survives its JSON form and that an in-memory store answers
 * authorisation from such records. One helper builds the records from a seed byte, so equal seeds
 * give equal identities. The coding tests turn a record into JSON, inspect or damage that JSON and
 * decode it again, expecting either the decoded values or a DecodingError. The store tests follow
 * one ID through insert, revoke and insert again, then settle which of two records with the same
 * ID is kept.
 */
#include "kit/peer_record.h"

#include "kit/x25519.h"

#include <algorithm>

#include <gtest/gtest.h>

namespace kit {
namespace {

// The ID is derived from the key, so two calls with one seed describe the same peer. The date has
// a fraction, which would show a coded form that cut it to whole seconds.
PeerRecord recordFor(std::uint8_t seed, std::optional<Bytes> token = std::nullopt) {
    const Bytes key(32, seed);
    return PeerRecord{PeerID::fromPublicKey(key), key, "iPhone", 787654321.125, false, std::move(token)};
}

TEST(PeerRecordTest, CodedFormRoundTripsWithAndWithoutAToken) {
    for (const auto& record : {recordFor(1), recordFor(2, Bytes(16, 0xee))}) {
        // An ordered_json keeps insertion order, so comparing the key lists below also fixes the
        // order in which the fields are written.
        const nlohmann::ordered_json coded = record;
        std::vector<std::string> keys;
        for (const auto& [key, value] : coded.items()) keys.push_back(key);
        std::vector<std::string> expected = {"peerID", "publicKey", "displayName", "pairedAt", "isRevoked"};
        if (record.rendezvousToken) expected.push_back("rendezvousToken");
        EXPECT_EQ(keys, expected);
        // Base64 turns every started group of 3 bytes into 4 characters: 32 bytes make 11 groups,
        // so 44, and the 16-byte token makes 6 groups, so 24.
        EXPECT_EQ(coded["peerID"]["rawValue"].get<std::string>().size(), 44u);
        EXPECT_EQ(coded["publicKey"].get<std::string>().size(), 44u);
        if (record.rendezvousToken) {
            EXPECT_EQ(coded["rendezvousToken"].get<std::string>().size(), 24u);
        }
        // Through text, as "peers.json" holds it.
        EXPECT_EQ(nlohmann::json::parse(coded.dump()).get<PeerRecord>(), record);
    }
}

TEST(PeerRecordTest, DecodingIsStrictAboutRequiredKeysAndTypes) {
    nlohmann::json base = recordFor(3, Bytes(16, 1));
    base["somethingElse"] = 1;  // ignored
    EXPECT_NO_THROW(base.get<PeerRecord>());
    auto withNullToken = base;
    // An explicit null means the same as a missing key, while a token of another type is refused
    // in the table below.
    withNullToken["rendezvousToken"] = nullptr;
    EXPECT_FALSE(withNullToken.get<PeerRecord>().rendezvousToken);
    auto intDate = base;
    intDate["pairedAt"] = 700000000;
    EXPECT_EQ(intDate.get<PeerRecord>().pairedAt, 700000000.0);

    struct Case {
        const char* what;
        std::function<void(nlohmann::json&)> change;
    } cases[] = {
        {"no isRevoked", [](auto& j) { j.erase("isRevoked"); }},
        {"no peerID", [](auto& j) { j.erase("peerID"); }},
        {"no pairedAt", [](auto& j) { j.erase("pairedAt"); }},
        {"isRevoked as text", [](auto& j) { j["isRevoked"] = "false"; }},
        {"publicKey not base64", [](auto& j) { j["publicKey"] = "not base64!"; }},
        {"displayName a number", [](auto& j) { j["displayName"] = 5; }},
        {"token a number", [](auto& j) { j["rendezvousToken"] = 5; }},
        {"peerID without rawValue", [](auto& j) { j["peerID"] = nlohmann::json::object(); }},
    };
    for (const auto& c : cases) {
        // A fresh copy per case keeps the damage of one case from causing the exception of the
        // next.
        auto json = base;
        c.change(json);
        EXPECT_THROW(json.get<PeerRecord>(), DecodingError) << c.what;
    }
}

TEST(PeerRecordTest, EqualityComparesEveryField) {
    const auto record = recordFor(4);
    auto other = record;
    other.rendezvousToken = Bytes{};
    EXPECT_NE(record, other);  // an absent token differs from an empty one
    other = record;
    // Doubles of this size are about 0.0000001 apart, so a millisecond is not lost in rounding.
    other.pairedAt += 0.001;
    EXPECT_NE(record, other);
}

TEST(InMemoryPeerStoreTest, AuthorisationFollowsUpsertAndRevoke) {
    InMemoryPeerStore store;
    EXPECT_TRUE(store.all().empty());
    const auto record = recordFor(5);
    EXPECT_FALSE(store.isAuthorized(record.peerID));
    store.upsert(record);
    EXPECT_TRUE(store.isAuthorized(record.peerID));
    store.revoke(record.peerID);
    EXPECT_FALSE(store.isAuthorized(record.peerID));
    // Revoking keeps the record and flags it, so the name can still be shown; a later upsert
    // replaces the flagged record whole.
    ASSERT_TRUE(store.peer(record.peerID));
    EXPECT_TRUE(store.peer(record.peerID)->isRevoked);
    EXPECT_EQ(store.peer(record.peerID)->displayName, "iPhone");
    store.upsert(record);
    EXPECT_TRUE(store.isAuthorized(record.peerID));

    store.revoke(recordFor(6).peerID);  // unknown: nothing changes
    ASSERT_EQ(store.all().size(), 1u);
    EXPECT_EQ(store.all()[0], record);
}

TEST(InMemoryPeerStoreTest, LaterRecordWithTheSameIdWins) {
    auto a = recordFor(7);
    auto b = recordFor(7);
    b.displayName = "iPad";
    InMemoryPeerStore store({a, b});
    ASSERT_EQ(store.all().size(), 1u);
    EXPECT_EQ(store.all()[0], b);
}

}  // namespace
}  // namespace kit
