/*
 * Keeps secrets in a map keyed by service and account, under one lock. Each read, add or replace
 * is counted first, then checked against the failure switches, and only then touches the map, so
 * refused calls show in the counters but leave the items alone. The test's own put() and item()
 * bypass both the switches and the counters.
 */
#include "platform/fake/fake_secret_store.h"

namespace platform {

std::optional<SecretBytes> FakeSecretStore::read(const std::string& service, const std::string& account) {
    std::lock_guard guard(lock_);
    ++reads_;
    // Checked before the read failure, so an unreachable store wins when both are set.
    if (unreachable_) throw SecretStoreUnavailable(-1, "no keyring on this fake bus");
    if (readFailure_) throw SecretStoreError(*readFailure_, "read refused");
    const auto it = items_.find({service, account});
    // A missing item is an empty result, not an error.
    if (it == items_.end()) return std::nullopt;
    return SecretBytes(it->second);
}

SecretStore::AddOutcome FakeSecretStore::add(const std::string& service, const std::string& account,
                                             std::span<const std::uint8_t> secret) {
    std::lock_guard guard(lock_);
    ++adds_;
    if (unreachable_) throw SecretStoreUnavailable(-1, "no keyring on this fake bus");
    if (addFailure_) throw SecretStoreError(*addFailure_, "add refused");
    // Plays the other writer: its secret lands under whatever key this add names, so the check
    // below finds it and answers alreadyExists. It is used once. An add refused above doesn't use
    // it up, so it waits for the next add that gets this far.
    if (racingSecret_) {
        items_[{service, account}] = std::move(*racingSecret_);
        racingSecret_.reset();
    }
    // An existing item is kept as it is; add() never overwrites it with the caller's secret.
    if (items_.count({service, account})) return AddOutcome::alreadyExists;
    items_[{service, account}] = std::vector<std::uint8_t>(secret.begin(), secret.end());
    return AddOutcome::added;
}

void FakeSecretStore::replace(const std::string& service, const std::string& account,
                              std::span<const std::uint8_t> secret) {
    std::lock_guard guard(lock_);
    ++replaces_;
    if (unreachable_) throw SecretStoreUnavailable(-1, "no keyring on this fake bus");
    if (addFailure_) throw SecretStoreError(*addFailure_, "add refused");
    // Stores the secret whether or not the item existed, unlike add(). A waiting racing secret
    // plays no part here.
    items_[{service, account}] = std::vector<std::uint8_t>(secret.begin(), secret.end());
}

void FakeSecretStore::put(const std::string& service, const std::string& account,
                          std::vector<std::uint8_t> secret) {
    std::lock_guard guard(lock_);
    items_[{service, account}] = std::move(secret);
}

std::optional<std::vector<std::uint8_t>> FakeSecretStore::item(const std::string& service,
                                                               const std::string& account) const {
    std::lock_guard guard(lock_);
    const auto it = items_.find({service, account});
    if (it == items_.end()) return std::nullopt;
    return it->second;
}

std::size_t FakeSecretStore::itemCount() const {
    std::lock_guard guard(lock_);
    return items_.size();
}

void FakeSecretStore::failReads(std::optional<int> status) {
    std::lock_guard guard(lock_);
    // The status stays in force for every later read until std::nullopt clears it.
    readFailure_ = status;
}

void FakeSecretStore::failAdds(std::optional<int> status) {
    std::lock_guard guard(lock_);
    // Governs replace() as well as add().
    addFailure_ = status;
}

void FakeSecretStore::setUnreachable(bool unreachable) {
    std::lock_guard guard(lock_);
    unreachable_ = unreachable;
}

void FakeSecretStore::storeBeforeNextAdd(std::vector<std::uint8_t> otherSecret) {
    std::lock_guard guard(lock_);
    racingSecret_ = std::move(otherSecret);
}

int FakeSecretStore::reads() const {
    std::lock_guard guard(lock_);
    return reads_;
}

int FakeSecretStore::adds() const {
    std::lock_guard guard(lock_);
    return adds_;
}

int FakeSecretStore::replaces() const {
    std::lock_guard guard(lock_);
    return replaces_;
}

}  // namespace platform
