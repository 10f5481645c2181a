#pragma once
// Which Anthropic API key the application hands to an agent run. The key lives in one item of
// the Secret Service (service "com.corvanta.halcyrine.helper", account "anthropic-api-key");
// the environment variable ANTHROPIC_API_KEY overrides it; a key that earlier versions kept in
// the user defaults is moved into the Secret Service once at start-up. There is deliberately no
// file fallback for this key: without a Secret Service it reads as none (ANTHROPIC_API_KEY is the
// way to give a key on such a desktop). No state besides what it is given; any thread.

#include "app/host/agent_services.h"
#include "app/host/user_defaults.h"
#include "platform/secret_store.h"

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace agent_host {

class AgentCredentials final : public host::AgentCredentials {
public:
    static constexpr std::string_view service = "com.corvanta.halcyrine.helper";
    static constexpr std::string_view account = "anthropic-api-key";
    static constexpr std::string_view environmentVariable = "ANTHROPIC_API_KEY";
    // The fixed beginning of every Anthropic API key; keys from the environment or the legacy
    // default count only with it (compared exactly, nothing trimmed).
    static constexpr std::string_view keyPrefix = "sk-ant-";

    // Reads one environment variable; none when it is unset.
    using Environment = std::function<std::optional<std::string>(const std::string& name)>;

    // `secrets`: the Secret Service itself (never a file fallback). `activeProviderId`: the
    // provider store's active id. `environment`: defaults to the process environment.
    AgentCredentials(std::shared_ptr<platform::SecretStore> secrets,
                     std::shared_ptr<host::UserDefaults> defaults,
                     std::function<std::string()> activeProviderId, Environment environment = {});

    // ANTHROPIC_API_KEY when it carries the key prefix, else the stored key; none when neither.
    std::optional<std::string> loadAPIKey() const override;
    // The key to pass to a run: for "claude" and "anthropic" the loaded key (none: the run must
    // not start); for any other provider the loaded key or the empty text.
    std::optional<std::string> resolvedKeyForActiveProvider() const override;
    // Moves a legacy key from the user defaults into the Secret Service when the Secret Service
    // holds none; a key that cannot be moved stays where it is. Logs what happened; never throws.
    void migrateLegacyKeyIfNeeded() override;

    // The stored key: its bytes when they are UTF-8 (the empty text included); none when there is
    // no item, the bytes are not UTF-8 or the Secret Service cannot be read.
    std::optional<std::string> storedKey() const;
    // Replaces every stored item with one holding `key`; false (logged) when that failed.
    bool storeKey(const std::string& key);

private:
    struct StoredKey {
        std::optional<std::string> key;      // UTF-8 text only
        std::optional<std::string> problem;  // why the Secret Service could not be read
    };
    StoredKey readStoredKey() const;
    static bool hasPrefix(std::string_view key) { return key.substr(0, keyPrefix.size()) == keyPrefix; }

    std::shared_ptr<platform::SecretStore> secrets_;
    std::shared_ptr<host::UserDefaults> defaults_;
    std::function<std::string()> activeProviderId_;
    Environment environment_;
};

}  // namespace agent_host
