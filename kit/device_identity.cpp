/*
 * Loads a device's private key from the secret store, or makes one and adds it when the store has
 * none. Both public calls go through key(), which holds the lock while it reads, generates, adds
 * and, if need be, reads again. No key is cached in the object.
 */
#include "kit/device_identity.h"

#include "kit/crypto_error.h"
#include "platform/secret_store.h"

namespace kit {

KeyringIdentityStore::KeyringIdentityStore(std::shared_ptr<platform::SecretStore> secrets,
                                           std::string service, std::string account)
    : secrets_(std::move(secrets)), service_(std::move(service)), account_(std::move(account)) {}

std::optional<X25519PrivateKey> KeyringIdentityStore::readKey() {
    std::optional<platform::SecretBytes> stored;
    try {
        stored = secrets_->read(service_, account_);
    } catch (const platform::SecretStoreError& error) {
        throw CryptoError::handshakeFailed("keychain read failed (" + std::to_string(error.status()) +
                                           "): " + error.what());
    }
    if (!stored) return std::nullopt;
    return X25519PrivateKey::fromRaw(stored->bytes());
}

bool KeyringIdentityStore::storeKey(const X25519PrivateKey& key) {
    try {
        return secrets_->add(service_, account_, key.raw()) == platform::SecretStore::AddOutcome::added;
    } catch (const platform::SecretStoreError& error) {
        throw CryptoError::handshakeFailed("keychain write failed (" + std::to_string(error.status()) +
                                           "): " + error.what());
    }
}

X25519PrivateKey KeyringIdentityStore::key() {
    // Covers threads sharing this object only. Another process can still add an item between the
    // read and the add, which storeKey reports by returning false.
    std::lock_guard guard(lock_);
    if (auto stored = readKey()) return *stored;

    const X25519PrivateKey fresh = X25519PrivateKey::generate();
    if (storeKey(fresh)) return fresh;
    // Another writer stored an item between our read and our add: its key is the identity
    // (returning ours would hand out a key that the next start does not have).
    if (auto stored = readKey()) return *stored;
    // Reached when the add met an existing item but the second read found none; there is no
    // further retry.
    throw CryptoError::handshakeFailed("keychain read failed (the stored identity vanished)");
}

}  // namespace kit
