#pragma once
// The owner's choice of the agent's model back end, kept in "provider.json" in the agent data
// folder (which the agent runtime reads at the start of every run), and the list of provider
// options the phone shows, each saying whether it can be used on this computer right now. No
// state besides what it is given; any thread.

#include "app/host/agent_services.h"
#include "platform/http_client.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace agent_host {

class ProviderStore final : public host::ProviderStore {
public:
    // One entry of the option list.
    struct Option {
        std::string id;
        std::string name;
        std::string detail;
        bool available = false;
        bool needsKey = false;
    };

    struct Services {
        // Whether an Anthropic API key is at hand (AgentCredentials::loadAPIKey).
        std::function<bool()> hasAnthropicKey;
        // Asks the local model server; a client that never uses a proxy.
        std::shared_ptr<platform::HttpClient> http;
        // The process's PATH, searched for `claude`; none when it is unset.
        std::function<std::optional<std::string>()> processPath;
    };

    // Where the local model server answers, and how long its answer is waited for.
    static constexpr const char* localServerURL = "http://127.0.0.1:11434/v1/models";
    static constexpr std::chrono::milliseconds localServerRequestTimeout{400};
    static constexpr std::chrono::milliseconds localServerWait{600};

    // The HTTP client options for the local server probe: the request time-out, no proxy.
    static platform::HttpClientOptions localServerClientOptions();

    ProviderStore(std::filesystem::path dataFolder, Services services);

    // "provider" of `folder`/"provider.json" when it is a string (the empty one included); "claude"
    // when the file is missing, unreadable, not an object or has no such string.
    static std::string activeIdIn(const std::filesystem::path& folder);

    std::string activeId() override;
    // Writes "provider" and, when `model` is not empty, "model"; other keys of the file (a
    // hand-written "key") are kept, and so is its mode, never more open than 0600. Failures are
    // logged.
    void setActive(const std::string& id, const std::string& model) override;
    // The four options, built anew: claude-code, claude, grok, ollama.
    std::vector<Option> options();
    std::string availableJSON() override;
    // Whether the local model server answers its model list with status 200 within the wait.
    bool localServerRunning();

    std::filesystem::path configFile() const { return folder_ / "provider.json"; }

private:
    std::filesystem::path folder_;
    Services services_;
};

}  // namespace agent_host
