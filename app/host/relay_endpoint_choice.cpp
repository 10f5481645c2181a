/*
 * Settles the relay endpoint through a chain of early returns, where a candidate must pass the
 * same URL check before it is returned. The stored setting is cleaned first, so a saved copy of a
 * built-in URL cannot skip the probe. The endpoint parser rejects bad input by throwing, which the
 * helpers turn into false or an empty string. Only the built-in default is probed; a launch
 * argument or stored URL is used even when its host is down.
 */
#include "app/host/relay_endpoint_choice.h"

#include "kit/relay_transport.h"
#include "platform/log.h"

#include <algorithm>
#include <cctype>
#include <exception>

namespace host {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("relay");
    return logger;
}

std::string trimmed(std::string_view text) {
    // The cast matters: std::isspace is undefined for negative values, which a plain char holding
    // a non-ASCII byte can have.
    const auto space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (!text.empty() && space(text.front())) text.remove_prefix(1);
    while (!text.empty() && space(text.back())) text.remove_suffix(1);
    return std::string(text);
}

std::string lowered(std::string_view text) {
    std::string result(text);
    for (char& c : result) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return result;
}

}  // namespace

bool isUsableRelayURL(std::string_view text) {
    if (std::any_of(text.begin(), text.end(), [](char c) {
            const auto byte = static_cast<unsigned char>(c);
            return byte <= 0x20 || byte == 0x7f;
        })) {
        return false;
    }
    const auto separator = text.find("://");
    if (separator == std::string_view::npos) return false;
    const auto scheme = lowered(text.substr(0, separator));
    if (scheme != "ws" && scheme != "wss") return false;
    try {
        // Parsed only to see whether it throws; the result is dropped.
        kit::RelayEndpoint::parse(std::string(text));
        return true;
    } catch (const std::exception&) {
        return false;
    }
}

std::string probeURLFor(std::string_view relayURL) {
    if (relayURL.find("://") == std::string_view::npos) return {};
    try {
        const auto endpoint = kit::RelayEndpoint::parse(std::string(relayURL));
        const bool ipv6 = endpoint.host.find(':') != std::string::npos;
        return "https://" + (ipv6 ? "[" + endpoint.host + "]" : endpoint.host) + "/";
    } catch (const std::exception&) {
        return {};
    }
}

bool relayAnswers(platform::ReachabilityProbe& probe, std::string_view relayURL) {
    const auto url = probeURLFor(relayURL);
    return !url.empty() && probe.answers(url);
}

void cleanStoredRelayURL(HostSettings& settings) {
    const auto stored = settings.relayURL();
    if (!stored) return;
    const auto value = trimmed(*stored);
    const auto builtIn = settings.relayEndpoints();
    // The match is exact and case-sensitive, so a built-in URL typed in other capitals stays
    // stored as the user's own.
    if (!value.empty() && value != builtIn.defaultURL && value != builtIn.legacyURL &&
        value != builtIn.fallbackURL) {
        return;
    }
    try {
        settings.setRelayURL(std::nullopt);
    } catch (const std::exception& error) {
        log().error(std::string("could not remove the stored relay endpoint: ") + error.what());
    }
}

std::optional<std::string> chooseRelayURL(const std::vector<std::string>& arguments,
                                          HostSettings& settings, platform::ReachabilityProbe& probe) {
    cleanStoredRelayURL(settings);

    const auto flag = std::find(arguments.begin(), arguments.end(), "--relay");
    // The end test must precede the dereference, as --relay may be the last argument. A missing or
    // unusable value falls through to the setting.
    if (flag != arguments.end() && flag + 1 != arguments.end() && isUsableRelayURL(*(flag + 1))) {
        return *(flag + 1);
    }
    // The stored text is used trimmed: surrounding spaces are a typing slip, not part of the URL.
    if (const auto stored = settings.relayURL()) {
        const auto value = trimmed(*stored);
        if (isUsableRelayURL(value)) return value;
    }
    const auto builtIn = settings.relayEndpoints();
    // The check runs first, so an unusable default costs no blocking probe.
    if (isUsableRelayURL(builtIn.defaultURL) && relayAnswers(probe, builtIn.defaultURL)) return builtIn.defaultURL;
    if (isUsableRelayURL(builtIn.fallbackURL)) return builtIn.fallbackURL;
    // An empty fallback gives no endpoint without logging an error; only a non-empty, unusable one
    // is logged.
    if (!builtIn.fallbackURL.empty()) {
        log().error("the fallback relay endpoint \"" + builtIn.fallbackURL + "\" is not a relay URL; no relay this run");
    }
    return std::nullopt;
}

}  // namespace host
