#pragma once
// The secret-store capability: small secrets kept by the operating system's keyring, one item
// per (service, account), read and added. A secret that may change (a model API key) can also be
// replaced where the store supports it; one that must never change (the device identity) is only
// ever added. Implementations are called from any thread; each serialises its own access.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

// Secret bytes that wipe themselves when they go away. Move-only.
class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::span<const std::uint8_t> bytes) : bytes_(bytes.begin(), bytes.end()) {}
    SecretBytes(SecretBytes&& other) noexcept : bytes_(std::move(other.bytes_)) { other.bytes_.clear(); }
    SecretBytes& operator=(SecretBytes&& other) noexcept;
    SecretBytes(const SecretBytes&) = delete;
    SecretBytes& operator=(const SecretBytes&) = delete;
    ~SecretBytes();

    std::span<const std::uint8_t> bytes() const { return bytes_; }
    std::size_t size() const { return bytes_.size(); }

private:
    std::vector<std::uint8_t> bytes_;
};

// The store was reached but refused or failed (locked, access denied, an I/O error). `status`
// is the store's own error code (a D-Bus or GLib error code, an errno value), for the logs.
class SecretStoreError : public std::runtime_error {
public:
    SecretStoreError(int status, const std::string& text) : std::runtime_error(text), status_(status) {}
    int status() const { return status_; }

private:
    int status_;
};

// No store of this kind can be reached at all (no session bus, no Secret Service on it).
class SecretStoreUnavailable : public SecretStoreError {
public:
    using SecretStoreError::SecretStoreError;
};

class SecretStore {
public:
    enum class AddOutcome {
        added,
        // An item for (service, account) exists already; it was left as it was.
        alreadyExists,
    };

    virtual ~SecretStore() = default;
    // The stored secret, or none when there is no item. Throws SecretStoreError.
    virtual std::optional<SecretBytes> read(const std::string& service, const std::string& account) = 0;
    // Adds the item unless one exists. Throws SecretStoreError.
    virtual AddOutcome add(const std::string& service, const std::string& account,
                           std::span<const std::uint8_t> secret) = 0;
    // Removes every item for (service, account), then adds one holding `secret`, so that exactly
    // one such item is left. Throws SecretStoreError; a store that cannot replace (this default)
    // throws it with ENOTSUP and changes nothing.
    virtual void replace(const std::string& service, const std::string& account,
                         std::span<const std::uint8_t> secret);
};

}  // namespace platform
