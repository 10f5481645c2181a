#pragma once
// A device's long-lived Curve25519 identity and the stores that hand it out: a fixed key held
// in memory, and the keyring-backed store that makes the key once and reads it ever after.
// Identities are immutable values; the stores may be called from any thread.

#include "kit/peer_id.h"
#include "kit/x25519.h"

#include <memory>
#include <mutex>
#include <string>

namespace platform {
class SecretStore;
}

namespace kit {

// The names of the computer's own identity item in the keyring.
inline constexpr const char* deviceIdentityService = "com.corvanta.halcyrine.identity";
inline constexpr const char* deviceIdentityAccount = "device-x25519";

// A device's public identity: its static public key.
class DeviceIdentity {
public:
    explicit DeviceIdentity(const X25519PublicKey& publicKey) : publicKey_(publicKey) {}

    const X25519PublicKey& publicKey() const { return publicKey_; }
    const X25519Bytes& rawPublicKey() const { return publicKey_.raw(); }
    PeerID peerID() const { return PeerID::fromPublicKey(publicKey_.raw()); }

    friend bool operator==(const DeviceIdentity&, const DeviceIdentity&) = default;

private:
    X25519PublicKey publicKey_;
};

// How a device obtains its own key pair.
class IdentityStoring {
public:
    virtual ~IdentityStoring() = default;
    // The device's identity, made first if the store has none.
    virtual DeviceIdentity loadOrCreateIdentity() = 0;
    // The private key of that same identity.
    virtual X25519PrivateKey privateKey() = 0;
};

// A store over a key handed to it; never fails.
class InMemoryIdentityStore final : public IdentityStoring {
public:
    explicit InMemoryIdentityStore(const X25519PrivateKey& key) : key_(key) {}
    DeviceIdentity loadOrCreateIdentity() override { return DeviceIdentity(key_.publicKey()); }
    X25519PrivateKey privateKey() override { return key_; }

private:
    const X25519PrivateKey key_;
};

// The private key's 32 raw bytes as one keyring item (service, account). Every call reads the
// keyring again; the first call on a keyring without the item makes a key and adds it. A read
// that fails never leads to a new key, so a locked keyring cannot replace the identity.
// `lock` makes load-or-create one step within the process.
class KeyringIdentityStore final : public IdentityStoring {
public:
    KeyringIdentityStore(std::shared_ptr<platform::SecretStore> secrets, std::string service,
                         std::string account);

    // Throws CryptoError::handshakeFailed("keychain read failed (<status>): <the store's text>")
    // or ("keychain write failed (<status>): <the store's text>"), or PrimitiveError(incorrectKeySize) when
    // the item holds anything but a 32-byte key (the item is left as it is).
    DeviceIdentity loadOrCreateIdentity() override { return DeviceIdentity(key().publicKey()); }
    X25519PrivateKey privateKey() override { return key(); }

private:
    X25519PrivateKey key();
    std::optional<X25519PrivateKey> readKey();
    // False when an item existed already (another writer came first).
    bool storeKey(const X25519PrivateKey& key);

    std::shared_ptr<platform::SecretStore> secrets_;
    const std::string service_;
    const std::string account_;
    std::mutex lock_;
};

}  // namespace kit
