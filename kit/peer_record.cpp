/*
 * Converts peer records to and from JSON, reads a whole array of them from text, and keeps records
 * in a map behind a lock. The four JSON overloads forward to one encode and one decode template,
 * so both JSON types share the same rules. decodePeerRecords() goes through the same decoder for
 * its elements, and its result can be given to the store's constructor.
 */
#include "kit/peer_record.h"

#include "platform/bounded_json.h"

namespace kit {
namespace {

// ordered_json keeps the order of the assignments below, whereas plain json sorts its keys by
// name.
template <typename Json>
void encode(Json& json, const PeerRecord& record) {
    json = Json::object();
    // The overload for a PeerID takes nlohmann::json alone, so its object is spelled out here to
    // serve ordered_json too. The two forms have to stay in step.
    json["peerID"] = Json::object({{"rawValue", base64Encode(record.peerID.rawValue())}});
    json["publicKey"] = base64Encode(record.publicKey);
    json["displayName"] = record.displayName;
    json["pairedAt"] = record.pairedAt;
    json["isRevoked"] = record.isRevoked;
    if (record.rendezvousToken) json["rendezvousToken"] = base64Encode(*record.rendezvousToken);
}

// Returns a reference into the given object, valid while that object lives unchanged. Callers
// check first that the value is an object.
template <typename Json>
const Json& member(const Json& json, const char* key) {
    const auto it = json.find(key);
    if (it == json.end()) throw DecodingError(std::string("A peer record has no \"") + key + "\".");
    return *it;
}

template <typename Json>
Bytes bytesOf(const Json& value, const char* key) {
    if (!value.is_string())
        throw DecodingError(std::string("The \"") + key + "\" of a peer record must be a string.");
    auto bytes = base64Decode(value.template get_ref<const std::string&>());
    if (!bytes) throw DecodingError(std::string("The \"") + key + "\" of a peer record is not base64.");
    return std::move(*bytes);
}

template <typename Json>
void decode(const Json& json, PeerRecord& record) {
    if (!json.is_object()) throw DecodingError("A peer record must be a JSON object.");
    // Decodes into a local record and assigns it at the end, so a throw on a bad field leaves the
    // caller's record untouched.
    PeerRecord out;
    const Json& id = member(json, "peerID");
    if (!id.is_object()) throw DecodingError("The \"peerID\" of a peer record must be an object.");
    out.peerID = PeerID::fromRawValue(bytesOf(member(id, "rawValue"), "rawValue"));
    out.publicKey = bytesOf(member(json, "publicKey"), "publicKey");
    const Json& name = member(json, "displayName");
    if (!name.is_string()) throw DecodingError("The \"displayName\" of a peer record must be a string.");
    out.displayName = name.template get<std::string>();
    const Json& pairedAt = member(json, "pairedAt");
    // Integers pass as well: 0 is read as 0.0.
    if (!pairedAt.is_number()) throw DecodingError("The \"pairedAt\" of a peer record must be a number.");
    out.pairedAt = pairedAt.template get<double>();
    const Json& revoked = member(json, "isRevoked");
    if (!revoked.is_boolean())
        throw DecodingError("The \"isRevoked\" of a peer record must be true or false.");
    out.isRevoked = revoked.template get<bool>();
    const auto token = json.find("rendezvousToken");
    if (token != json.end() && !token->is_null()) out.rendezvousToken = bytesOf(*token, "rendezvousToken");
    record = std::move(out);
}

}  // namespace

void to_json(nlohmann::json& json, const PeerRecord& record) {
    encode(json, record);
}
void to_json(nlohmann::ordered_json& json, const PeerRecord& record) {
    encode(json, record);
}
void from_json(const nlohmann::json& json, PeerRecord& record) {
    decode(json, record);
}
void from_json(const nlohmann::ordered_json& json, PeerRecord& record) {
    decode(json, record);
}

InMemoryPeerStore::InMemoryPeerStore(const std::vector<PeerRecord>& records) {
    // No lock is taken, since no other thread can use the store while it is being built.
    for (const auto& record : records) records_.insert_or_assign(record.peerID, record);
}

std::optional<PeerRecord> InMemoryPeerStore::peer(const PeerID& id) const {
    std::lock_guard guard(lock_);
    const auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    // Returns a copy made under the lock, so a later upsert() or revoke() does not change what the
    // caller holds.
    return it->second;
}

void InMemoryPeerStore::upsert(const PeerRecord& record) {
    std::lock_guard guard(lock_);
    records_.insert_or_assign(record.peerID, record);
}

void InMemoryPeerStore::revoke(const PeerID& id) {
    std::lock_guard guard(lock_);
    const auto it = records_.find(id);
    // Sets the flag in place: peer() still finds the record, while isAuthorized() now answers
    // false.
    if (it != records_.end()) it->second.isRevoked = true;
}

std::vector<PeerRecord> InMemoryPeerStore::all() const {
    std::lock_guard guard(lock_);
    std::vector<PeerRecord> out;
    out.reserve(records_.size());
    for (const auto& [id, record] : records_) out.push_back(record);
    return out;
}

std::vector<PeerRecord> decodePeerRecords(std::string_view json) {
    // A person can replace the file: a value nested deeper than any record would be copied and
    // destroyed recursively, so it is never built.
    nlohmann::json value;
    if (const platform::json::Status read = platform::parseOutsideJson(json, value); !read)
        throw DecodingError("peers.json is not JSON: " + read.text());
    if (!value.is_array()) throw DecodingError("peers.json is not an array of records");
    std::vector<PeerRecord> records;
    records.reserve(value.size());
    // One bad element throws and drops the records read before it, so the caller gets all of them
    // or none.
    for (const auto& element : value) records.push_back(element.get<PeerRecord>());
    return records;
}

}  // namespace kit
