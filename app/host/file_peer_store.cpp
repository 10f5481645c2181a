/*
 * Keeps the paired phones in memory and mirrors them to one JSON file, which is read at
 * construction and rewritten whole on each change. Reads are answered from the cache under a lock;
 * changes first make sure the file could be read, then go through persist(), which throws if the
 * records cannot be saved. Two kinds of bad file are kept apart: one that could not be read blocks
 * changes until a new attempt succeeds, and one that could not be understood is set aside before
 * the first write.
 */
#include "app/host/file_peer_store.h"

#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include <nlohmann/json.hpp>

namespace host {
namespace {

constexpr const char* kFileName = "peers.json";

const platform::Logger& log() {
    static const platform::Logger logger("peers");
    return logger;
}

std::filesystem::path defaultFolder() {
    try {
        return platform::dataFolder();
    } catch (const std::exception& error) {
        log().error(std::string("no data folder for the paired phones: ") + error.what());
        // An empty path means there is nowhere to store: the store then starts empty, and
        // persist() refuses each change with an error.
        return {};
    }
}

}  // namespace

FilePeerStore::FilePeerStore() : FilePeerStore(defaultFolder()) {}

FilePeerStore::FilePeerStore(const std::filesystem::path& folder) {
    if (!folder.empty()) {
        // A failure here does not stop construction; if the folder is still unusable, the change
        // that needs it reports the error from its write.
        std::error_code ignored;
        std::filesystem::create_directories(folder, ignored);
        url_ = folder / kFileName;
    }
    // Runs in the body because load() needs url_, which has only just been set.
    cache_ = load(loadProblem_);
}

FilePeerStore::Cache FilePeerStore::load(std::optional<std::string>& problem) {
    Cache cache;
    // Reset on each attempt, so that readAgainIfUnread() can tell from the flag whether this one
    // worked.
    unread_ = false;
    if (url_.empty()) return cache;
    std::string bytes;
    try {
        bytes = platform::readWholeFile(url_);
    } catch (const std::system_error& error) {
        if (error.code().value() == ENOENT) return cache;  // a first start: nothing paired yet
        // Nothing was read, so nothing says the phones in there are lost: a change must not
        // replace them with an empty list.
        unread_ = true;
        unreadReason_ = error.code().message();
        problem = "Could not read the paired phones from " + url_.string() + ": " + unreadReason_ +
                  ". Velmora starts with no paired phones and leaves the file as it is.";
        log().error(*problem);
        return cache;
    }
    try {
        const auto records = kit::decodePeerRecords(bytes);
        // Later records replace earlier ones with the same id, as successive upserts would.
        for (const auto& record : records) cache.insert_or_assign(record.peerID, record);
    } catch (const std::exception& error) {
        cache.clear();
        // The file is left in place for now, so merely starting and reading does not alter it;
        // persist() acts on this flag.
        setAsideBeforeWrite_ = true;
        problem = "Could not understand the paired phones in " + url_.string() + " (" + error.what() +
                  "). Velmora starts with no paired phones and keeps the file aside at the next change.";
        log().error(*problem);
    }
    return cache;
}

// Called with lock_ held, before a change is applied, so that the change builds on the records in
// the file and not on the empty cache of a failed start.
void FilePeerStore::readAgainIfUnread() {
    if (!unread_) return;
    // Nothing can have been stored meanwhile: every change so far failed here, and a revocation
    // of an unknown peer changes no record.
    std::optional<std::string> problem;
    // If the file can now be read but not understood, this returns an empty cache with
    // setAsideBeforeWrite_ set, and the change goes ahead after the file is put aside.
    Cache cache = load(problem);
    if (unread_) {
        throw kit::PeerStoreError("Could not read the paired phones from " + url_.string() + ": " +
                                  unreadReason_ +
                                  ", so the change is not saved and the file is left as it is.");
    }
    cache_ = std::move(cache);
}

bool FilePeerStore::setAsideUnreadableFile() {
    try {
        const std::filesystem::path aside = platform::setAsideUnreadable(url_);
        log().info("kept the unreadable " + url_.string() + " as " + aside.string());
    } catch (const std::system_error& error) {
        if (error.code().value() == ENOENT) return true;  // gone meanwhile: nothing to keep
        log().error("could not keep the unreadable " + url_.string() + " aside: " + error.what() +
                    "; the change is not written");
        return false;
    }
    return true;
}

void FilePeerStore::persist(const Cache& snapshot) {
    if (url_.empty()) throw kit::PeerStoreError("There is no data folder to save the paired phones in.");
    std::string bytes;
    try {
        nlohmann::ordered_json array = nlohmann::ordered_json::array();
        for (const auto& [id, record] : snapshot) array.push_back(record);
        // dump() throws on text that is not valid UTF-8. Encoding comes before anything touches
        // the disk, so such a failure leaves the existing file where it is.
        bytes = array.dump();
    } catch (const std::exception& error) {
        throw kit::PeerStoreError("Could not encode the paired phones: " + std::string(error.what()));
    }
    if (setAsideBeforeWrite_) {
        if (!setAsideUnreadableFile()) {
            throw kit::PeerStoreError("Could not keep the unreadable " + url_.string() +
                                      " aside, so the paired phones are not saved.");
        }
        // Cleared before the write, so if that fails, the next attempt does not try to set the old
        // file aside again.
        setAsideBeforeWrite_ = false;
    }
    try {
        // Rendezvous tokens are in here: owner-only.
        platform::writeFileAtomically(url_, bytes, platform::kPrivateFileMode);
    } catch (const std::system_error& error) {
        const std::string text =
            "Could not save the paired phones to " + url_.string() + ": " + error.code().message();
        log().error(text);
        throw kit::PeerStoreError(text);
    }
}

std::optional<kit::PeerRecord> FilePeerStore::peer(const kit::PeerID& id) const {
    std::lock_guard guard(lock_);
    const auto it = cache_.find(id);
    if (it == cache_.end()) return std::nullopt;
    return it->second;
}

void FilePeerStore::upsert(const kit::PeerRecord& record) {
    std::lock_guard guard(lock_);
    readAgainIfUnread();
    // The change is made on a copy and taken over only after it is saved; when persist() throws,
    // the cache still matches what it held before.
    Cache changed = cache_;
    changed.insert_or_assign(record.peerID, record);
    persist(changed);  // a record that is not on disk would be lost at the next start
    cache_ = std::move(changed);
}

void FilePeerStore::revoke(const kit::PeerID& id) {
    std::lock_guard guard(lock_);
    readAgainIfUnread();
    // Unlike upsert(), this marks the cached record before saving, so the phone stays unauthorized
    // in this process even if persist() throws. The record is kept, not erased.
    if (const auto it = cache_.find(id); it != cache_.end()) it->second.isRevoked = true;
    persist(cache_);
}

std::vector<kit::PeerRecord> FilePeerStore::all() const {
    std::lock_guard guard(lock_);
    std::vector<kit::PeerRecord> records;
    records.reserve(cache_.size());
    // Revoked records are included; callers that need only valid phones must check isRevoked.
    for (const auto& [id, record] : cache_) records.push_back(record);
    return records;
}

bool FilePeerStore::isAuthorized(const kit::PeerID& id) const {
    std::lock_guard guard(lock_);
    const auto it = cache_.find(id);
    // An unknown phone and a revoked one get the same answer, false.
    return it != cache_.end() && !it->second.isRevoked;
}

std::vector<kit::PeerRecord> FilePeerStore::pairedDevices() const {
    // all() returns a copy and has released the lock by the time the sort runs.
    return sortedNewestPairedFirst(all());
}

std::vector<kit::PeerRecord> sortedNewestPairedFirst(std::vector<kit::PeerRecord> records) {
    std::stable_sort(records.begin(), records.end(), [](const kit::PeerRecord& a, const kit::PeerRecord& b) {
        // Records with equal times keep their incoming order: A at 10, B at 30 and C at 30 come
        // out as B, C, A.
        return a.pairedAt > b.pairedAt;
    });
    return records;
}

}  // namespace host
