#include "app/agent/agent_credentials.h"

#include "platform/fake/fake_log_sink.h"
#include "platform/fake/fake_secret_store.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

const std::string kService = "com.corvanta.halcyrine.helper";
const std::string kAccount = "anthropic-api-key";
const std::string kLegacyName = "com.corvanta.halcyrine.anthropicKey";

std::vector<std::uint8_t> bytes(const std::string& text) {
    return {text.begin(), text.end()};
}

struct Fixture {
    test_support::TempDir dir;
    std::shared_ptr<platform::FakeSecretStore> secrets = std::make_shared<platform::FakeSecretStore>();
    std::shared_ptr<host::UserDefaults> defaults =
        std::make_shared<host::UserDefaults>(dir / "settings.json");
    std::string provider = "claude";
    std::map<std::string, std::string> environment;
    std::shared_ptr<platform::FakeLogSink> sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped{sink};
    agent_host::AgentCredentials credentials{secrets, defaults, [this] { return provider; },
                                             [this](const std::string& name) -> std::optional<std::string> {
                                                 const auto found = environment.find(name);
                                                 if (found == environment.end()) return std::nullopt;
                                                 return found->second;
                                             }};

    std::vector<std::string> lines() const { return sink->messages("credentials"); }
};

TEST(AgentCredentials, KeyComesFromThePrefixedEnvironmentVariableElseTheSecretStore) {
    const struct {
        const char* name;
        std::optional<std::string> environment;
        std::optional<std::string> stored;  // bytes of the item
        std::optional<std::string> expected;
    } cases[] = {
        {"prefixed environment wins over the stored key", "sk-ant-env", "sk-ant-stored", "sk-ant-env"},
        {"environment without the prefix is ignored", "sk-other", "sk-ant-stored", "sk-ant-stored"},
        {"prefix is case-sensitive", "SK-ANT-env", std::nullopt, std::nullopt},
        {"prefix is not found after blanks", " sk-ant-env", std::nullopt, std::nullopt},
        {"stored key is not tested for the prefix", std::nullopt, "anything", "anything"},
        {"empty item reads as the empty text", std::nullopt, "", ""},
        {"item that is not UTF-8 reads as none", std::nullopt, std::string("sk-ant-\xff\xfe"), std::nullopt},
        {"neither source", std::nullopt, std::nullopt, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        if (c.environment) f.environment["ANTHROPIC_API_KEY"] = *c.environment;
        if (c.stored) f.secrets->put(kService, kAccount, bytes(*c.stored));
        EXPECT_EQ(f.credentials.loadAPIKey(), c.expected);
    }
}

TEST(AgentCredentials, ResolvedKeyDependsOnWhetherTheProviderNeedsTheAnthropicKey) {
    const struct {
        std::string provider;
        bool stored;
        std::optional<std::string> expected;
    } cases[] = {
        {"claude", false, std::nullopt}, {"anthropic", false, std::nullopt}, {"ollama", false, ""},
        {"Claude", false, ""},  // ids are exact
        {"claude-code", false, ""},      {"claude", true, "sk-ant-1"},       {"ollama", true, "sk-ant-1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider);
        Fixture f;
        f.provider = c.provider;
        if (c.stored) f.secrets->put(kService, kAccount, bytes("sk-ant-1"));
        EXPECT_EQ(f.credentials.resolvedKeyForActiveProvider(), c.expected);
    }
    // A Secret Service that cannot be reached gives no key, and logs nothing.
    Fixture f;
    f.secrets->setUnreachable(true);
    EXPECT_EQ(f.credentials.resolvedKeyForActiveProvider(), std::nullopt);
    EXPECT_TRUE(f.lines().empty());
}

TEST(AgentCredentials, MigrationMovesOnlyAPrefixedLegacyKeyIntoAnEmptySecretStore) {
    enum class Store { empty, holdsKey, holdsEmpty, holdsNonUtf8, refusesAdds, unreachable };
    const struct {
        const char* name;
        Store store;
        std::optional<std::string> legacy;
        bool moved;  // the Secret Service holds the legacy key afterwards
        bool legacyKept;
        std::vector<std::string> lines;
    } cases[] = {
        {"moved",
         Store::empty,
         "sk-ant-legacy",
         true,
         false,
         {"moved the API key from UserDefaults into the Keychain"}},
        {"no legacy key", Store::empty, std::nullopt, false, false, {}},
        {"legacy key without the prefix", Store::empty, "sk-legacy", false, true, {}},
        {"a stored key wins", Store::holdsKey, "sk-ant-legacy", false, true, {}},
        {"even an empty stored key wins", Store::holdsEmpty, "sk-ant-legacy", false, true, {}},
        {"an item that is not UTF-8 is replaced",
         Store::holdsNonUtf8,
         "sk-ant-legacy",
         true,
         false,
         {"moved the API key from UserDefaults into the Keychain"}},
        {"a refused add keeps the legacy key",
         Store::refusesAdds,
         "sk-ant-legacy",
         false,
         true,
         {"could not store the API key: 13"}},
        {"no Secret Service keeps the legacy key and says why",
         Store::unreachable,
         "sk-ant-legacy",
         false,
         true,
         {"the API key stays in the settings file: no keyring on this fake bus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Fixture f;
        f.defaults->set(host::defaults::persona, "kept");
        if (c.legacy) f.defaults->set(host::defaults::legacyAnthropicKey, *c.legacy);
        switch (c.store) {
            case Store::empty:
                break;
            case Store::holdsKey:
                f.secrets->put(kService, kAccount, bytes("sk-ant-current"));
                break;
            case Store::holdsEmpty:
                f.secrets->put(kService, kAccount, {});
                break;
            case Store::holdsNonUtf8:
                f.secrets->put(kService, kAccount, {0xff, 0x00});
                break;
            case Store::refusesAdds:
                f.secrets->failAdds(13);
                break;
            case Store::unreachable:
                f.secrets->setUnreachable(true);
                break;
        }
        const auto before = f.secrets->item(kService, kAccount);
        f.credentials.migrateLegacyKeyIfNeeded();

        const auto after = f.secrets->item(kService, kAccount);
        if (c.moved) {
            EXPECT_EQ(after, bytes(*c.legacy));
        } else {
            EXPECT_EQ(after, before);
        }
        EXPECT_EQ(f.defaults->get(host::defaults::legacyAnthropicKey).has_value(), c.legacyKept);
        EXPECT_EQ(f.defaults->get(host::defaults::persona), "kept");
        EXPECT_EQ(f.lines(), c.lines);
        for (const auto& entry : f.sink->entries()) {
            EXPECT_EQ(entry.message.find("legacy"), std::string::npos) << "a log line holds the key";
            EXPECT_EQ(entry.message.find("sk-ant"), std::string::npos) << "a log line holds the key";
        }
    }
}

}  // namespace
