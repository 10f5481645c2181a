#pragma once
// Which relay endpoint this run uses: the "--relay" launch argument, else the stored "relayURL"
// setting, else the built-in default when its host answers a probe, else the fallback. Chosen
// once per run. Blocking (the probe waits up to its time-out): run it off the main thread.

#include "app/host/host_settings.h"
#include "platform/reachability_probe.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace host {

// Whether `text` is a relay endpoint this computer can connect to: a "ws" or "wss" URL with a
// host (and a valid port, if any) and no white space or control characters.
bool isUsableRelayURL(std::string_view text);

// The web address the probe asks about a relay endpoint: "https://", its host, "/" (the
// endpoint's scheme, port and path are dropped); empty when the endpoint has no host.
std::string probeURLFor(std::string_view relayURL);

// Whether the relay endpoint's host answers over HTTPS.
bool relayAnswers(platform::ReachabilityProbe& probe, std::string_view relayURL);

// The stored "relayURL" cleaned: a value that is blank after trimming, or that equals one of the
// built-in endpoints, is removed from the settings (a failure to write is logged).
void cleanStoredRelayURL(HostSettings& settings);

// The endpoint for this run. `arguments` are the launch arguments (without the program name).
// None only when neither the launch argument nor the setting gives one and the built-in
// endpoints are empty.
std::optional<std::string> chooseRelayURL(const std::vector<std::string>& arguments,
                                          HostSettings& settings, platform::ReachabilityProbe& probe);

}  // namespace host
