#include "app/host/host_settings.h"

#include "kit/halcyrine.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/paths.h"

#include <cerrno>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

namespace host {

namespace {

using Json = nlohmann::ordered_json;

const platform::Logger& log() {
    static const platform::Logger logger("settings");
    return logger;
}

// Settings are flat; nesting deeper than this is refused, so that writing the file back (which
// recurses) can never exhaust the stack.
constexpr int kNestingLimit = 64;

struct TooDeep {};

// The file's value, or a discarded value when it is not JSON or is nested too deeply.
Json parseBounded(const std::string& text) {
    try {
        return Json::parse(
            text,
            [](int depth, Json::parse_event_t, Json&) {
                if (depth > kNestingLimit) throw TooDeep{};
                return true;
            },
            false);
    } catch (const TooDeep&) {
        return Json(Json::value_t::discarded);
    }
}

}  // namespace

std::filesystem::path HostSettings::defaultFile() { return platform::configFolder() / "settings.json"; }

HostSettings::HostSettings(std::filesystem::path file) : file_(std::move(file)), text_("{}") {
    std::string text;
    try {
        text = platform::readWholeFile(file_);
    } catch (const std::system_error& error) {
        if (error.code() == std::errc::no_such_file_or_directory) return;
        readable_ = false;
        log().error("could not read " + file_.string() + ": " + error.what());
        return;
    }
    const auto json = parseBounded(text);
    if (json.is_discarded() || !json.is_object()) {
        readable_ = false;
        log().error(
            file_.string() +
            " is not a JSON object (or is nested too deeply); using the built-in settings and leaving "
            "the file alone");
        return;
    }
    text_ = json.dump();
}

std::optional<std::string> HostSettings::stringValue(const char* key) const {
    const auto json = Json::parse(text_);
    const auto found = json.find(key);
    if (found == json.end() || !found->is_string()) return std::nullopt;
    return found->get<std::string>();
}

std::optional<std::string> HostSettings::relayURL() const { return stringValue("relayURL"); }

void HostSettings::setRelayURL(const std::optional<std::string>& url) {
    if (!readable_) {
        throw std::runtime_error("The settings file " + file_.string() +
                                 " could not be read, so it is not changed.");
    }
    auto json = Json::parse(text_);
    if (url) {
        json["relayURL"] = *url;
    } else {
        json.erase("relayURL");
    }
    const auto text = json.dump();
    platform::ensurePrivateFolder(file_.parent_path());
    platform::writeFileAtomically(file_, json.dump(2) + "\n", platform::kPrivateFileMode);
    text_ = text;
}

RelayEndpoints HostSettings::relayEndpoints() const {
    const auto value = [this](const char* key, std::string_view builtIn) {
        auto stored = stringValue(key);
        return stored ? *stored : std::string(builtIn);
    };
    return RelayEndpoints{value("defaultRelayURL", kit::Halcyrine::defaultRelayURL),
                          value("legacyRelayURL", kit::Halcyrine::legacyRelayURL),
                          value("fallbackRelayURL", kit::Halcyrine::fallbackRelayURL)};
}

CommandKey HostSettings::commandKey() const {
    const auto stored = stringValue("commandKey");
    if (!stored || *stored == "control") return CommandKey::control;
    if (*stored == "super") return CommandKey::super;
    log().error("the setting commandKey is \"" + *stored +
                "\"; it can be \"control\" or \"super\", so control is used");
    return CommandKey::control;
}

}  // namespace host
