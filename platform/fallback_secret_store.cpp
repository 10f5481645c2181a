/*
 * Tries the keyring first and turns to the files only when it reports SecretStoreUnavailable;
 * other keyring errors reach the caller. Each successful contact that finds or adds a secret
 * leaves an empty marker file, which read() consults during an outage to tell a missing secret
 * from an unreachable one.
 */
#include "platform/fallback_secret_store.h"

#include "platform/atomic_file.h"
#include "platform/paths.h"

#include <system_error>

namespace platform {

FallbackSecretStore::FallbackSecretStore(std::shared_ptr<SecretStore> keyring,
                                         std::filesystem::path fallbackFolder)
    : keyring_(std::move(keyring)), files_(std::move(fallbackFolder)) {}

std::filesystem::path FallbackSecretStore::markerFor(const std::string& service,
                                                     const std::string& account) const {
    auto path = files_.pathFor(service, account);
    // Appends to the file name itself, so the marker lies beside the file the secret would have.
    path += ".in-keyring";
    return path;
}

void FallbackSecretStore::markInKeyring(const std::string& service, const std::string& account) {
    const auto marker = markerFor(service, account);
    std::error_code error;
    if (std::filesystem::exists(marker, error)) return;
    try {
        // The outer folder comes first, since the inner one is created inside it.
        ensurePrivateFolder(marker.parent_path().parent_path());
        ensurePrivateFolder(marker.parent_path());
        writeFileAtomically(marker, "", kPrivateFileMode);
    } catch (const std::exception&) {
        // Only a safeguard for a later keyring outage; the secret itself is stored.
    }
}

std::optional<SecretBytes> FallbackSecretStore::read(const std::string& service, const std::string& account) {
    try {
        auto secret = keyring_->read(service, account);
        if (secret) {
            // Also done on reading, so a secret whose marker is missing gets one the next time it
            // is found.
            markInKeyring(service, account);
            return secret;
        }
    } catch (const SecretStoreUnavailable& unavailable) {
        // The file is asked before the marker, so a secret stored there is returned even if a
        // marker exists.
        auto secret = files_.read(service, account);
        if (secret) return secret;
        std::error_code error;
        if (std::filesystem::exists(markerFor(service, account), error)) {
            throw SecretStoreError(unavailable.status(),
                                   "The secret is kept in the keyring, which cannot be reached: " +
                                       std::string(unavailable.what()));
        }
        return std::nullopt;
    }
    // The keyring answered but has no such item; the secret may have been added to the file during
    // an outage.
    return files_.read(service, account);
}

SecretStore::AddOutcome FallbackSecretStore::add(const std::string& service, const std::string& account,
                                                 std::span<const std::uint8_t> secret) {
    try {
        const AddOutcome outcome = keyring_->add(service, account, secret);
        markInKeyring(service, account);
        return outcome;
    } catch (const SecretStoreUnavailable&) {
        // No marker here, as the secret is not in the keyring.
        return files_.add(service, account, secret);
    }
}

}  // namespace platform
