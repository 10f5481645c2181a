// The model API key against a real Secret Service: gnome-keyring, unlocked, on a private D-Bus
// session with its keyrings in a temporary home. The test runs this same program again inside
// dbus-run-session; the child runs one scenario and reports through its exit code.

#include "app/agent/agent_credentials.h"

#include "platform/linux/libsecret_store.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>
#include <libsecret/secret.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include <sys/stat.h>

namespace {

constexpr const char* scenarioVariable = "VELMORA_CREDENTIALS_KEYRING_SCENARIO";
const std::string kService = "com.corvanta.halcyrine.helper";
const std::string kAccount = "anthropic-api-key";

#define CHILD_CHECK(condition)                                                          \
    do {                                                                                \
        if (!(condition)) {                                                             \
            std::fprintf(stderr, "check failed: %s (line %d)\n", #condition, __LINE__); \
            return 1;                                                                   \
        }                                                                               \
    } while (0)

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
    CHILD_CHECK(!credentials.loadAPIKey());
    credentials.migrateLegacyKeyIfNeeded();
    CHILD_CHECK(credentials.loadAPIKey() == std::optional<std::string>("sk-ant-legacy"));
    CHILD_CHECK(!defaults->get(host::defaults::legacyAnthropicKey));
    CHILD_CHECK(itemCount() == 1);

    CHILD_CHECK(storeForeignItem("sk-ant-foreign"));
    CHILD_CHECK(itemCount() == 2);
    CHILD_CHECK(credentials.storeKey("sk-ant-new"));
    CHILD_CHECK(itemCount() == 1);
    CHILD_CHECK(credentials.resolvedKeyForActiveProvider() == std::optional<std::string>("sk-ant-new"));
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
    CHILD_CHECK(!credentials.loadAPIKey());
    CHILD_CHECK(defaults->get(host::defaults::legacyAnthropicKey) ==
                std::optional<std::string>("sk-ant-legacy"));
    CHILD_CHECK(!std::filesystem::exists(home / "data"));  // no file fallback for this key
    return 0;
}

const int childRun = [] {
    const char* scenario = std::getenv(scenarioVariable);
    if (!scenario) return 0;
    const std::string name = scenario;
    int code = 2;
    try {
        if (name == "replace") code = replaceScenario();
        if (name == "no-secret-service") code = noSecretServiceScenario();
    } catch (const std::exception& error) {
        std::fprintf(stderr, "scenario %s failed: %s\n", name.c_str(), error.what());
        code = 1;
    }
    std::fflush(nullptr);
    std::_Exit(code);
}();

std::string self() {
    return std::filesystem::read_symlink("/proc/self/exe").string();
}

test_support::ProcessResult runScenario(const std::string& scenario, bool withKeyring) {
    test_support::TempDir home;
    ::chmod(home.path().c_str(), 0700);
    const std::map<std::string, std::string> env = {
        {scenarioVariable, scenario},
        {"HOME", home.path().string()},
        {"XDG_DATA_HOME", (home / "data").string()},
        {"XDG_CONFIG_HOME", (home / "config").string()},
        {"XDG_CACHE_HOME", (home / "cache").string()},
        {"XDG_RUNTIME_DIR", home.path().string()},
        {"DISPLAY", ""},
    };
    if (withKeyring) {
        return test_support::runProcess({"dbus-run-session", "--", "sh", "-c",
                                         "echo -n velmora | gnome-keyring-daemon --unlock "
                                         "--components=secrets >/dev/null && exec \"$0\"",
                                         self()},
                                        env, std::chrono::seconds(120));
    }
    // A session bus that activates no services at all.
    test_support::writeFile(home / "session.conf",
                            "<busconfig><type>session</type><listen>unix:dir=" + home.path().string() +
                                "</listen><auth>EXTERNAL</auth><policy context=\"default\">"
                                "<allow send_destination=\"*\" eavesdrop=\"true\"/>"
                                "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>");
    return test_support::runProcess(
        {"dbus-run-session", "--config-file=" + (home / "session.conf").string(), "--", self()}, env,
        std::chrono::seconds(120));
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
    const auto result = runScenario("replace", true);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST_F(CredentialsKeyringTest, WithoutASecretServiceThereIsNoKeyAndTheLegacyKeyStays) {
    const auto result = runScenario("no-secret-service", false);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

}  // namespace
