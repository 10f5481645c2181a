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
    // Why the choice in the file cannot be used, or none.
    using ChoiceProblem = std::function<std::optional<std::string>()>;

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
        // Why the choice in the file cannot be used, as the agent runtime reads it for a run
        // (AgentRuntime::providerProblem); none when it can, or when this is unset.
        ChoiceProblem choiceProblem;
    };

    // Where the local model server answers, and how long its answer is waited for.
    static constexpr const char* localServerURL = "http://127.0.0.1:11434/v1/models";
    static constexpr std::chrono::milliseconds localServerRequestTimeout{400};
    static constexpr std::chrono::milliseconds localServerWait{600};

    // The HTTP client options for the local server probe: the request time-out, no proxy.
    static platform::HttpClientOptions localServerClientOptions();

    ProviderStore(std::filesystem::path dataFolder, Services services);

    // "provider" of `folder`/"provider.json" when it is a string (the empty one included); "claude"
    // when the file is missing, or is an object without such a string. The array form that runs
    // read too ([provider, model, key], each a string or null, trailing ones left off) names
    // its first element the same way. "" (no choice) when the file is there but cannot be read
    // or is neither: the choice is lost, and the built-in default must not stand in for it. Also "" when `choiceProblem` gives a reason
    // (the runtime cannot use the file), so that nothing is decided for a choice that is lost.
    static std::string activeIdIn(const std::filesystem::path& folder, const ChoiceProblem& choiceProblem = {});

    // activeIdIn with this store's choiceProblem.
    std::string activeId() override;
    // Writes "provider" and, when `model` is not empty, "model"; the file's other members (a
    // hand-written "key") are kept, and so is its mode, never more open than 0600. Whatever is
    // there and cannot be used is first set aside as provider.json.unreadable-<time>: a file whose
    // bytes do not decode, and, renamed unread, anything that is not a regular file (a folder, a
    // FIFO), is larger than the settings cap or cannot be read. When this process lacks the
    // descriptors or memory to read it, nothing is renamed or written. None when written, else
    // why not; failures are logged.
    std::optional<std::string> setActive(const std::string& id, const std::string& model) override;
    // The four options, built anew: claude-code, claude, grok, ollama.
    std::vector<Option> options();
    // The options as the phone's list; while the runtime cannot use the file, led by an entry
    // that cannot be chosen (id "") whose detail says why, so that the phone shows it.
    std::string availableJSON() override;
    // Whether the local model server answers its model list with status 200 within the wait.
    bool localServerRunning();

    std::filesystem::path configFile() const { return folder_ / "provider.json"; }

private:
    std::optional<std::string> choiceProblem() const;

    std::filesystem::path folder_;
    Services services_;
};

}  // namespace agent_host
