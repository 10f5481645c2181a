#pragma once
// The secret-store capability on the freedesktop Secret Service (GNOME Keyring, KWallet) through
// libsecret: one item per (service, account) in the default collection, with the two names as
// its attributes. Callable from any thread; one mutex makes each read, add or replace a single
// step.

#include "platform/secret_store.h"

#include <filesystem>
#include <memory>
#include <mutex>

namespace platform {

class LibsecretStore final : public SecretStore {
public:
    LibsecretStore() = default;

    // Throws SecretStoreUnavailable when no Secret Service answers on the session bus.
    std::optional<SecretBytes> read(const std::string& service, const std::string& account) override;
    AddOutcome add(const std::string& service, const std::string& account,
                   std::span<const std::uint8_t> secret) override;
    // Clears every item with the two attributes (whatever schema wrote it), then stores one.
    void replace(const std::string& service, const std::string& account,
                 std::span<const std::uint8_t> secret) override;

private:
    std::optional<SecretBytes> lookup(const std::string& service, const std::string& account);
    void store(const std::string& service, const std::string& account, std::span<const std::uint8_t> secret);

    std::mutex lock_;
};

// The store the application uses: the Secret Service, or owner-only files under
// dataFolder()/secrets on a machine without one.
std::shared_ptr<SecretStore> makeSystemSecretStore();

}  // namespace platform
