#include "app/agent/provider_store.h"

#include "agent-core/src/cancel.h"
#include "app/agent/json_text.h"
#include "app/agent/shell_environment.h"
#include "kit/login_shell_path.h"
#include "platform/atomic_file.h"
#include "platform/log.h"
#include "platform/os_error.h"
#include "platform/regular_file.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <system_error>
#include <thread>

#include <sys/stat.h>
#include <nlohmann/json.hpp>

namespace agent_host {

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("provider");
    return logger;
}

// What reading the provider file found.
struct ProviderFile {
    int failure = 0;  // readRegularFile's answer: 0, ENOENT, another errno or kNotRegularFile
    std::optional<Json> object;  // when its bytes were read and hold a JSON object
};

// The members of ProviderConfig's array form, in order.
constexpr const char* kArrayMembers[] = {"provider", "model", "key"};

ProviderFile readProviderFile(const std::filesystem::path& file) {
    ProviderFile read;
    std::string text;
    read.failure = platform::readRegularFile(file, platform::Links::Follow, text, platform::kSettingsFileSizeLimit);
    if (read.failure != 0) return read;
    auto json = parseJson(text);
    if (json.is_object()) {
        read.object = std::move(json);
    } else if (json.is_array() && json.size() <= std::size(kArrayMembers) &&
               std::all_of(json.begin(), json.end(), [](const Json& e) { return e.is_string() || e.is_null(); })) {
        // The array form runs read: the same choice as the object naming its members.
        Json object = Json::object();
        for (std::size_t i = 0; i < json.size(); ++i)
            if (json[i].is_string()) object[kArrayMembers[i]] = json[i];
        read.object = std::move(object);
    }
    return read;
}

// A read that failed for want of the process's own resources, not because of the file.
bool lacksResources(int failure) {
    return failure == EMFILE || failure == ENFILE || failure == ENOMEM || failure == EINTR || failure == EAGAIN;
}

// What the probe thread hands back; shared so that a late answer lands somewhere harmless.
struct ProbeResult {
    std::mutex lock;
    std::condition_variable changed;
    bool done = false;
    bool running = false;
    agent_core::CancelToken abandon;  // fired when the wait gives up
};

}  // namespace

platform::HttpClientOptions ProviderStore::localServerClientOptions() {
    platform::HttpClientOptions options;
    options.connectTimeout = localServerRequestTimeout;
    options.totalTimeout = localServerRequestTimeout;
    options.maxBodyBytes = std::size_t{1} << 20;
    options.useProxy = false;
    return options;
}

ProviderStore::ProviderStore(std::filesystem::path dataFolder, Services services)
    : folder_(std::move(dataFolder)), services_(std::move(services)) {
    if (!services_.processPath) {
        services_.processPath = []() -> std::optional<std::string> {
            const char* path = std::getenv("PATH");
            if (!path) return std::nullopt;
            return std::string(path);
        };
    }
}

std::string ProviderStore::activeIdIn(const std::filesystem::path& folder, const ChoiceProblem& choiceProblem) {
    if (choiceProblem && choiceProblem()) return "";
    const ProviderFile read = readProviderFile(folder / "provider.json");
    if (read.failure == ENOENT) return "claude";
    if (!read.object) return "";
    const auto found = read.object->find("provider");
    if (found == read.object->end() || !found->is_string()) return "claude";
    return found->get<std::string>();
}

std::optional<std::string> ProviderStore::choiceProblem() const {
    return services_.choiceProblem ? services_.choiceProblem() : std::nullopt;
}

std::string ProviderStore::activeId() {
    return activeIdIn(folder_, services_.choiceProblem);
}

std::optional<std::string> ProviderStore::setActive(const std::string& id, const std::string& model) {
    const auto file = configFile();
    try {
        std::filesystem::create_directories(folder_);
        const platform::PathLock lock(file);
        Json object = Json::object();
        object["provider"] = id;
        if (!model.empty()) object["model"] = model;
        // What else the file holds (a "key" only the runtime reads) goes into the new one, and
        // the file stays as closed as it was: it may hold a key.
        mode_t mode = platform::kPrivateFileMode;
        const ProviderFile previous = readProviderFile(file);
        if (previous.failure != 0 && previous.failure != ENOENT) {
            const std::string why = platform::osErrorText(platform::regularFileError(previous.failure, ""));
            if (lacksResources(previous.failure)) {
                // The file may be fine: what it holds must not go aside for this process's want.
                log().error("could not save provider: " + file.string() + " could not be read (" + why +
                            "); it is left as it is");
                return "The model choice could not be saved: provider.json could not be read (" + why + ").";
            }
            // A folder, a FIFO, a file too large or unreadable: renamed, never opened again.
            const auto kept = platform::setAsideUnreadable(file);
            log().error(file.string() + " could not be read (" + why + "); it is kept as " +
                        kept.filename().string());
        }
        struct stat info {};
        if (previous.failure == 0 && ::stat(file.c_str(), &info) == 0) {
            mode = info.st_mode & platform::kPrivateFileMode;
            if (previous.object) {
                for (const auto& [key, value] : previous.object->items()) {
                    if (key == "provider" || key == "model") continue;
                    // A "key" the runtime could not read would leave the new file unusable too.
                    if (key == "key" && !value.is_string() && !value.is_null()) continue;
                    object[key] = value;
                }
            } else {
                // Whatever it holds stays for a person to look at.
                const auto kept = platform::setAsideUnreadable(file);
                log().error(file.string() + " could not be decoded; it is kept as " + kept.filename().string());
            }
        }
        const auto text = object.dump(2) + "\n";
        platform::writeFileAtomically(file, text, mode);
        log().info("provider set to " + id);
        return std::nullopt;
    } catch (const std::exception& error) {
        log().error(std::string("could not save provider: ") + error.what());
        return std::string("The model choice could not be saved: ") + error.what();
    }
}

bool ProviderStore::localServerRunning() {
    auto result = std::make_shared<ProbeResult>();
    // The exchange runs on a thread of its own so that the wait stays bounded whatever the client
    // does; a late answer only reaches the shared result.
    std::thread([result, http = services_.http] {
        platform::HttpRequest request;
        request.method = "GET";
        request.url = localServerURL;
        const auto reply = http->send(request, result->abandon);
        std::lock_guard guard(result->lock);
        result->running = reply.ok() && reply.status == 200;
        result->done = true;
        result->changed.notify_all();
    }).detach();
    std::unique_lock guard(result->lock);
    const bool answered = result->changed.wait_for(guard, localServerWait, [&] { return result->done; });
    const bool running = answered && result->running;
    guard.unlock();
    if (!answered) result->abandon.cancel();
    return running;
}

std::vector<ProviderStore::Option> ProviderStore::options() {
    std::vector<Option> list;
    const auto path = services_.processPath().value_or("");
    const bool claudeInstalled =
        kit::LoginShellPath::find("claude", path, ShellEnvironment::isExecutableFile).has_value();
    list.push_back({"claude-code", "Claude subscription",
                    claudeInstalled ? "Uses Claude Code on this computer — no API key"
                                    : "Claude Code isn’t installed on this computer",
                    claudeInstalled, false});
    const bool hasKey = services_.hasAnthropicKey();
    list.push_back({"claude", "Claude API",
                    hasKey ? "Fastest — native tool use" : "No API key found on this computer", hasKey,
                    true});
    list.push_back({"grok", "Grok 4.5", "xAI — needs XAI_API_KEY", true, true});
    const bool local = localServerRunning();
    list.push_back({"ollama", "Local model",
                    local ? "Ollama is running on this computer" : "Start Ollama with a vision model", local,
                    false});
    return list;
}

std::string ProviderStore::availableJSON() {
    try {
        Json array = Json::array();
        if (const auto problem = choiceProblem()) {
            array.push_back(Json{{"id", ""},
                                 {"name", "Model choice lost"},
                                 {"detail", *problem},
                                 {"available", false},
                                 {"needsKey", false}});
        }
        for (const auto& option : options()) {
            array.push_back(Json{{"id", option.id},
                                 {"name", option.name},
                                 {"detail", option.detail},
                                 {"available", option.available},
                                 {"needsKey", option.needsKey}});
        }
        return array.dump();
    } catch (const std::exception&) {
        return "[]";
    }
}

}  // namespace agent_host
