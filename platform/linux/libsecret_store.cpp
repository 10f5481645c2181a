#include "platform/linux/libsecret_store.h"

#include "platform/linux/session_bus.h"

#include "platform/fallback_secret_store.h"
#include "platform/paths.h"

#include <libsecret/secret.h>

#include <cstdlib>
#include <string>

#include <sys/stat.h>

namespace platform {
namespace {

const SecretSchema* schema() {
    // Items are found by their two attributes alone, whoever wrote them.
    static const SecretSchema value = [] {
        SecretSchema schema{};
        schema.name = "com.corvanta.halcyrine.Secret";
        schema.flags = SECRET_SCHEMA_DONT_MATCH_NAME;
        schema.attributes[0] = {"service", SECRET_SCHEMA_ATTRIBUTE_STRING};
        schema.attributes[1] = {"account", SECRET_SCHEMA_ATTRIBUTE_STRING};
        return schema;
    }();
    return &value;
}

// Errors that say nobody answers: no session bus, or no Secret Service on it.
bool meansUnreachable(const GError* error) {
    if (error->domain == G_DBUS_ERROR) {
        switch (error->code) {
            case G_DBUS_ERROR_SERVICE_UNKNOWN:
            case G_DBUS_ERROR_NAME_HAS_NO_OWNER:
            case G_DBUS_ERROR_NO_SERVER:
            case G_DBUS_ERROR_SPAWN_EXEC_FAILED:
            case G_DBUS_ERROR_SPAWN_FORK_FAILED:
            case G_DBUS_ERROR_SPAWN_CHILD_EXITED:
            case G_DBUS_ERROR_SPAWN_CHILD_SIGNALED:
            case G_DBUS_ERROR_SPAWN_FAILED:
            case G_DBUS_ERROR_SPAWN_SERVICE_NOT_FOUND:
            case G_DBUS_ERROR_SPAWN_SERVICE_INVALID:
            case G_DBUS_ERROR_SPAWN_FILE_INVALID:
                return true;
            default:
                return false;
        }
    }
    // Connecting to the session bus itself failed (no address, nothing listening).
    return error->domain == G_IO_ERROR || error->domain == G_SPAWN_ERROR;
}

// A session bus the environment names, or the per-user bus of the login session. Without either,
// GLib would start a private bus of its own through the X display; a keyring activated there has
// no login keyring and asks for one in a prompt nobody may see, and the call waits for it forever.
// Such a bus is no Secret Service the owner uses, so it counts as none.
bool sessionBusKnown() { return sessionBusAddress().has_value(); }

[[noreturn]] void fail(GError* error, const char* what) {
    const int code = error->code;
    const std::string text = std::string(what) + ": " + error->message;
    const bool unreachable = meansUnreachable(error);
    g_error_free(error);
    if (unreachable) throw SecretStoreUnavailable(code, text);
    throw SecretStoreError(code, text);
}

void requireSessionBus(const char* what) {
    if (!sessionBusKnown())
        throw SecretStoreUnavailable(0, std::string(what) + ": no session bus is running");
}

}  // namespace

std::optional<SecretBytes> LibsecretStore::lookup(const std::string& service, const std::string& account) {
    requireSessionBus("The Secret Service could not be read");
    GError* error = nullptr;
    SecretValue* value = secret_password_lookup_binary_sync(
        schema(), nullptr, &error, "service", service.c_str(), "account", account.c_str(), nullptr);
    if (error) fail(error, "The Secret Service could not be read");
    if (!value) return std::nullopt;
    gsize length = 0;
    const gchar* bytes = secret_value_get(value, &length);
    SecretBytes secret(std::span(reinterpret_cast<const std::uint8_t*>(bytes), length));
    secret_value_unref(value);
    return secret;
}

std::optional<SecretBytes> LibsecretStore::read(const std::string& service, const std::string& account) {
    std::lock_guard guard(lock_);
    return lookup(service, account);
}

SecretStore::AddOutcome LibsecretStore::add(const std::string& service, const std::string& account,
                                            std::span<const std::uint8_t> secret) {
    std::lock_guard guard(lock_);
    // The Secret Service replaces an item with the same attributes; looking first keeps an
    // existing secret as it is.
    if (lookup(service, account)) return AddOutcome::alreadyExists;
    store(service, account, secret);
    return AddOutcome::added;
}

void LibsecretStore::replace(const std::string& service, const std::string& account,
                             std::span<const std::uint8_t> secret) {
    std::lock_guard guard(lock_);
    requireSessionBus("The Secret Service could not replace the secret");
    GError* error = nullptr;
    // Clears every matching item, also those another schema wrote with the same two attributes.
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "account",
                               account.c_str(), nullptr);
    if (error) fail(error, "The Secret Service could not remove the old secret");
    store(service, account, secret);
}

void LibsecretStore::store(const std::string& service, const std::string& account,
                           std::span<const std::uint8_t> secret) {
    SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                          static_cast<gssize>(secret.size()), "application/octet-stream");
    GError* error = nullptr;
    const std::string label = service + " (" + account + ")";
    secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr,
                                      &error, "service", service.c_str(), "account", account.c_str(),
                                      nullptr);
    secret_value_unref(value);
    if (error) fail(error, "The Secret Service could not store the secret");
}

std::shared_ptr<SecretStore> makeSystemSecretStore() {
    return std::make_shared<FallbackSecretStore>(std::make_shared<LibsecretStore>(),
                                                 dataFolder() / "secrets");
}

}  // namespace platform
