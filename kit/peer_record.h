#pragma once
// What a device remembers about a device it has paired with, its JSON form (the entries of
// "peers.json"), the store contract the rest of the system uses, and a lock-guarded in-memory
// store. Records are plain values; InMemoryPeerStore may be called from any thread.

#include "kit/coding.h"
#include "kit/peer_id.h"

#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

namespace kit {

struct PeerRecord {
    PeerID peerID;            // the SHA-256 digest of publicKey (the creator makes it so)
    Bytes publicKey;          // the peer's raw 32-byte Curve25519 public key
    std::string displayName;  // the name shown for the peer
    double pairedAt = 0;      // when the pairing completed: seconds since 2001-01-01 00:00:00 UTC
    bool isRevoked = false;   // revoked records stay in the store
    std::optional<Bytes> rendezvousToken;  // where the two meet at the relay

    friend bool operator==(const PeerRecord&, const PeerRecord&) = default;
};

// One JSON object with the keys "peerID" ({"rawValue": base64}), "publicKey" (base64),
// "displayName", "pairedAt" (a number), "isRevoked" and, only when there is a token,
// "rendezvousToken" (base64), in that order. Decoding needs the first five keys with values of
// their types, reads an absent or null token as none, ignores other keys and throws
// DecodingError otherwise.
void to_json(nlohmann::json& json, const PeerRecord& record);
void to_json(nlohmann::ordered_json& json, const PeerRecord& record);
void from_json(const nlohmann::json& json, PeerRecord& record);
void from_json(const nlohmann::ordered_json& json, PeerRecord& record);

// The records of a "peers.json" text: one JSON array of records, in file order. Throws
// DecodingError for text that is not such an array, including text that is not JSON or nests
// deeper than platform::kOutsideJsonLevels (the reader's reason and place in its text).
std::vector<PeerRecord> decodePeerRecords(std::string_view json);

// A change to the paired peers that could not be saved. Its text is a sentence that names the
// file and the system's reason ("No space left on device").
class PeerStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// The operations the system uses on paired-peer records.
class PeerStoring {
public:
    virtual ~PeerStoring() = default;
    virtual std::optional<PeerRecord> peer(const PeerID& id) const = 0;
    // Stores the record under its peerID, replacing any record with that id whole. Throws
    // PeerStoreError when the record cannot be kept; the store is then as it was.
    virtual void upsert(const PeerRecord& record) = 0;
    // Marks the record revoked; an unknown id changes nothing. Throws PeerStoreError when the
    // revocation cannot be saved; it holds for this run all the same.
    virtual void revoke(const PeerID& id) = 0;
    // Every record, revoked ones included, in no particular order.
    virtual std::vector<PeerRecord> all() const = 0;
    // Whether the peer may open a session: a record exists and is not revoked.
    virtual bool isAuthorized(const PeerID& id) const {
        const auto record = peer(id);
        return record && !record->isRevoked;
    }
    // Why the records kept from an earlier run could not be read, when they could not.
    virtual std::optional<std::string> loadProblem() const { return std::nullopt; }
};

class InMemoryPeerStore final : public PeerStoring {
public:
    // Of two records with the same id, the later one stays.
    explicit InMemoryPeerStore(const std::vector<PeerRecord>& records = {});

    std::optional<PeerRecord> peer(const PeerID& id) const override;
    void upsert(const PeerRecord& record) override;
    void revoke(const PeerID& id) override;
    std::vector<PeerRecord> all() const override;

private:
    mutable std::mutex lock_;
    std::unordered_map<PeerID, PeerRecord> records_;
};

}  // namespace kit
