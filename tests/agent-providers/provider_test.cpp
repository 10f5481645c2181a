// The provider choice: "provider.json" beside the task-record folder read strictly, and the back
// end built from it (the Claude Code check meets the stand-in "claude" of the Claude Code tests).

#include <gtest/gtest.h>

#include "agent-providers/src/provider.h"

#include "agent-llm-anthropic/src/client.h"
#include "agent-llm-claude-code/src/client.h"
#include "agent-llm-openai/src/client.h"
#include "tests/support/temp_dir.h"

#include <cstdlib>
#include <filesystem>

#include <sys/stat.h>

namespace {

using agent_providers::BuiltProvider;
using agent_providers::ProviderConfig;
using test_support::TempDir;
using test_support::writeFile;
namespace fs = std::filesystem;

// What was built, in one line: "<kind> model=<model> [key=<key>]" or "error: <text>".
std::string describe(const agent_providers::BuildResult& result) {
    // An error ends the line here. Past this point the result must hold a BuiltProvider, so the
    // std::get below cannot throw.
    if (const auto* error = std::get_if<std::string>(&result)) return "error: " + *error;
    const BuiltProvider& built = std::get<BuiltProvider>(result);
    // The built client is held through a common base, so its concrete class shows which back end
    // was chosen. The model is printed twice, once from the result and once from the client,
    // because the two can differ: Claude Code without a chosen model reports "claude-code" while
    // its client holds none.
    if (const auto* anthropic = dynamic_cast<const agent_llm_anthropic::AnthropicClient*>(built.client.get()))
        return "anthropic model=" + built.model + " client-model=" + anthropic->model().value_or("(none)");
    // The base URL is printed because openai, ollama, lm-studio and llama.cpp all build this one
    // class and are told apart only by address. A missing key shows as "(none)", so a key leaking
    // in from elsewhere would change the line.
    if (const auto* openai = dynamic_cast<const agent_llm_openai::OpenAiCompatClient*>(built.client.get()))
        return "openai " + openai->base_url() + " model=" + built.model + " client-model=" + openai->model() +
               " key=" + openai->key().value_or("(none)");
    if (const auto* code = dynamic_cast<const agent_llm_claude_code::ClaudeCodeClient*>(built.client.get()))
        return "claude-code model=" + built.model + " client-model=" + code->model().value_or("(none)");
    return "unknown client";
}

// Gives each test a fresh folder holding "tasks" as the store folder, with "provider.json" to be
// written next to it. Environment variables belong to the whole process, so SetUp puts them in a
// known state and TearDown gives PATH back.
class ProviderChoice : public ::testing::Test {
protected:
    void SetUp() override {
        const char* path = std::getenv("PATH");
        // The value is copied before withClaudeCode changes PATH, since a later setenv may
        // invalidate the pointer that getenv returned.
        savedPath_ = path ? path : "";
        withClaudeCode(true);
        // A key set in the developer's own shell would otherwise reach the clients, and the grok
        // case below, which expects a missing key, would fail.
        unsetenv("XAI_API_KEY");
        unsetenv("OPENAI_API_KEY");
        setenv("FAKE_CLAUDE_DIR", folder_.path().c_str(), 1);
        fs::create_directories(storeDir_);
    }
    void TearDown() override { setenv("PATH", savedPath_.c_str(), 1); }
    void withClaudeCode(bool present) {
        const std::string fake =
            (fs::path(VELMORA_SOURCE_DIR) / "tests/agent-llm-claude-code/fake-bin").string();
        setenv("PATH", present ? (fake + ":" + savedPath_).c_str() : (folder_ / "empty").c_str(), 1);
    }

    TempDir folder_;
    // Initialised from folder_, which must therefore stay declared above it.
    fs::path storeDir_ = folder_ / "tasks";
    std::string savedPath_;
};

// Each case pairs a file with an Anthropic key given by the caller and states the exact client
// expected from them.
TEST_F(ProviderChoice, TheFileDecidesTheBackEndAndItsModel) {
    const std::string known = "(known: claude-code, claude, grok, openai, ollama, lm-studio, llama.cpp)";
    const std::string anthropicDefault = "anthropic model=claude-opus-4-8 client-model=claude-opus-4-8";
    struct Case {
        std::optional<std::string> file;  // none: no file
        std::optional<std::string> apiKey;
        std::string built;
    };
    // An absent file, an empty array and an empty or null provider all mean Claude with its
    // default model. The array form is positional: provider, model, key. An empty caller key still
    // counts as given, while nullopt is refused, and a "key" in the file does not stand in for it.
    // The caller's "ak" goes to Claude only: grok still lacks a key and ollama shows none.
    // "anthropic", "subscription" and "OPENAI" are accepted besides the listed ids.
    const std::vector<Case> cases = {
        {std::nullopt, "ak", anthropicDefault},
        {"[]", "ak", anthropicDefault},
        {R"({"provider":"","model":""})", "ak", anthropicDefault},
        {R"({"provider":null,"model":"claude-sonnet-5","other":[1]})", "ak",
         "anthropic model=claude-sonnet-5 client-model=claude-sonnet-5"},
        {R"({"provider":"claude"})", "", "anthropic model=claude-opus-4-8 client-model=claude-opus-4-8"},
        {R"({"provider":"claude"})", std::nullopt, "error: Claude needs an Anthropic API key"},
        {R"({"provider":"anthropic","key":"file-key"})", std::nullopt,
         "error: Claude needs an Anthropic API key"},
        {R"({"provider":"OPENAI","key":"sk-file"})", "ak",
         "openai https://api.openai.com/v1 model=gpt-4o client-model=gpt-4o key=sk-file"},
        {R"({"provider":"grok","key":""})", "ak",
         "error: llm error: grok needs an API key \u2014 set XAI_API_KEY or pass one explicitly"},
        {R"({"provider":"ollama","model":"llava"})", "ak",
         "openai http://127.0.0.1:11434/v1 model=llava client-model=llava key=(none)"},
        {R"(["lm-studio","m",null])", std::nullopt,
         "openai http://127.0.0.1:1234/v1 model=m client-model=m key=(none)"},
        {R"(["llama.cpp"])", std::nullopt,
         "openai http://127.0.0.1:8080/v1 model=local-model client-model=local-model key=(none)"},
        {R"({"provider":"subscription"})", std::nullopt, "claude-code model=claude-code client-model=(none)"},
        {R"({"provider":"claude-code","model":"opus"})", std::nullopt,
         "claude-code model=opus client-model=opus"},
    };
    for (const auto& c : cases) {
        // Clears the previous case's file so that a nullopt case really meets none; removing an
        // absent file is not an error.
        fs::remove(folder_ / "provider.json");
        if (c.file) writeFile(folder_ / "provider.json", *c.file);
        EXPECT_EQ(describe(agent_providers::build_llm(storeDir_, c.apiKey)), c.built)
            << c.file.value_or("(no file)");
    }
}

TEST_F(ProviderChoice, ADamagedFileIsNoChoiceAndNoClientIsBuilt) {
    // The Anthropic key is at hand: the old fall-back would have built its client.
    const std::string known = "(known: claude-code, claude, grok, openai, ollama, lm-studio, llama.cpp)";
    const std::string decode = "error: provider.json cannot be decoded (";
    const std::string again = "; choose a model again on your phone";
    struct Case {
        std::string file;
        std::string built;
    };
    // The columns count characters read up to the fault. In the duplicate case the first pair and
    // its comma end at column 21, and the second "provider" with its quotes ends at 31. In the
    // four-element array the fourth value starts at column 19, just after the three that are
    // allowed. "Claude" shows that ids are not matched regardless of case in general, although
    // "OPENAI" passes.
    const std::vector<Case> cases = {
        {"", decode + "EOF while parsing a value at line 1 column 0)" + again},
        {"{\"provider\":\"oll", decode + "EOF while parsing a string at line 1 column 16)" + again},
        {"null", decode + "invalid type: null, expected struct ProviderConfig at line 1 column 4)" + again},
        {"\"ollama\"",
         decode + "invalid type: string \"ollama\", expected struct ProviderConfig at line 1 column 8)" + again},
        {R"({"provider":"claude","model":5})",
         decode + "invalid type: integer `5`, expected a string at line 1 column 30)" + again},
        {R"({"provider":"ollama","provider":"grok"})",
         decode + "duplicate field `provider` at line 1 column 31)" + again},
        {R"({"provider":"ollama"} x)", decode + "trailing characters at line 1 column 23)" + again},
        {R"(["ollama","m","k","extra"])", decode + "trailing characters at line 1 column 19)" + again},
        {R"({"provider":"Claude"})", "error: provider.json names an unknown provider 'Claude' " + known + again},
        {R"({"provider":"mistral"})", "error: provider.json names an unknown provider 'mistral' " + known + again},
    };
    for (const auto& c : cases) {
        writeFile(folder_ / "provider.json", c.file);
        EXPECT_EQ(describe(agent_providers::build_llm(storeDir_, "ak")), c.built) << c.file;
    }

    // What stands in the file's place, or what its reading meets, is named the same way.
    fs::remove(folder_ / "provider.json");
    // A folder cannot be made while a file has the name, hence the removal before each new kind of
    // obstacle.
    fs::create_directory(folder_ / "provider.json");
    EXPECT_EQ(describe(agent_providers::build_llm(storeDir_, "ak")),
              "error: provider.json is not a regular file" + again);
    fs::remove(folder_ / "provider.json");
    ASSERT_EQ(::mkfifo((folder_ / "provider.json").c_str(), 0600), 0);  // never waited on for a writer
    EXPECT_EQ(describe(agent_providers::build_llm(storeDir_, "ak")),
              "error: provider.json is not a regular file" + again);
    fs::remove(folder_ / "provider.json");
    // A regular file whose reading fails (the tests run as root, whom file modes do not stop).
    fs::create_symlink("/proc/self/mem", folder_ / "provider.json");
    // The link is followed to its target, which counts as a regular file, so the failure comes
    // from the read itself: nothing is mapped at address 0, where reading starts.
    EXPECT_EQ(describe(agent_providers::build_llm(storeDir_, "ak")),
              "error: provider.json cannot be read (Input/output error (os error 5))" + again);
    // Removes the link, not what it points to.
    fs::remove(folder_ / "provider.json");
    writeFile(folder_ / "provider.json", "{}");
    // Grows the file with zero bytes to 16777217, one past the limit. The answer names the size
    // and not a decoding fault, so the size is judged before the text is parsed.
    fs::resize_file(folder_ / "provider.json", (std::size_t{16} << 20) + 1);
    EXPECT_EQ(describe(agent_providers::build_llm(storeDir_, "ak")),
              "error: provider.json is larger than 16 MiB" + again);
}

// Calls build directly with a ready config, so no file is involved. The Anthropic key is supplied
// to show that a missing Claude Code is reported and not replaced by the Anthropic client.
TEST_F(ProviderChoice, ClaudeCodeMustBeInstalled) {
    withClaudeCode(false);
    EXPECT_EQ(describe(agent_providers::build({"claude-code", std::nullopt, std::nullopt}, "ak")),
              "error: Claude Code is not installed on this computer");
}

TEST_F(ProviderChoice, TheFileIsReadBesideTheStoreFolder) {
    writeFile(folder_ / "provider.json", R"({"provider":"ollama","model":"m","key":"k"})");
    const agent_providers::LoadResult expected = ProviderConfig{"ollama", "m", "k"};
    // A config with nothing set, which is a successful load and not an error text.
    const agent_providers::LoadResult none = ProviderConfig{};
    EXPECT_EQ(ProviderConfig::load(storeDir_), expected);
    // The path now ends in a slash, and its plain parent_path() would be the store folder itself,
    // so the lookup would land inside it.
    EXPECT_EQ(ProviderConfig::load(storeDir_ / ""), expected);  // a trailing slash names the same folder
    EXPECT_EQ(ProviderConfig::load("/"), none);
    EXPECT_EQ(ProviderConfig::load(""), none);
    // Here the neighbouring place is "tasks", which holds no file. The one in folder_ is a level
    // higher and must not be picked up.
    EXPECT_EQ(ProviderConfig::load(folder_ / "tasks/inner"), none);
    EXPECT_EQ((ProviderConfig{"", "m", std::nullopt}).id(), "claude");
    // The same ids in the same order as in the "known:" list of the error text; accepted spellings
    // such as "anthropic" and "subscription" are not listed.
    EXPECT_EQ(agent_providers::known_ids(),
              (std::vector<std::string>{"claude-code", "claude", "grok", "openai", "ollama", "lm-studio",
                                        "llama.cpp"}));
}

}  // namespace
