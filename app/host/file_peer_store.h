#pragma once
// The computer's persistent list of paired phones: the peer-store contract kept in memory and
// mirrored to "peers.json" in the data folder. One shared instance, callable from any thread;
// every change is on disk before the changing call returns, or the call throws PeerStoreError.

#include "kit/peer_record.h"

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace host {

class FilePeerStore final : public kit::PeerStoring {
public:
    // The store of "peers.json" in the application's data folder.
    FilePeerStore();
    // The store of "peers.json" in `folder`, which is created when missing (a failure is ignored:
    // the store then starts empty and its writes fail).
    explicit FilePeerStore(const std::filesystem::path& folder);

    std::optional<kit::PeerRecord> peer(const kit::PeerID& id) const override;
    // Stores the record under its peerID, replacing any record with that id whole, and rewrites
    // the file. When the file cannot be written the record is not stored either.
    // When the file could not be read at creation it is read again first; while that still
    // fails the file is left as it is and the call throws PeerStoreError.
    void upsert(const kit::PeerRecord& record) override;
    // Marks the record revoked (other fields unchanged) and rewrites the file, also when no
    // record has that id. When the file cannot be written the revocation holds in memory.
    // A file not read at creation is read again first, as for upsert.
    void revoke(const kit::PeerID& id) override;
    // Copies of every record, revoked ones included, in no defined order.
    std::vector<kit::PeerRecord> all() const override;
    bool isAuthorized(const kit::PeerID& id) const override;
    // Why an existing "peers.json" could not be read or decoded at creation.
    std::optional<std::string> loadProblem() const override { return loadProblem_; }

    // The records of all() for the paired-device list: newest pairedAt first; records with the
    // same pairedAt keep the order all() gave them.
    std::vector<kit::PeerRecord> pairedDevices() const;

    // Where the store keeps its records ("peers.json"); empty when no data folder could be found.
    const std::filesystem::path& url() const { return url_; }

private:
    using Cache = std::unordered_map<kit::PeerID, kit::PeerRecord>;

    // Reads the file. A file whose bytes were read but do not decode gives an empty cache and
    // sets `setAsideBeforeWrite_`, so the next write keeps the old file beside the new one. A
    // file that exists but cannot be read (an I/O error, no descriptors left, not a regular
    // file) gives an empty cache and sets `unread_`: nothing may be written over it. Returns
    // the problem in `problem`, unchanged when there is none.
    Cache load(std::optional<std::string>& problem);
    // Before a change (lock_ held): when the file could not be read so far, reads it again and
    // takes its records. Throws PeerStoreError, writing nothing, while it still cannot be read.
    void readAgainIfUnread();
    // Writes the cache (called with lock_ held, so writes reach the file in change order).
    // Throws PeerStoreError when it cannot.
    void persist(const Cache& snapshot);
    // Renames the unreadable file to "peers.json.unreadable-<UTC time>" beside it; false when that
    // failed (the file is then not overwritten).
    bool setAsideUnreadableFile();

    std::filesystem::path url_;
    mutable std::mutex lock_;
    Cache cache_;
    bool setAsideBeforeWrite_ = false;
    bool unread_ = false;
    std::string unreadReason_;  // the system's reason while `unread_`
    std::optional<std::string> loadProblem_;
};

// `records` sorted for display: newest pairedAt first, stable for equal times.
std::vector<kit::PeerRecord> sortedNewestPairedFirst(std::vector<kit::PeerRecord> records);

}  // namespace host
