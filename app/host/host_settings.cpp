/*
 * Reads and writes the relay endpoints and the Command key choice through one shared UserDefaults
 * object, holding no copy of any value here. Each getter looks its key up again when called, so it
 * returns what the defaults hold at that moment.
 */
#include "app/host/host_settings.h"

#include "kit/halcyrine.h"
#include "platform/log.h"

namespace host {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("settings");
    return logger;
}

}  // namespace

std::filesystem::path HostSettings::defaultFile() {
    return UserDefaults::defaultFile();
}

HostSettings::HostSettings(std::filesystem::path file)
    : defaults_(std::make_shared<UserDefaults>(std::move(file))) {}

HostSettings::HostSettings(std::shared_ptr<UserDefaults> defaults) : defaults_(std::move(defaults)) {}

std::optional<std::string> HostSettings::relayURL() const {
    return defaults_->string("relayURL");
}

void HostSettings::setRelayURL(const std::optional<std::string>& url) {
    if (url) {
        defaults_->setString("relayURL", *url);
    } else {
        defaults_->remove("relayURL");
    }
}

RelayEndpoints HostSettings::relayEndpoints() const {
    // Only a missing key brings in the built-in endpoint. A stored empty string counts as present
    // and is returned as it is, which is how a user turns one relay off.
    const auto value = [this](const char* key, std::string_view builtIn) {
        auto stored = defaults_->string(key);
        return stored ? *stored : std::string(builtIn);
    };
    return RelayEndpoints{value("defaultRelayURL", kit::Halcyrine::defaultRelayURL),
                          value("legacyRelayURL", kit::Halcyrine::legacyRelayURL),
                          value("fallbackRelayURL", kit::Halcyrine::fallbackRelayURL)};
}

CommandKey HostSettings::commandKey() const {
    const auto stored = defaults_->string("commandKey");
    if (!stored || *stored == "control") return CommandKey::control;
    if (*stored == "super") return CommandKey::super;
    // Nothing remembers that this was said, so each call logs it again while the bad value stays
    // stored.
    log().error("the setting commandKey is \"" + *stored +
                "\"; it can be \"control\" or \"super\", so control is used");
    return CommandKey::control;
}

}  // namespace host
