#pragma once
// Secrets as owner-only (0600) files in a private (0700) folder, one file per (service,
// account), written atomically. The store of last resort when no keyring can be reached.
// Callable from any thread; one mutex covers each read or add.

#include "platform/secret_store.h"

#include <filesystem>
#include <mutex>

namespace platform {

class FileSecretStore final : public SecretStore {
public:
    explicit FileSecretStore(std::filesystem::path folder);

    std::optional<SecretBytes> read(const std::string& service, const std::string& account) override;
    AddOutcome add(const std::string& service, const std::string& account,
                   std::span<const std::uint8_t> secret) override;

    // Where the secret of (service, account) lives: folder/<service>/<account>, each name with
    // every character outside [A-Za-z0-9_.-] (and a leading ".") written as %XX.
    std::filesystem::path pathFor(const std::string& service, const std::string& account) const;

private:
    std::filesystem::path folder_;
    std::mutex lock_;
};

}  // namespace platform
