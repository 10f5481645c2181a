#pragma once
// Whether a quiet task (no screenshot, no synthetic input) can run on a model provider, and the
// sentence the phone is shown when it cannot. Pure; any thread.

#include <string_view>

namespace kit {

struct QuietReach {
    QuietReach() = delete;

    // The provider that works only from screenshots.
    static constexpr std::string_view claudeSubscription = "claude-code";
    static constexpr std::string_view taskRefusal =
        "Quiet tasks can\u2019t run on the Claude subscription: Claude Code works from a screenshot, and "
        "Quiet "
        "takes none. Choose Screen, or another model in the app\u2019s Model settings.";

    // False only for the provider id "claude-code", compared exactly.
    static constexpr bool isSupported(std::string_view providerId) {
        return providerId != claudeSubscription;
    }
};

}  // namespace kit
