/*
 * Checks how a device's X25519 identity key is made, kept and read back, and how the peer id is
 * formed from the public key. The keyring tests run one identity store over a fake secret store
 * that counts adds and refuses on request, so a key that was read can be told from one newly made.
 * The fallback tests put real files in a temporary folder behind the same kind of fake and switch
 * the keyring on and off. One rule runs through them: a stored key is not replaced, and a failed
 * read is an error, not a reason to make another key.
 */
#include "kit/device_identity.h"

#include "kit/crypto_error.h"
#include "platform/fake/fake_secret_store.h"
#include "platform/fallback_secret_store.h"
#include "platform/file_secret_store.h"
#include "tests/support/temp_dir.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sodium.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

namespace kit {
namespace {

constexpr const char* service = deviceIdentityService;
constexpr const char* account = deviceIdentityAccount;

// sodium_bin2hex writes two digits per byte and a closing zero, so the buffer is one character
// longer than the text. That zero is dropped afterwards, or comparisons with plain strings would
// fail: AB 01 FF needs a buffer of 7 and gives 6 characters.
std::string hexUpper(const Bytes& bytes) {
    std::string out(bytes.size() * 2 + 1, '\0');
    sodium_bin2hex(out.data(), out.size(), bytes.data(), bytes.size());
    out.pop_back();
    for (auto& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return out;
}

// The mask drops the file type bits, so the result compares directly with values such as 0600. A
// failed stat is recorded as a test failure and the zeroed struct then yields mode 0.
mode_t modeOf(const std::filesystem::path& path) {
    struct stat info {};
    EXPECT_EQ(0, ::stat(path.c_str(), &info)) << path;
    return info.st_mode & 0777;
}

// Turns an error into text, so one comparison covers both its type and its values. PrimitiveError
// gets a prefix to keep it apart from CryptoError; any other exception passes through and fails
// the calling test.
template <typename F>
std::string failureOf(F&& f) {
    try {
        f();
    } catch (const CryptoError& error) {
        return error.what();
    } catch (const PrimitiveError& error) {
        return std::string("PrimitiveError ") + error.what();
    }
    return "no failure";
}

TEST(PeerIDTest, DigestFingerprintAndCodedForm) {
    const Bytes key(32, 0x42);
    const PeerID id = PeerID::fromPublicKey(key);
    EXPECT_EQ(id, PeerID::fromPublicKey(key));
    ASSERT_EQ(id.rawValue().size(), 32u);
    // Sixteen hex digits are the first 8 of the 32 digest bytes.
    EXPECT_EQ(id.fingerprint(), hexUpper(id.rawValue()).substr(0, 16));
    EXPECT_EQ(id.description(), id.fingerprint());
    // A raw value shorter than 8 bytes shows all its digits: 3 bytes give 6.
    EXPECT_EQ(PeerID::fromRawValue({0xab, 0x01, 0xff}).fingerprint(), "AB01FF");

    const nlohmann::json coded = id;
    ASSERT_TRUE(coded.at("rawValue").is_string());
    // Base64 makes 4 characters of every 3 bytes begun, so 32 bytes give 11 groups, 44 characters
    // with padding.
    EXPECT_EQ(coded.at("rawValue").get<std::string>().size(), 44u);
    EXPECT_EQ(coded.get<PeerID>(), id);

    // Decoding neither insists on 32 bytes nor objects to unknown members.
    const auto sixteen = nlohmann::json::parse(R"({"rawValue": "AAECAwQFBgcICQoLDA0ODw==", "other": 1})");
    EXPECT_EQ(sixteen.get<PeerID>().rawValue().size(), 16u);
    // In turn: no member, a name in the wrong case, a number for a string, a character outside
    // Base64, and an array where an object belongs. Each must surface as DecodingError, not as an
    // exception of the JSON library.
    for (const char* bad :
         {R"({})", R"({"rawvalue": "AA=="})", R"({"rawValue": 3})", R"({"rawValue": "A?=="})", R"([])"}) {
        EXPECT_THROW(nlohmann::json::parse(bad).get<PeerID>(), DecodingError) << bad;
    }
}

TEST(InMemoryIdentityStoreTest, HandsOutTheKeyItWasGiven) {
    const auto key = X25519PrivateKey::generate();
    InMemoryIdentityStore store(key);
    EXPECT_EQ(store.loadOrCreateIdentity(), DeviceIdentity(key.publicKey()));
    EXPECT_EQ(store.privateKey().raw(), key.raw());
    EXPECT_EQ(store.loadOrCreateIdentity().peerID(), PeerID::fromPublicKey(key.publicKey().raw()));
}

class KeyringIdentityStoreTest : public ::testing::Test {
protected:
    // Declared before the store because the store's initialiser uses it. The fixture keeps its own
    // pointer so tests can inspect and disturb what lies beneath the store.
    std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
    KeyringIdentityStore store{secrets, service, account};
};

TEST_F(KeyringIdentityStoreTest, FirstCallMakesTheKeyAndLaterCallsReadIt) {
    const DeviceIdentity first = store.loadOrCreateIdentity();
    ASSERT_EQ(secrets->itemCount(), 1u);
    const auto item = secrets->item(service, account);
    ASSERT_TRUE(item);
    EXPECT_EQ(item->size(), 32u);
    EXPECT_EQ(store.loadOrCreateIdentity(), first);
    EXPECT_EQ(store.privateKey().publicKey(), first.publicKey());
    // A second store object (the next start) reads the same identity.
    KeyringIdentityStore later(secrets, service, account);
    EXPECT_EQ(later.loadOrCreateIdentity(), first);
    // Four calls through two store objects led to a single add, so the later three only read.
    EXPECT_EQ(secrets->adds(), 1);
}

TEST_F(KeyringIdentityStoreTest, ItemWithAWrongSizeFailsAndStaysAsItIs) {
    // One byte short of an X25519 key. Such an item must be reported and left in place; replacing
    // it would silently change the device's identity.
    secrets->put(service, account, std::vector<std::uint8_t>(31, 7));
    EXPECT_EQ(failureOf([&] { store.loadOrCreateIdentity(); }), "PrimitiveError incorrectKeySize");
    EXPECT_EQ(failureOf([&] { store.privateKey(); }), "PrimitiveError incorrectKeySize");
    EXPECT_EQ(secrets->item(service, account), std::vector<std::uint8_t>(31, 7));
    EXPECT_EQ(secrets->adds(), 0);
}

TEST_F(KeyringIdentityStoreTest, RefusedReadNeverMakesANewKey) {
    // Only a read that finds no item may lead to a new key. A refused read says nothing about
    // whether a key exists, so the status and text are passed on and no add is tried.
    secrets->failReads(-25308);
    EXPECT_EQ(failureOf([&] { store.loadOrCreateIdentity(); }),
              "handshakeFailed(reason: \"keychain read failed (-25308): read refused\")");
    EXPECT_EQ(secrets->adds(), 0);
    EXPECT_EQ(secrets->itemCount(), 0u);
    secrets->failReads(std::nullopt);  // the next call tries again
    EXPECT_NO_THROW(store.loadOrCreateIdentity());
}

TEST_F(KeyringIdentityStoreTest, RefusedAddStoresNothingAndTheNextCallStartsOver) {
    // A key that could not be stored must not be handed out, since the next call would find
    // nothing and make a different one.
    secrets->failAdds(-61);
    EXPECT_EQ(failureOf([&] { store.privateKey(); }),
              "handshakeFailed(reason: \"keychain write failed (-61): add refused\")");
    EXPECT_EQ(secrets->itemCount(), 0u);
    secrets->failAdds(std::nullopt);
    const auto identity = store.loadOrCreateIdentity();
    EXPECT_EQ(store.loadOrCreateIdentity(), identity);
}

TEST_F(KeyringIdentityStoreTest, AfterADuplicateItemTheStoredKeyIsReturned) {
    const auto other = X25519PrivateKey::generate();
    // Places another key between the store's read, which finds nothing, and its add, as a second
    // process might. The add then meets a duplicate, and the store must return the stored key
    // rather than the one it just generated.
    secrets->storeBeforeNextAdd(std::vector<std::uint8_t>(other.raw().begin(), other.raw().end()));
    EXPECT_EQ(store.privateKey().raw(), other.raw());
    EXPECT_EQ(store.loadOrCreateIdentity(), DeviceIdentity(other.publicKey()));
}

TEST_F(KeyringIdentityStoreTest, OverlappingFirstCallsMakeOneKey) {
    std::vector<std::thread> threads;
    // Sized before the threads start, so each one writes its own element without a lock and no
    // reallocation moves them.
    std::vector<X25519Bytes> keys(8);
    // Holds the threads back until all are created, which makes their first calls likely to
    // overlap.
    std::atomic<bool> go{false};
    for (std::size_t i = 0; i < keys.size(); ++i) {
        threads.emplace_back([&, i] {
            while (!go) std::this_thread::yield();
            keys[i] = store.privateKey().raw();
        });
    }
    go = true;
    for (auto& thread : threads) thread.join();
    EXPECT_EQ(secrets->adds(), 1);
    for (const auto& key : keys) EXPECT_EQ(key, keys[0]);
}

// The file fallback for machines without a Secret Service.
class FallbackIdentityTest : public ::testing::Test {
protected:
    test_support::TempDir temp;
    std::shared_ptr<platform::FakeSecretStore> keyring = std::make_shared<platform::FakeSecretStore>();
    // Members are built in order: the folder and the fake keyring must exist before the fallback
    // store, and that before the identity store.
    std::shared_ptr<platform::FallbackSecretStore> secrets =
        std::make_shared<platform::FallbackSecretStore>(keyring, temp / "secrets");
    KeyringIdentityStore store{secrets, service, account};
};

TEST_F(FallbackIdentityTest, WithoutAKeyringTheKeyLivesInAnOwnerOnlyFile) {
    keyring->setUnreachable(true);
    const auto identity = store.loadOrCreateIdentity();
    const auto file = secrets->fileStore().pathFor(service, account);
    EXPECT_EQ(file, temp / "secrets" / service / account);
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(modeOf(file), 0600u);
    EXPECT_EQ(modeOf(file.parent_path()), 0700u);
    // The file holds the bare key bytes, with no header or encoding around them.
    EXPECT_EQ(std::filesystem::file_size(file), 32u);
    EXPECT_EQ(store.loadOrCreateIdentity(), identity);

    // A keyring that appears later does not replace the identity kept in the file.
    keyring->setUnreachable(false);
    EXPECT_EQ(store.loadOrCreateIdentity(), identity);
    EXPECT_EQ(keyring->itemCount(), 0u);
}

TEST_F(FallbackIdentityTest, KeyringOutageAfterItHeldTheKeyIsAFailureNotANewIdentity) {
    const auto identity = store.loadOrCreateIdentity();
    EXPECT_EQ(keyring->itemCount(), 1u);
    EXPECT_FALSE(std::filesystem::exists(secrets->fileStore().pathFor(service, account)));

    // The keyring now holds the only copy. Falling back to a new file here would give the device a
    // second identity, so the outage must come out as a read failure and leave no file behind.
    keyring->setUnreachable(true);
    EXPECT_EQ(failureOf([&] { store.loadOrCreateIdentity(); }),
              "handshakeFailed(reason: \"keychain read failed (-1): The secret is kept in the keyring, which "
              "cannot be "
              "reached: no keyring on this fake bus\")");
    EXPECT_FALSE(std::filesystem::exists(secrets->fileStore().pathFor(service, account)));
    keyring->setUnreachable(false);
    EXPECT_EQ(store.loadOrCreateIdentity(), identity);
}

TEST(FileSecretStoreTest, AddsOnceAndReadsBack) {
    test_support::TempDir temp;
    platform::FileSecretStore files(temp / "s");
    const std::vector<std::uint8_t> secret{1, 2, 3};
    EXPECT_FALSE(files.read("svc", "acct"));
    EXPECT_EQ(files.add("svc", "acct", secret), platform::SecretStore::AddOutcome::added);
    // The second add must leave the first value alone, which the read below confirms: still 1, 2,
    // 3 and not 9.
    EXPECT_EQ(files.add("svc", "acct", std::vector<std::uint8_t>{9}),
              platform::SecretStore::AddOutcome::alreadyExists);
    const auto stored = files.read("svc", "acct");
    ASSERT_TRUE(stored);
    EXPECT_TRUE(std::equal(stored->bytes().begin(), stored->bytes().end(), secret.begin(), secret.end()));
    // Names cannot climb out of the folder.
    EXPECT_EQ(files.pathFor("../x", ".."), temp / "s" / "%2E.%2Fx" / "%2E.");
}

}  // namespace
}  // namespace kit
