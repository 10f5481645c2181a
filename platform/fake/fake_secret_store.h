#pragma once
// An in-memory secret store for tests, with switches for the keyring's failure modes: a refused
// read or add, no keyring at all, and another writer that stores an item between a caller's
// read and its add. A refused add also refuses a replace. Callable from any thread.

#include "platform/secret_store.h"

#include <map>
#include <mutex>
#include <optional>
#include <utility>

namespace platform {

class FakeSecretStore final : public SecretStore {
public:
    std::optional<SecretBytes> read(const std::string& service, const std::string& account) override;
    AddOutcome add(const std::string& service, const std::string& account,
                   std::span<const std::uint8_t> secret) override;
    void replace(const std::string& service, const std::string& account,
                 std::span<const std::uint8_t> secret) override;

    // Puts an item in place directly, as another process would.
    void put(const std::string& service, const std::string& account, std::vector<std::uint8_t> secret);
    std::optional<std::vector<std::uint8_t>> item(const std::string& service,
                                                  const std::string& account) const;
    std::size_t itemCount() const;

    // Every read (or add) throws SecretStoreError with this status until cleared.
    void failReads(std::optional<int> status);
    void failAdds(std::optional<int> status);
    // Every operation throws SecretStoreUnavailable.
    void setUnreachable(bool unreachable);
    // The next add finds this secret stored by someone else and answers alreadyExists.
    void storeBeforeNextAdd(std::vector<std::uint8_t> otherSecret);

    int reads() const;
    int adds() const;
    int replaces() const;

private:
    using Key = std::pair<std::string, std::string>;
    mutable std::mutex lock_;
    std::map<Key, std::vector<std::uint8_t>> items_;
    std::optional<int> readFailure_;
    std::optional<int> addFailure_;
    bool unreachable_ = false;
    std::optional<std::vector<std::uint8_t>> racingSecret_;
    int reads_ = 0;
    int adds_ = 0;
    int replaces_ = 0;
};

}  // namespace platform
