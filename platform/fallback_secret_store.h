#pragma once
// A keyring with an owner-only file as its fallback: secrets go to the keyring whenever it can
// be reached, and to a 0600 file in a private folder when no keyring exists on this machine.
// A secret once found in the keyring is remembered by a marker file, so a keyring that is
// unreachable later reads as a failure, never as "no secret" (which would let a caller replace
// an identity it still has). Callable from any thread.

#include "platform/file_secret_store.h"
#include "platform/secret_store.h"

#include <filesystem>
#include <memory>

namespace platform {

class FallbackSecretStore final : public SecretStore {
public:
    FallbackSecretStore(std::shared_ptr<SecretStore> keyring, std::filesystem::path fallbackFolder);

    // The keyring's item; when it has none, a secret kept in the file while no keyring could
    // be reached. With no keyring reachable: the file, or a SecretStoreError when the secret
    // is known to live in the keyring.
    std::optional<SecretBytes> read(const std::string& service, const std::string& account) override;
    // Into the keyring, or into the file when no keyring can be reached.
    AddOutcome add(const std::string& service, const std::string& account,
                   std::span<const std::uint8_t> secret) override;

    const FileSecretStore& fileStore() const { return files_; }

private:
    std::filesystem::path markerFor(const std::string& service, const std::string& account) const;
    void markInKeyring(const std::string& service, const std::string& account);

    std::shared_ptr<SecretStore> keyring_;
    FileSecretStore files_;
};

}  // namespace platform
