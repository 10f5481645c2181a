/*
 * Wipes secret bytes before their memory is given up, and supplies the refusing default for
 * replacing a secret.
 */
#include "platform/secret_store.h"

#include <cerrno>

#include <string.h>

namespace platform {

SecretBytes& SecretBytes::operator=(SecretBytes&& other) noexcept {
    // Without this check a self-move would wipe its own secret.
    if (this != &other) {
        // explicit_bzero, unlike memset, is not optimised away.
        if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
        bytes_ = std::move(other.bytes_);
        other.bytes_.clear();
    }
    return *this;
}

SecretBytes::~SecretBytes() {
    if (!bytes_.empty()) explicit_bzero(bytes_.data(), bytes_.size());
}

void SecretStore::replace(const std::string&, const std::string&, std::span<const std::uint8_t>) {
    throw SecretStoreError(ENOTSUP, "This secret store cannot replace a secret.");
}

}  // namespace platform
