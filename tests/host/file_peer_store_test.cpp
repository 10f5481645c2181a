/*
 * Checks that the store of paired phones keeps its records in memory and its "peers.json" in step.
 * A store reads the file when it is opened, and each change writes the whole list back, so the
 * tests open a second store on the same folder, or parse the file themselves, to see what was
 * saved. A missing file is a plain first start. Content that cannot be decoded is moved aside at
 * the next change, while a file that cannot be read at all blocks changes until it can.
 */
#include "app/host/file_peer_store.h"

#include "platform/fake/fake_log_sink.h"
#include "tests/support/temp_dir.h"

#include <algorithm>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace host {
namespace {

using kit::Bytes;
using kit::PeerID;
using kit::PeerRecord;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

// The low byte of the seed fills the key and the high byte goes into its first place: seed 1001
// (0x03E9) gives 03 followed by 31 times E9. Seeds from 0 to 65535 thus give distinct keys, and
// the same seed gives the same peer id, which the tests use to replace a record.
PeerRecord recordFor(int seed, double pairedAt = 787654321.125, std::optional<Bytes> token = std::nullopt) {
    Bytes key(32, static_cast<std::uint8_t>(seed));
    key[0] = static_cast<std::uint8_t>(seed >> 8);
    return PeerRecord{
        PeerID::fromPublicKey(key), key, "Phone " + std::to_string(seed), pairedAt, false, std::move(token)};
}

// Goes around the store, so the tests compare what is really on disk. Content that does not decode
// throws and fails the calling test.
std::vector<PeerRecord> recordsInFile(const std::filesystem::path& file) {
    return nlohmann::json::parse(readFile(file)).get<std::vector<PeerRecord>>();
}

std::vector<std::filesystem::path> setAsideFiles(const std::filesystem::path& folder) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        if (entry.path().filename().string().starts_with("peers.json.unreadable-"))
            found.push_back(entry.path());
    }
    return found;
}

// The next change keeps the undecodable `original` aside, once, and writes only its own record.
// Returns where it was kept (empty when it was not).
std::filesystem::path expectKeptAsideAtTheNextChange(FilePeerStore& store,
                                                     const std::filesystem::path& folder,
                                                     const std::string& original) {
    // The callers' files hold only seeds 1 and 2, so this record cannot be mistaken for one of
    // theirs.
    const auto fresh = recordFor(3);
    store.upsert(fresh);
    const auto aside = setAsideFiles(folder);
    EXPECT_EQ(aside.size(), 1u);
    // EXPECT lets the function go on, so this return guards the index below; ASSERT cannot be used
    // in a function that returns a value.
    if (aside.size() != 1) return {};
    EXPECT_EQ(readFile(aside[0]), original);
    // Nothing is salvaged from the original, not even its well-formed records; they live on only
    // in the file kept aside.
    EXPECT_EQ(recordsInFile(folder / "peers.json"), std::vector<PeerRecord>{fresh});
    return aside[0];
}

TEST(FilePeerStoreTest, FirstStartIsEmptyAndWritesNothingUntilAChange) {
    TempDir dir;
    // This subfolder does not exist yet; the first save has to create it along with the file.
    FilePeerStore store(dir / "Halcyrine");
    EXPECT_EQ(store.url(), dir / "Halcyrine" / "peers.json");
    EXPECT_TRUE(store.all().empty());
    EXPECT_FALSE(std::filesystem::exists(store.url()));

    // Revoking an unknown peer changes no record but still writes the (empty) list.
    store.revoke(recordFor(1).peerID);
    EXPECT_EQ(readFile(store.url()), "[]");
    struct stat info {};
    ASSERT_EQ(stat(store.url().c_str(), &info), 0);
    // Only the owner may read or write the file, which can hold rendezvous tokens.
    EXPECT_EQ(info.st_mode & 0777, 0600u);
}

TEST(FilePeerStoreTest, ChangesAreWrittenCompactlyAndReadBackByTheNextStart) {
    TempDir dir;
    // One record with a token and one without, so the optional member is checked both ways.
    const PeerRecord withToken = recordFor(1, 700000000.5, Bytes(16, 0xab));
    const PeerRecord withoutToken = recordFor(2, 700000001.25);
    {
        // The inner scope ends this store before the file is looked at, so what follows can come
        // only from disk.
        FilePeerStore store(dir.path());
        store.upsert(withToken);
        store.upsert(withoutToken);
        store.revoke(withoutToken.peerID);
        store.revoke(withoutToken.peerID);  // twice: still revoked, nothing else changes
        EXPECT_FALSE(store.isAuthorized(withoutToken.peerID));
        EXPECT_TRUE(store.isAuthorized(withToken.peerID));
        ASSERT_TRUE(store.peer(withoutToken.peerID));
        EXPECT_TRUE(store.peer(withoutToken.peerID)->isRevoked);
    }
    const std::string text = readFile(dir / "peers.json");
    // ordered_json keeps the members in file order, so the two texts differ only in formatting.
    // Plain json would sort the members and could fail for their order alone.
    EXPECT_EQ(nlohmann::ordered_json::parse(text).dump(), text);  // compact: no spaces, no line breaks
    const auto coded = nlohmann::json::parse(text);
    ASSERT_EQ(coded.size(), 2u);
    for (const auto& element : coded) {
        // A record without a token leaves the member out instead of writing null. "Phone 1" is the
        // one that has a token.
        EXPECT_EQ(element.contains("rendezvousToken"), element["displayName"] == "Phone 1");
        EXPECT_TRUE(element["pairedAt"].is_number_float());
    }

    FilePeerStore reopened(dir.path());
    // Revoking marks the record and keeps it, so the revoked phone is still there, and still
    // refused, after a restart.
    auto revoked = withoutToken;
    revoked.isRevoked = true;
    EXPECT_EQ(reopened.peer(withToken.peerID), withToken);
    EXPECT_EQ(reopened.peer(revoked.peerID), revoked);
    EXPECT_FALSE(reopened.peer(revoked.peerID)->rendezvousToken);
    EXPECT_EQ(reopened.all().size(), 2u);

    // A new record under the same id replaces the whole record: authorised again.
    auto repaired = recordFor(2, 800000000.0);
    repaired.displayName = "Renamed";
    reopened.upsert(repaired);
    EXPECT_TRUE(reopened.isAuthorized(repaired.peerID));
    // One more store on the same folder shows that the replacement was saved and not just held in
    // memory.
    EXPECT_EQ(FilePeerStore(dir.path()).peer(repaired.peerID), repaired);
}

TEST(FilePeerStoreTest, ConcurrentChangesLeaveTheNewestStateInTheFile) {
    TempDir dir;
    FilePeerStore store(dir.path());
    constexpr int kThreads = 4;
    constexpr int kPerThread = 25;
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&store, t] {
            for (int i = 0; i < kPerThread; ++i) {
                // The seeds of the threads do not overlap: thread 0 uses 1 to 25, thread 3 uses
                // 3001 to 3025. Each record is therefore touched by one thread only.
                const auto record = recordFor(t * 1000 + i + 1);
                store.upsert(record);
                // Hits i = 0, 3, ... 24, nine records per thread. Revoked records stay in the
                // list, so the total is still 4 * 25 = 100.
                if (i % 3 == 0) store.revoke(record.peerID);
            }
        });
    }
    for (auto& thread : threads) thread.join();

    auto inMemory = store.all();
    auto onDisk = recordsInFile(store.url());
    // Both lists are sorted by id because the order in which the threads got through is not fixed.
    const auto byId = [](const PeerRecord& a, const PeerRecord& b) { return a.peerID < b.peerID; };
    std::sort(inMemory.begin(), inMemory.end(), byId);
    std::sort(onDisk.begin(), onDisk.end(), byId);
    EXPECT_EQ(onDisk.size(), static_cast<size_t>(kThreads * kPerThread));
    // If an older list could be written after a newer one, the file would lack a record or a
    // revocation that memory has.
    EXPECT_EQ(onDisk, inMemory);
}

TEST(FilePeerStoreTest, ReadsTheFileByItsRules) {
    const PeerRecord a = recordFor(1);
    // The same seed means the same peer id, so `good` holds three elements but only two phones.
    PeerRecord laterA = recordFor(1);
    laterA.displayName = "Later";
    const nlohmann::json good = std::vector<PeerRecord>{a, recordFor(2), laterA};
    nlohmann::json missingKey = good;
    // Only the middle record is damaged, yet the case expects 0 records and not the remaining
    // ones: the file is taken whole or not at all.
    missingKey[1].erase("isRevoked");

    struct Case {
        const char* name;
        std::string text;
        size_t records;
    };
    const std::vector<Case> cases = {
        {"duplicate ids keep the later record", good.dump(), 2},
        {"one record lacks a required key", missingKey.dump(), 0},
        {"not JSON", "[{\"peerID\":", 0},
        {"not an array", "{\"peerID\":{}}", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        writeFile(dir / "peers.json", c.text);
        FilePeerStore store(dir.path());
        EXPECT_EQ(store.all().size(), c.records);
        // The rejected files have no record to look up, so the name is checked only where records
        // were read.
        if (c.records) {
            EXPECT_EQ(store.peer(a.peerID)->displayName, "Later");
        }
        // Reading alone never touches the file.
        EXPECT_EQ(readFile(dir / "peers.json"), c.text);
    }
}

TEST(FilePeerStoreTest, AnUnreadableFileIsKeptAsideBeforeTheFirstRewrite) {
    auto sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped(sink);
    TempDir dir;
    nlohmann::json records = std::vector<PeerRecord>{recordFor(1), recordFor(2)};
    records[0]["pairedAt"] = "yesterday";  // one bad record
    const std::string original = records.dump();
    writeFile(dir / "peers.json", original);

    FilePeerStore store(dir.path());
    EXPECT_TRUE(store.all().empty());
    // Opening only notes the problem in memory and in the log; the file moves when a change is
    // about to replace it.
    EXPECT_TRUE(setAsideFiles(dir.path()).empty());
    ASSERT_FALSE(sink->messages("peers").empty());

    const auto aside = expectKeptAsideAtTheNextChange(store, dir.path(), original);
    ASSERT_FALSE(aside.empty());
    // The newest log message names the file that was kept, so its records can be found again.
    EXPECT_THAT(sink->messages("peers").back(), testing::HasSubstr(aside.filename().string()));

    // Only the unreadable file is kept aside, once.
    store.revoke(recordFor(3).peerID);
    // By now the file holds what the store itself wrote, so a second change has nothing to move.
    EXPECT_EQ(setAsideFiles(dir.path()).size(), 1u);
}

TEST(FilePeerStoreTest, AChangeThatCannotBeSavedFailsWithItsReason) {
    // A folder that cannot be made (below /proc): reading finds nothing, every write fails.
    FilePeerStore store("/proc/velmora-no-such-folder");
    // A file that is not there counts as a first start, even in a folder that cannot be made; only
    // the save brings the trouble to light.
    EXPECT_EQ(store.loadProblem(), std::nullopt);
    const auto record = recordFor(1);
    try {
        store.upsert(record);
        FAIL() << "an unsaved pairing was reported as stored";
    } catch (const kit::PeerStoreError& error) {
        EXPECT_THAT(error.what(),
                    testing::HasSubstr(
                        "Could not save the paired phones to /proc/velmora-no-such-folder/peers.json: "));
        EXPECT_THAT(error.what(), testing::HasSubstr("No such file or directory"));
    }
    // The record that is not on disk is not kept either: it would be gone at the next start.
    EXPECT_TRUE(store.all().empty());
    // Memory has to agree with the error: a phone whose pairing was reported as failed must not be
    // let in until the next restart.
    EXPECT_FALSE(store.isAuthorized(record.peerID));
}

TEST(FilePeerStoreTest, AFileThatCannotBeReadIsNamedAsAProblem) {
    TempDir dir;
    std::filesystem::create_directories(dir / "peers.json");  // read() fails with EISDIR
    FilePeerStore store(dir.path());
    EXPECT_TRUE(store.all().empty());
    ASSERT_TRUE(store.loadProblem());
    // Two wordings keep two cases apart: "Could not read" means the bytes were not obtained,
    // "Could not understand" below means they were but do not decode.
    EXPECT_THAT(*store.loadProblem(), testing::HasSubstr("Could not read the paired phones from "));
    EXPECT_THAT(*store.loadProblem(), testing::HasSubstr("Is a directory"));

    TempDir other;
    writeFile(other / "peers.json", "[{\"peerID\":");
    // value_or turns a missing problem into a failed match; dereferencing an empty optional would
    // be undefined.
    EXPECT_THAT(FilePeerStore(other.path()).loadProblem().value_or(""),
                testing::HasSubstr("Could not understand the paired phones in "));
    TempDir empty;
    EXPECT_EQ(FilePeerStore(empty.path()).loadProblem(), std::nullopt);  // a first start
}

// One record whose ignored extra member nests so that the deepest value is `depth` levels down
// (the array of records and the record itself count as two).
std::string recordsNestedTo(std::size_t depth) {
    // The record's closing brace is cut off so that one more member can be added; the brace near
    // the end of the next line closes it again.
    std::string record = nlohmann::json(recordFor(1)).dump();
    record.pop_back();
    // For depth 127 this writes 125 opening and 125 closing brackets, and the outer array and the
    // record make up the other two. The depth must be at least 2, or the unsigned subtraction
    // wraps round.
    return "[" + record + ",\"extra\":" + std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}]";
}

TEST(FilePeerStoreTest, AFileNestedPastTheReadersLimitIsRefusedAndKeptAside) {
    auto sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped(sink);
    struct Case {
        std::size_t depth;
        std::size_t records;
    };
    // 127 and 128 sit on either side of the limit. The very deep one must end in the same orderly
    // refusal, not in an exhausted stack.
    for (const Case& c : {Case{127, 1}, Case{128, 0}, Case{100000, 0}}) {
        SCOPED_TRACE(c.depth);
        TempDir dir;
        const std::string text = recordsNestedTo(c.depth);
        writeFile(dir / "peers.json", text);
        FilePeerStore store(dir.path());
        EXPECT_EQ(store.all().size(), c.records);
        if (c.records) {
            EXPECT_EQ(store.loadProblem(), std::nullopt);
            continue;
        }
        EXPECT_THAT(store.loadProblem().value_or(""),
                    testing::AllOf(testing::HasSubstr("Could not understand the paired phones in "),
                                   testing::HasSubstr("recursion limit exceeded")));
        EXPECT_EQ(readFile(dir / "peers.json"), text);
        // The returned path is not needed, as the helper makes its own checks.
        expectKeptAsideAtTheNextChange(store, dir.path(), text);
    }
}

TEST(FilePeerStoreTest, AFileWhoseBytesCannotBeReadIsNeverReplacedOrKeptAside) {
    // `make` puts something unreadable at the path of the file, `unchanged` tells whether it is
    // still there as it was, and `reason` is the text expected in the problem, the error and the
    // log.
    struct Case {
        const char* name;
        std::function<void(const std::filesystem::path&)> make;
        std::function<bool(const std::filesystem::path&)> unchanged;
        const char* reason;
    };
    const std::vector<Case> cases = {
        // A regular file to the reader whose read fails with EIO: an I/O error, even for root.
        {"I/O error", [](const auto& path) { std::filesystem::create_symlink("/proc/self/mem", path); },
         [](const auto& path) { return std::filesystem::read_symlink(path) == "/proc/self/mem"; },
         "Input/output error"},
        {"FIFO", [](const auto& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0); },
         [](const auto& path) { return std::filesystem::is_fifo(path); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto sink = std::make_shared<platform::FakeLogSink>();
        platform::ScopedLogSink scoped(sink);
        TempDir dir;
        const auto file = dir / "peers.json";
        c.make(file);
        // Opening a FIFO for reading normally blocks until a writer comes, and here none does, so
        // the constructor must refuse it by its type to return at all.
        FilePeerStore store(dir.path());
        EXPECT_TRUE(store.all().empty());
        EXPECT_THAT(
            store.loadProblem().value_or(""),
            testing::AllOf(testing::HasSubstr("Could not read the paired phones from " + file.string()),
                           testing::HasSubstr(c.reason), testing::HasSubstr("leaves the file as it is")));

        const auto record = recordFor(1);
        try {
            // Saving now would replace phones the store has never seen, so the change is refused
            // and not written over them.
            store.upsert(record);
            FAIL() << "a pairing was reported as stored over an unread file";
        } catch (const kit::PeerStoreError& error) {
            EXPECT_THAT(error.what(),
                        testing::AllOf(testing::HasSubstr(file.string()), testing::HasSubstr(c.reason),
                                       testing::HasSubstr("not saved")));
        }
        // Even revoking an unknown peer, which on a first start writes an empty list, must not
        // write here.
        EXPECT_THROW(store.revoke(record.peerID), kit::PeerStoreError);
        EXPECT_FALSE(store.isAuthorized(record.peerID));
        EXPECT_TRUE(c.unchanged(file));
        EXPECT_TRUE(setAsideFiles(dir.path()).empty());
        EXPECT_THAT(sink->messages("peers"), testing::Contains(testing::HasSubstr(c.reason)));
    }
}

// A read that fails for a while and then works again: the paired phones file stands aside and
// a path whose read fails with an I/O error takes its place until the test puts the file back.
// (Exhausting the descriptors would do the same, but the sanitizers need descriptors of their
// own to check the code under test.)
TEST(FilePeerStoreTest, AReadThatFailsForAWhileLosesNoPairedPhone) {
    auto sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped(sink);
    TempDir dir;
    const auto file = dir / "peers.json";
    // rename works only within one filesystem; the held file goes into the parent folder, out of
    // the store's own.
    const auto held = dir.path().parent_path() / (dir.path().filename().string() + "-held.json");
    const std::vector<PeerRecord> paired = {recordFor(1), recordFor(2)};
    const std::string original = nlohmann::json(paired).dump();
    writeFile(file, original);
    const auto fresh = recordFor(3);

    std::filesystem::rename(file, held);
    std::filesystem::create_symlink("/proc/self/mem", file);
    FilePeerStore store(dir.path());
    // The failed change must leave `fresh` neither in memory nor on disk, as the next checks show.
    EXPECT_THROW(store.upsert(fresh), kit::PeerStoreError);
    EXPECT_TRUE(store.all().empty());
    EXPECT_THAT(store.loadProblem().value_or(""), testing::HasSubstr("Input/output error"));
    EXPECT_EQ(std::filesystem::read_symlink(file), "/proc/self/mem");
    EXPECT_TRUE(setAsideFiles(dir.path()).empty());
    // Removing a symbolic link deletes the link itself, not what it points to.
    std::filesystem::remove(file);
    std::filesystem::rename(held, file);

    EXPECT_EQ(readFile(file), original);
    EXPECT_EQ(FilePeerStore(dir.path()).all().size(), paired.size());

    // Once the file reads again, the next change takes its phones and keeps them.
    store.upsert(fresh);
    // This is the store that had loaded nothing. Writing just its memory would leave one record;
    // reading the file again first gives the two old phones plus the new one.
    EXPECT_EQ(store.all().size(), 3u);
    EXPECT_TRUE(store.isAuthorized(paired[0].peerID));
    EXPECT_EQ(FilePeerStore(dir.path()).all().size(), 3u);
    EXPECT_TRUE(setAsideFiles(dir.path()).empty());
}

TEST(FilePeerStoreTest, PairedDevicesListsTheNewestFirstAndKeepsTiesInOrder) {
    // Phones 2 and 4 share the time 300, and phones 1 and 5 share 100, so two ties have to keep
    // their given order.
    std::vector<PeerRecord> records = {recordFor(1, 100), recordFor(2, 300), recordFor(3, 200),
                                       recordFor(4, 300), recordFor(5, 100)};
    const auto sorted = sortedNewestPairedFirst(records);
    std::vector<std::string> names;
    for (const auto& record : sorted) names.push_back(record.displayName);
    // By time this reads 300, 300, 200, 100, 100; a sort that is not stable could swap 2 with 4 or
    // 1 with 5.
    EXPECT_THAT(names, testing::ElementsAre("Phone 2", "Phone 4", "Phone 3", "Phone 1", "Phone 5"));

    TempDir dir;
    FilePeerStore store(dir.path());
    for (const auto& record : records) store.upsert(record);
    store.revoke(records[1].peerID);
    const auto all = store.all();
    const auto listed = store.pairedDevices();
    // Compared with the sorted all() and not with the names above, so the test does not depend on
    // the order in which the store holds its records.
    EXPECT_EQ(listed, sortedNewestPairedFirst(all));
    EXPECT_EQ(listed.size(), 5u);  // revoked ones included
}

}  // namespace
}  // namespace host
