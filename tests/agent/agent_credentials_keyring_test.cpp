// The model API key against a real Secret Service: gnome-keyring, unlocked, on a private D-Bus
// session with its keyrings in a temporary home (tests/support/scenario_child.h).

#include "app/agent/agent_credentials.h"

#include "platform/linux/libsecret_store.h"
#include "tests/support/process.h"
#include "tests/support/scenario_child.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr const char* scenarioVariable = "VELMORA_CREDENTIALS_KEYRING_SCENARIO";
const std::string kService = "com.corvanta.halcyrine.helper";
const std::string kAccount = "anthropic-api-key";

// Items holding the two attributes, whatever schema wrote them.
int itemCount() {
    GHashTable* attributes = g_hash_table_new(g_str_hash, g_str_equal);
    g_hash_table_insert(attributes, const_cast<char*>("service"), const_cast<char*>(kService.c_str()));
    g_hash_table_insert(attributes, const_cast<char*>("account"), const_cast<char*>(kAccount.c_str()));
    GError* error = nullptr;
    GList* items =
        secret_service_search_sync(nullptr, nullptr, attributes, SECRET_SEARCH_ALL, nullptr, &error);
    g_hash_table_unref(attributes);
    if (error) {
        std::fprintf(stderr, "search failed: %s\n", error->message);
        g_error_free(error);
        return -1;
    }
    const int count = static_cast<int>(g_list_length(items));
    g_list_free_full(items, g_object_unref);
    return count;
}

// An item that an earlier version (or another tool) stored under another schema name.
bool storeForeignItem(const char* secret) {
    static const SecretSchema foreign = [] {
        SecretSchema schema{};
        schema.name = "org.example.Earlier";
        schema.flags = SECRET_SCHEMA_NONE;
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return schema;
    }();
    GError* error = nullptr;
    secret_password_store_sync(&foreign, SECRET_COLLECTION_DEFAULT, "earlier", secret, nullptr, &error,
                               "service", kService.c_str(), "account", kAccount.c_str(), nullptr);
    if (error) {
        std::fprintf(stderr, "store failed: %s\n", error->message);
        g_error_free(error);
        return false;
    }
    return true;
}

// Inside the keyring session: the legacy key moves in; a later store replaces every item, so
// exactly one is left, holding the new key.
int replaceScenario() {
    const auto home = std::filesystem::path(std::getenv("HOME"));
    auto defaults = std::make_shared<host::UserDefaults>(home / "settings.json");
    defaults->set(host::defaults::legacyAnthropicKey, "sk-ant-legacy");
    agent_host::AgentCredentials credentials(
        std::make_shared<platform::LibsecretStore>(), defaults, [] { return std::string("claude"); },
        [](const std::string&) { return std::nullopt; });
    SCENARIO_CHECK(!credentials.loadAPIKey());
    credentials.migrateLegacyKeyIfNeeded();
    SCENARIO_CHECK(credentials.loadAPIKey() == std::optional<std::string>("sk-ant-legacy"));
    SCENARIO_CHECK(!defaults->get(host::defaults::legacyAnthropicKey));
    SCENARIO_CHECK(itemCount() == 1);

    SCENARIO_CHECK(storeForeignItem("sk-ant-foreign"));
    SCENARIO_CHECK(itemCount() == 2);
    SCENARIO_CHECK(credentials.storeKey("sk-ant-new"));
    SCENARIO_CHECK(itemCount() == 1);
    SCENARIO_CHECK(credentials.resolvedKeyForActiveProvider() == std::optional<std::string>("sk-ant-new"));
    return 0;
}

// A session bus without a Secret Service: no key, and the legacy key stays where it is.
int noSecretServiceScenario() {
    const auto home = std::filesystem::path(std::getenv("HOME"));
    auto defaults = std::make_shared<host::UserDefaults>(home / "settings.json");
    defaults->set(host::defaults::legacyAnthropicKey, "sk-ant-legacy");
    agent_host::AgentCredentials credentials(
        std::make_shared<platform::LibsecretStore>(), defaults, [] { return std::string("claude"); },
        [](const std::string&) { return std::nullopt; });
    credentials.migrateLegacyKeyIfNeeded();
    SCENARIO_CHECK(!credentials.loadAPIKey());
    SCENARIO_CHECK(defaults->get(host::defaults::legacyAnthropicKey) ==
                   std::optional<std::string>("sk-ant-legacy"));
    SCENARIO_CHECK(!std::filesystem::exists(home / "data"));  // no file fallback for this key
    return 0;
}

const int childRun =
    test_support::runScenarioIfAsked(scenarioVariable, {
                                                           {"replace", replaceScenario},
                                                           {"no-secret-service", noSecretServiceScenario},
                                                       });

test_support::ProcessResult runScenario(const std::string& scenario, test_support::SessionBus bus) {
    test_support::TempDir home;
    auto env = test_support::privateHomeEnvironment(home.path());
    env[scenarioVariable] = scenario;
    return test_support::runInSessionBus({test_support::selfExecutable()}, env, home.path(), bus);
}

class CredentialsKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
            ASSERT_TRUE(test_support::haveProgram(program))
                << program << " is missing (scripts/deps.sh installs it)";
        }
    }
};

TEST_F(CredentialsKeyringTest, MigratedKeyIsReplacedSoThatExactlyOneItemIsLeft) {
    const auto result = runScenario("replace", test_support::SessionBus::withKeyring);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST_F(CredentialsKeyringTest, WithoutASecretServiceThereIsNoKeyAndTheLegacyKeyStays) {
    const auto result = runScenario("no-secret-service", test_support::SessionBus::withoutSecretService);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

}  // namespace
