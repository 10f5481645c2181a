// The device identity against a real Secret Service: gnome-keyring on a private D-Bus session,
// with its keyrings in a temporary home. The test runs this same program again inside
// dbus-run-session; the child runs one scenario and reports through its exit code.

#include "kit/device_identity.h"

#include "platform/fallback_secret_store.h"
#include "platform/linux/libsecret_store.h"
#include "tests/support/process.h"
#include "tests/support/scenario_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/virtual_display.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr const char* scenarioVariable = "VELMORA_KEYRING_SCENARIO";

// Inside the keyring session: the store adds, reads and never replaces an item.
int secretServiceScenario() {
    platform::LibsecretStore store;
    const std::vector<std::uint8_t> secret{0, 1, 2, 255, 0, 7};
    SCENARIO_CHECK(!store.read("velmora.test", "first"));
    SCENARIO_CHECK(store.add("velmora.test", "first", secret) == platform::SecretStore::AddOutcome::added);
    const auto stored = store.read("velmora.test", "first");
    SCENARIO_CHECK(stored &&
                   std::vector<std::uint8_t>(stored->bytes().begin(), stored->bytes().end()) == secret);
    SCENARIO_CHECK(store.add("velmora.test", "first", std::vector<std::uint8_t>{9}) ==
                   platform::SecretStore::AddOutcome::alreadyExists);
    const auto again = store.read("velmora.test", "first");
    SCENARIO_CHECK(again && again->size() == secret.size());
    SCENARIO_CHECK(!store.read("velmora.test", "second"));
    return 0;
}

// Inside the keyring session: threads racing for the first identity get one key, which a new
// store (the next start) reads again; nothing is written to the fallback folder.
int identityScenario() {
    const auto fallback = std::filesystem::path(std::getenv("HOME")) / "fallback";
    auto secrets = std::make_shared<platform::FallbackSecretStore>(
        std::make_shared<platform::LibsecretStore>(), fallback);
    kit::KeyringIdentityStore store(secrets, kit::deviceIdentityService, kit::deviceIdentityAccount);
    std::vector<kit::X25519Bytes> keys(6);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < keys.size(); ++i) {
        threads.emplace_back([&, i] { keys[i] = store.privateKey().raw(); });
    }
    for (auto& thread : threads) thread.join();
    for (const auto& key : keys) SCENARIO_CHECK(key == keys[0]);

    kit::KeyringIdentityStore nextStart(std::make_shared<platform::LibsecretStore>(),
                                        kit::deviceIdentityService, kit::deviceIdentityAccount);
    SCENARIO_CHECK(nextStart.loadOrCreateIdentity().publicKey() == store.privateKey().publicKey());
    SCENARIO_CHECK(
        !std::filesystem::exists(fallback / kit::deviceIdentityService / kit::deviceIdentityAccount));
    return 0;
}

// A session bus without any Secret Service: the identity goes to an owner-only file.
int noSecretServiceScenario() {
    platform::LibsecretStore keyring;
    try {
        keyring.read("velmora.test", "first");
        std::fprintf(stderr, "the read should have found no Secret Service\n");
        return 1;
    } catch (const platform::SecretStoreUnavailable&) {
    }
    const auto fallback = std::filesystem::path(std::getenv("HOME")) / "fallback";
    auto secrets = std::make_shared<platform::FallbackSecretStore>(
        std::make_shared<platform::LibsecretStore>(), fallback);
    kit::KeyringIdentityStore store(secrets, kit::deviceIdentityService, kit::deviceIdentityAccount);
    const auto identity = store.loadOrCreateIdentity();
    SCENARIO_CHECK(store.loadOrCreateIdentity() == identity);
    struct stat info {};
    SCENARIO_CHECK(
        ::stat((fallback / kit::deviceIdentityService / kit::deviceIdentityAccount).c_str(), &info) == 0);
    SCENARIO_CHECK((info.st_mode & 0777) == 0600);
    return 0;
}

// Runs before the test framework when this program was started as a scenario child.
const int childRun =
    test_support::runScenarioIfAsked(scenarioVariable, {
                                                           {"secret-service", secretServiceScenario},
                                                           {"identity", identityScenario},
                                                           {"no-secret-service", noSecretServiceScenario},
                                                       });

enum class Bus { withKeyring, withoutSecretService, none, onlyAnXDisplay };

test_support::ProcessResult runScenario(const std::string& scenario, Bus bus) {
    test_support::TempDir home;
    auto env = test_support::privateHomeEnvironment(home.path());
    env[scenarioVariable] = scenario;
    const auto self = test_support::selfExecutable();
    switch (bus) {
        case Bus::withKeyring:
            return test_support::runInSessionBus({self}, env, home.path(),
                                                 test_support::SessionBus::withKeyring);
        case Bus::withoutSecretService:
            return test_support::runInSessionBus({self}, env, home.path(),
                                                 test_support::SessionBus::withoutSecretService);
        case Bus::none:
            env["DBUS_SESSION_BUS_ADDRESS"] = "unix:path=" + (home / "no-bus").string();
            return test_support::runProcess({self}, env, std::chrono::seconds(120));
        case Bus::onlyAnXDisplay: {
            // No bus in the environment but an X display: GLib could start a bus through the
            // display, and a keyring there would wait for a prompt nobody answers.
            test_support::VirtualDisplay display(640, 480);
            env["DISPLAY"] = display.name();
            return test_support::runProcess({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", self}, env,
                                            std::chrono::seconds(120));
        }
    }
    return {};
}

class RealKeyringTest : public ::testing::Test {
protected:
    void SetUp() override {
        for (const char* program : {"dbus-run-session", "gnome-keyring-daemon"}) {
            ASSERT_TRUE(test_support::haveProgram(program))
                << program << " is missing (scripts/deps.sh installs it)";
        }
    }
};

TEST_F(RealKeyringTest, SecretServiceAddsReadsAndNeverReplacesAnItem) {
    const auto result = runScenario("secret-service", Bus::withKeyring);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST_F(RealKeyringTest, RacingFirstCallsGetOneIdentityThatTheNextStartReads) {
    const auto result = runScenario("identity", Bus::withKeyring);
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

TEST_F(RealKeyringTest, WithoutASecretServiceTheIdentityGoesToAnOwnerOnlyFile) {
    for (Bus bus : {Bus::withoutSecretService, Bus::none, Bus::onlyAnXDisplay}) {
        const auto result = runScenario("no-secret-service", bus);
        EXPECT_EQ(result.exitCode, 0) << result.output;
    }
}

}  // namespace
