#include "app/agent/agent_credentials.h"

#include "platform/log.h"
#include "platform/unicode.h"

#include <cstdlib>

namespace agent_host {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("credentials");
    return logger;
}

std::optional<std::string> processEnvironment(const std::string& name) {
    const char* value = std::getenv(name.c_str());
    if (!value) return std::nullopt;
    return std::string(value);
}

std::span<const std::uint8_t> bytesOf(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

AgentCredentials::AgentCredentials(std::shared_ptr<platform::SecretStore> secrets,
                                   std::shared_ptr<host::UserDefaults> defaults,
                                   std::function<std::string()> activeProviderId, Environment environment)
    : secrets_(std::move(secrets)),
      defaults_(std::move(defaults)),
      activeProviderId_(std::move(activeProviderId)),
      environment_(environment ? std::move(environment) : Environment(processEnvironment)) {}

AgentCredentials::StoredKey AgentCredentials::readStoredKey() const {
    StoredKey result;
    try {
        const auto secret = secrets_->read(std::string(service), std::string(account));
        if (!secret) return result;
        const std::string_view bytes(reinterpret_cast<const char*>(secret->bytes().data()), secret->size());
        if (platform::isValidUtf8(bytes)) result.key = std::string(bytes);
    } catch (const platform::SecretStoreError& error) {
        result.problem = error.what();
    }
    return result;
}

std::optional<std::string> AgentCredentials::storedKey() const {
    return readStoredKey().key;
}

bool AgentCredentials::storeKey(const std::string& key) {
    try {
        secrets_->replace(std::string(service), std::string(account), bytesOf(key));
        return true;
    } catch (const platform::SecretStoreError& error) {
        log().error("could not store the API key: " + std::to_string(error.status()));
        return false;
    }
}

std::optional<std::string> AgentCredentials::loadAPIKey() const {
    if (auto key = environment_(std::string(environmentVariable)); key && hasPrefix(*key)) return key;
    return storedKey();
}

std::optional<std::string> AgentCredentials::resolvedKeyForActiveProvider() const {
    const auto provider = activeProviderId_();
    auto key = loadAPIKey();
    if (provider == "claude" || provider == "anthropic") return key;
    return key ? std::move(key) : std::string();
}

void AgentCredentials::migrateLegacyKeyIfNeeded() {
    const auto stored = readStoredKey();
    if (stored.key) return;
    // A Secret Service that cannot be read is not one without a key: the legacy key is not moved
    // over a key it may still hold.
    if (stored.problem) {
        if (defaults_->get(host::defaults::legacyAnthropicKey)) {
            log().error("the API key stays in the settings file: " + *stored.problem);
        }
        return;
    }
    const auto legacy = defaults_->get(host::defaults::legacyAnthropicKey);
    if (!legacy || !hasPrefix(*legacy)) return;
    if (!storeKey(*legacy)) return;
    try {
        defaults_->remove(host::defaults::legacyAnthropicKey);
    } catch (const std::exception& error) {
        log().error(std::string("the API key was stored, but could not be removed from the settings file: ") +
                    error.what());
        return;
    }
    log().info("moved the API key from UserDefaults into the Keychain");
}

}  // namespace agent_host
