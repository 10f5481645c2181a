// The provider choice in "provider.json" and the option list the phone shows. The local model
// server probe asks the fixed address 127.0.0.1:11434; its tests run this same program again in
// a network namespace of its own (unshare), where a test server can take that port without
// meeting anything else on the machine. The child runs one scenario and reports through its exit
// code.

#include "app/agent/provider_store.h"

#include "app/agent/ffi_agent_runtime.h"
#include "platform/fake/fake_http_client.h"
#include "platform/fake/fake_log_sink.h"
#include "platform/linux/curl_http_client.h"
#include "platform/regular_file.h"
#include "tests/support/process.h"
#include "tests/support/scenario_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using test_support::readFile;
using test_support::writeFile;

constexpr const char* scenarioVariable = "VELMORA_PROVIDER_PROBE_SCENARIO";

// A model server on 127.0.0.1:11434 that answers every request as the mode says.
constexpr const char* serverScript = R"(
import http.server, sys, time
mode = sys.argv[1]
class Handler(http.server.BaseHTTPRequestHandler):
    def do_GET(self):
        if mode == "stall":
            time.sleep(30)
        status = 200 if mode == "200" and self.path == "/v1/models" else 404
        body = b'{"data": []}'
        self.send_response(status)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)
    def log_message(self, *args):
        pass
http.server.ThreadingHTTPServer(("127.0.0.1", 11434), Handler).serve_forever()
)";

bool portListening() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(11434);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return connected;
}

// Inside the namespace: the probe's answer for a server in `mode` ("none": nothing listens);
// exit code 0 for available, 3 for unavailable.
int probeScenario(const std::string& mode) {
    std::optional<test_support::BackgroundProcess> server;
    if (mode != "none") {
        server.emplace(std::vector<std::string>{"python3", "-c", serverScript, mode});
        if (!test_support::waitUntil(portListening)) {
            std::fprintf(stderr, "the test server did not listen\n");
            return 1;
        }
    }
    agent_host::ProviderStore store(
        std::filesystem::temp_directory_path(),
        {[] { return false; },
         std::make_shared<platform::CurlHttpClient>(agent_host::ProviderStore::localServerClientOptions()),
         [] { return std::nullopt; },
         {}});
    const auto options = store.options();
    const auto& local = options.at(3);
    std::fprintf(stderr, "ollama: %s\n", local.detail.c_str());
    if (local.available != (local.detail == "Ollama is running on this computer")) return 1;
    return local.available ? 0 : 3;
}

const int childRun =
    test_support::runScenarioIfAsked(scenarioVariable, {
                                                           {"200", [] { return probeScenario("200"); }},
                                                           {"404", [] { return probeScenario("404"); }},
                                                           {"stall", [] { return probeScenario("stall"); }},
                                                           {"none", [] { return probeScenario("none"); }},
                                                       });

TEST(ProviderStore, ActiveIdIsTheStoredProviderTextElseClaude) {
    const struct {
        std::optional<std::string> file;
        std::string expected;
    } cases[] = {
        {std::nullopt, "claude"},        {R"({"provider": "ollama", "model": "llava"})", "ollama"},
        {R"({"provider": ""})", ""},     {R"({"provider": 3})", "claude"},
        {R"({"model": "x"})", "claude"},
        // The array form that runs read: provider, model, key.
        {R"(["ollama"])", "ollama"},     {R"(["grok", "grok-4", "sk-x"])", "grok"},
        {R"([null, "llava"])", "claude"}, {R"(["provider", "ollama"])", "provider"},
        // There but not an object that can be read: the choice is lost, and "claude" must not
        // stand in for it.
        {R"(["ollama", "llava", "sk-x", "more"])", ""}, {R"([3])", ""}, {R"("ollama")", ""},
        {R"({"provider": "ollama")", ""}, {"", ""}, {"(fifo)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file.value_or("(no file)"));
        test_support::TempDir dir;
        if (c.file == "(fifo)") {
            ASSERT_EQ(::mkfifo((dir / "provider.json").c_str(), 0600), 0);
        } else if (c.file) {
            writeFile(dir / "provider.json", *c.file);
        }
        agent_host::ProviderStore store(dir.path(), {});
        EXPECT_EQ(store.activeId(), c.expected);
        EXPECT_EQ(agent_host::ProviderStore::activeIdIn(dir.path()), c.expected);
    }
}

mode_t modeOf(const std::filesystem::path& file) {
    struct stat info {};
    EXPECT_EQ(::stat(file.c_str(), &info), 0);
    return info.st_mode & 0777;
}

TEST(ProviderStore, SetActiveWritesTheChoiceAndKeepsWhatElseTheFileHolds) {
    auto sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped(sink);
    test_support::TempDir dir;
    const auto folder = dir / "Halcyrine";
    agent_host::ProviderStore store(folder, {});
    store.setActive("ollama", "llava:13b");
    EXPECT_EQ(readFile(folder / "provider.json"),
              "{\n  \"provider\": \"ollama\",\n  \"model\": \"llava:13b\"\n}\n");
    EXPECT_EQ(modeOf(folder / "provider.json"), 0600u);
    EXPECT_EQ(store.activeId(), "ollama");

    // A hand-written key survives; an empty model drops the earlier one; the mode never opens up.
    writeFile(folder / "provider.json",
              R"({"key": "sk-local", "provider": "ollama", "model": "llava", "extra": [1]})");
    for (const auto& [before, after] : {std::pair<mode_t, mode_t>{0644, 0600}, {0400, 0400}, {0600, 0600}}) {
        ::chmod((folder / "provider.json").c_str(), before);
        store.setActive("grok", "");
        EXPECT_EQ(readFile(folder / "provider.json"),
                  "{\n  \"provider\": \"grok\",\n  \"key\": \"sk-local\",\n  \"extra\": [\n    1\n  ]\n}\n");
        EXPECT_EQ(modeOf(folder / "provider.json"), after) << before;
    }
    EXPECT_EQ(store.activeId(), "grok");
    EXPECT_EQ(sink->messages("provider"),
              (std::vector<std::string>{"provider set to ollama", "provider set to grok",
                                        "provider set to grok", "provider set to grok"}));
}

TEST(ProviderStore, SetActiveKeepsAnUnreadableFileAsideAndLogsFailures) {
    auto sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped(sink);
    test_support::TempDir dir;
    writeFile(dir / "provider.json", R"({"key": "sk-hand-written",)");
    agent_host::ProviderStore store(dir.path(), {});
    store.setActive("claude", "");
    EXPECT_EQ(readFile(dir / "provider.json"), "{\n  \"provider\": \"claude\"\n}\n");
    int kept = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        if (entry.path().filename().string().rfind("provider.json.unreadable-", 0) == 0) {
            ++kept;
            EXPECT_EQ(readFile(entry.path()), R"({"key": "sk-hand-written",)");
        }
    }
    EXPECT_EQ(kept, 1);

    // A data folder that is a file: nothing can be saved, and the caller is told why.
    writeFile(dir / "not-a-folder", "");
    agent_host::ProviderStore broken(dir / "not-a-folder", {});
    const auto failure = broken.setActive("ollama", "");
    ASSERT_TRUE(failure);
    EXPECT_TRUE(failure->starts_with("The model choice could not be saved: ")) << *failure;
    const auto lines = sink->messages("provider");
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back().rfind("could not save provider: ", 0), 0u) << lines.back();
    // A provider id that is not UTF-8 cannot be written as JSON.
    EXPECT_TRUE(store.setActive(std::string("\xff"), ""));
    EXPECT_EQ(sink->messages("provider").back().rfind("could not save provider: ", 0), 0u);
    EXPECT_EQ(store.activeId(), "claude");
}

platform::HttpReply replyWith(int status, std::optional<std::string> error = std::nullopt) {
    platform::HttpReply reply;
    reply.status = status;
    if (error) reply.error = platform::HttpError{platform::HttpError::Kind::Other, *error};
    return reply;
}

// Whatever stands where provider.json belongs and cannot be read is renamed aside, unread and
// whole, and the choice is written; the runtime can use it at once.
TEST(ProviderStore, SetActiveSetsAsideWhatCannotBeReadAndWritesTheChoice) {
    auto sink = std::make_shared<platform::FakeLogSink>();
    platform::ScopedLogSink scoped(sink);
    auto runtime = std::make_shared<agent_host::FfiAgentRuntime>();
    namespace fs = std::filesystem;
    const struct {
        const char* label;
        std::function<void(const fs::path&)> make;
        std::function<bool(const fs::path&)> kept;  // whether the entry set aside is the one made
        std::string why;
    } cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
         [](const fs::path& p) { return fs::is_fifo(fs::symlink_status(p)); }, "not a regular file"},
        {"a folder",
         [](const fs::path& p) {
             fs::create_directory(p);
             writeFile(p / "inside", "kept");
         },
         [](const fs::path& p) { return fs::is_directory(p) && readFile(p / "inside") == "kept"; },
         "Is a directory (os error 21)"},
        {"a file over 16 MiB",
         [](const fs::path& p) {
             writeFile(p, "");
             fs::resize_file(p, platform::kSettingsFileSizeLimit + 1);
         },
         [](const fs::path& p) { return fs::file_size(p) == platform::kSettingsFileSizeLimit + 1; },
         "File too large (os error 27)"},
        // A regular file whose reading fails (the tests run as root, whom file modes do not stop).
        {"a file that cannot be read", [](const fs::path& p) { fs::create_symlink("/proc/self/mem", p); },
         [](const fs::path& p) { return fs::read_symlink(p) == "/proc/self/mem"; },
         "Input/output error (os error 5)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        test_support::TempDir dir;
        const auto path = dir / "provider.json";
        c.make(path);
        const auto tasks = (dir / "tasks").string();
        EXPECT_TRUE(runtime->takeString(runtime->providerProblem(tasks.c_str()))) << "the runtime uses it";
        agent_host::ProviderStore store(dir.path(), {});
        EXPECT_EQ(store.setActive("grok", "grok-4"), std::nullopt);
        EXPECT_EQ(readFile(path), "{\n  \"provider\": \"grok\",\n  \"model\": \"grok-4\"\n}\n");
        EXPECT_EQ(modeOf(path), 0600u);
        EXPECT_EQ(runtime->takeString(runtime->providerProblem(tasks.c_str())), std::nullopt);
        EXPECT_EQ(store.activeId(), "grok");
        std::vector<fs::path> aside;
        for (const auto& entry : fs::directory_iterator(dir.path()))
            if (entry.path().filename().string().starts_with("provider.json.unreadable-")) aside.push_back(entry.path());
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_TRUE(c.kept(aside[0]));
        const auto lines = sink->messages("provider");
        ASSERT_GE(lines.size(), 2u);
        EXPECT_EQ(lines[lines.size() - 2], path.string() + " could not be read (" + c.why + "); it is kept as " +
                                               aside[0].filename().string());
    }
}

TEST(ProviderStore, ThePhonesListSaysWhyTheRuntimeCannotUseTheChoiceUntilOneIsMade) {
    test_support::TempDir dir;
    auto runtime = std::make_shared<agent_host::FfiAgentRuntime>();
    auto http = std::make_shared<platform::FakeHttpClient>();
    const auto store = [&] {
        http->queue(replyWith(404));
        return agent_host::ProviderStore(
            dir.path(), {[] { return true; }, http, [] { return std::nullopt; },
                         [&] {
                             const auto tasks = (dir / "tasks").string();
                             return runtime->takeString(runtime->providerProblem(tasks.c_str()));
                         }});
    };
    // Cut short by a hand edit: the list leads with an entry that cannot be chosen and says why,
    // in the words a run would end with; no provider is the active one.
    writeFile(dir / "provider.json", R"({"provider": "ollama", "key": "sk-local")");
    const auto list = nlohmann::json::parse(store().availableJSON());
    ASSERT_EQ(list.size(), 5u) << list.dump();
    EXPECT_EQ(list[0], (nlohmann::json{{"id", ""},
                                       {"name", "Model choice lost"},
                                       {"detail", "provider.json cannot be decoded (EOF while parsing an object at "
                                                  "line 1 column 40); choose a model again on your phone"},
                                       {"available", false},
                                       {"needsKey", false}}));
    EXPECT_EQ(list[1]["id"], "claude-code");
    EXPECT_EQ(store().activeId(), "");

    // Choosing a model writes a new file; the damaged one is kept aside, and the list is as ever.
    store().setActive("ollama", "");
    EXPECT_EQ(readFile(dir / "provider.json"), "{\n  \"provider\": \"ollama\"\n}\n");
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 2);
    EXPECT_EQ(nlohmann::json::parse(store().availableJSON()).size(), 4u);
    EXPECT_EQ(store().activeId(), "ollama");

    // A name the runtime does not know is no choice either.
    writeFile(dir / "provider.json", R"({"provider": "mistral"})");
    EXPECT_EQ(agent_host::ProviderStore::activeIdIn(dir.path()), "mistral");  // the file alone names it
    EXPECT_EQ(store().activeId(), "");
    EXPECT_EQ(nlohmann::json::parse(store().availableJSON())[0]["detail"].get<std::string>().rfind(
                  "provider.json names an unknown provider 'mistral' (known: ", 0),
              0u);

    // The array form runs read names its provider as the active one; a choice keeps its key.
    writeFile(dir / "provider.json", R"(["ollama", "llava", "sk-local"])");
    EXPECT_EQ(store().activeId(), "ollama");
    EXPECT_EQ(nlohmann::json::parse(store().availableJSON()).size(), 4u);
    EXPECT_EQ(store().setActive("grok", ""), std::nullopt);
    EXPECT_EQ(readFile(dir / "provider.json"), "{\n  \"provider\": \"grok\",\n  \"key\": \"sk-local\"\n}\n");
    EXPECT_EQ(store().activeId(), "grok");
}

TEST(ProviderStore, OptionListIsExactAndFollowsWhatThisComputerHas) {
    test_support::TempDir dir;
    std::filesystem::create_directories(dir / "bin");
    test_support::writeScript(dir / "bin" / "claude", "exit 0\n");
    bool key = false;
    std::optional<std::string> path;
    // A store whose local server probe gets `reply`, and the client that saw the probe.
    std::shared_ptr<platform::FakeHttpClient> http;
    const auto storeAnswering = [&](platform::HttpReply reply) {
        http = std::make_shared<platform::FakeHttpClient>();
        http->queue(std::move(reply));
        return agent_host::ProviderStore(dir.path(),
                                         {[&key] { return key; }, http, [&path] { return path; }, {}});
    };

    // PATH unset, no key, the local server answering 404.
    EXPECT_EQ(
        storeAnswering(replyWith(404)).availableJSON(),
        R"([{"id":"claude-code","name":"Claude subscription","detail":"Claude Code isn’t installed on this computer","available":false,"needsKey":false},)"
        R"({"id":"claude","name":"Claude API","detail":"No API key found on this computer","available":false,"needsKey":true},)"
        R"({"id":"grok","name":"Grok 4.5","detail":"xAI — needs XAI_API_KEY","available":true,"needsKey":true},)"
        R"({"id":"ollama","name":"Local model","detail":"Start Ollama with a vision model","available":false,"needsKey":false}])");
    ASSERT_EQ(http->sent().size(), 1u);
    EXPECT_EQ(http->sent()[0].method, "GET");
    EXPECT_EQ(http->sent()[0].url, "http://127.0.0.1:11434/v1/models");

    // claude on PATH, a key, the local server answering 200.
    path = "/nowhere:" + (dir / "bin").string();
    key = true;
    EXPECT_EQ(
        storeAnswering(replyWith(200)).availableJSON(),
        R"([{"id":"claude-code","name":"Claude subscription","detail":"Uses Claude Code on this computer — no API key","available":true,"needsKey":false},)"
        R"({"id":"claude","name":"Claude API","detail":"Fastest — native tool use","available":true,"needsKey":true},)"
        R"({"id":"grok","name":"Grok 4.5","detail":"xAI — needs XAI_API_KEY","available":true,"needsKey":true},)"
        R"({"id":"ollama","name":"Local model","detail":"Ollama is running on this computer","available":true,"needsKey":false}])");

    // A failed exchange is no server, whatever status came before it broke off.
    EXPECT_FALSE(storeAnswering(replyWith(200, "the body broke off")).localServerRunning());
}

TEST(ProviderStore, LocalServerProbeInANetworkNamespaceOfItsOwn) {
    ASSERT_TRUE(test_support::haveProgram("unshare")) << "unshare is missing (util-linux)";
    ASSERT_TRUE(test_support::haveProgram("ip")) << "ip is missing (scripts/deps.sh installs iproute2)";
    const struct {
        std::string mode;
        int expected;  // 0 available, 3 not
    } cases[] = {{"200", 0}, {"404", 3}, {"stall", 3}, {"none", 3}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const auto result =
            test_support::runProcess({"unshare", "--user", "--map-root-user", "--net", "sh", "-c",
                                      "ip link set lo up && exec \"$0\"", test_support::selfExecutable()},
                                     {{scenarioVariable, c.mode}}, std::chrono::seconds(120));
        EXPECT_EQ(result.exitCode, c.expected) << result.output;
    }
}

}  // namespace
