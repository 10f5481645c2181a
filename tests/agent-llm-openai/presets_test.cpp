// The OpenAI-compatible presets: the lookup by id and the rules for the key and the model a
// client gets from a preset.

#include <gtest/gtest.h>

#include "agent-llm-openai/src/client.h"
#include "agent-llm-openai/src/presets.h"

#include <cstdlib>

namespace {

using agent_llm_openai::OpenAiCompatClient;
using agent_llm_openai::provider;

TEST(Presets, TheTableHoldsFiveServicesInItsOrder) {
    std::vector<std::string> rows;
    for (const auto& preset : agent_llm_openai::presets())
        rows.push_back(std::string(preset.id) + " " + std::string(preset.base_url) + " " +
                       std::string(preset.default_model) + " " + std::string(preset.key_env) + " " +
                       (preset.needs_key ? "key" : "-"));
    EXPECT_EQ(rows, (std::vector<std::string>{
                        "grok https://api.x.ai/v1 grok-4.5 XAI_API_KEY key",
                        "openai https://api.openai.com/v1 gpt-4o OPENAI_API_KEY key",
                        "ollama http://127.0.0.1:11434/v1 llama3.2-vision  -",
                        "lm-studio http://127.0.0.1:1234/v1 local-model  -",
                        "llama.cpp http://127.0.0.1:8080/v1 local-model  -",
                    }));
}

TEST(Presets, LookupIgnoresAsciiCaseOnlyAndTrimsNothing) {
    const std::vector<std::pair<std::string, std::optional<std::string>>> cases = {
        {"openai", "openai"},       {"OPENAI", "openai"},        {"OpenAi", "openai"},
        {"GROK", "grok"},           {"LM-Studio", "lm-studio"},  {"LLAMA.CPP", "llama.cpp"},
        {"Ollama", "ollama"},       {"openai ", std::nullopt},   {" grok", std::nullopt},
        {"lmstudio", std::nullopt}, {"llama_cpp", std::nullopt}, {"gr\xc3\xb6k", std::nullopt},
        {"", std::nullopt},         {"claude", std::nullopt},    {std::string("grok\0", 5), std::nullopt},
    };
    for (const auto& [asked, found] : cases) {
        const auto preset = provider(asked);
        EXPECT_EQ(preset ? std::optional<std::string>(preset->id) : std::nullopt, found) << asked;
    }
}

TEST(Presets, TheKeyComesFromTheArgumentElseThePresetsVariable) {
    struct Case {
        const char* name;
        const char* preset;
        std::optional<std::string> key;
        std::optional<std::string> environment;  // the preset's variable; none: unset
        std::optional<std::string> client_key;   // none with `error` empty: no key
        std::string error;
    };
    const std::vector<Case> cases = {
        {"explicit empty key with the variable set", "openai", "", "sk-env", std::nullopt,
         "llm error: openai needs an API key \u2014 set OPENAI_API_KEY or pass one explicitly"},
        {"empty variable", "grok", std::nullopt, "", std::nullopt,
         "llm error: grok needs an API key \u2014 set XAI_API_KEY or pass one explicitly"},
        {"unset variable", "grok", std::nullopt, std::nullopt, std::nullopt,
         "llm error: grok needs an API key \u2014 set XAI_API_KEY or pass one explicitly"},
        {"variable that is not UTF-8", "grok", std::nullopt, "sk-\xff", std::nullopt,
         "llm error: grok needs an API key \u2014 set XAI_API_KEY or pass one explicitly"},
        {"variable", "grok", std::nullopt, "xai-123", "xai-123", ""},
        {"argument wins", "openai", "sk-arg", "sk-env", "sk-arg", ""},
        {"loopback without key", "ollama", std::nullopt, std::nullopt, std::nullopt, ""},
        {"loopback explicit empty", "lm-studio", "", std::nullopt, std::nullopt, ""},
        {"loopback explicit key", "lm-studio", "local-secret", std::nullopt, "local-secret", ""},
    };
    for (const auto& c : cases) {
        const auto preset = *provider(c.preset);
        if (!preset.key_env.empty()) {
            const std::string variable(preset.key_env);
            if (c.environment)
                setenv(variable.c_str(), c.environment->c_str(), 1);
            else
                unsetenv(variable.c_str());
        }
        const auto client = OpenAiCompatClient::from_provider(preset, std::nullopt, c.key);
        if (!c.error.empty()) {
            ASSERT_FALSE(client.ok()) << c.name;
            EXPECT_EQ(client.error().to_string(), c.error) << c.name;
            if (c.environment && !c.environment->empty()) {
                EXPECT_EQ(client.error().to_string().find(*c.environment), std::string::npos);
            }
            continue;
        }
        ASSERT_TRUE(client.ok()) << c.name << ": " << client.error().to_string();
        EXPECT_EQ(client->key(), c.client_key) << c.name;
    }
    unsetenv("XAI_API_KEY");
    unsetenv("OPENAI_API_KEY");
}

TEST(Presets, TheModelIsTheArgumentEvenEmptyElseTheDefaultAndLoopbackSkipsTheProxy) {
    setenv("OPENAI_API_KEY", "sk-env", 1);
    const auto ollama = OpenAiCompatClient::from_provider(*provider("ollama"), std::nullopt, std::nullopt);
    ASSERT_TRUE(ollama.ok());
    EXPECT_EQ(ollama->model(), "llama3.2-vision");
    EXPECT_EQ(ollama->base_url(), "http://127.0.0.1:11434/v1");
    EXPECT_FALSE(ollama->uses_proxy());
    const auto empty = OpenAiCompatClient::from_provider(*provider("llama.cpp"), "", std::nullopt);
    ASSERT_TRUE(empty.ok());
    EXPECT_EQ(empty->model(), "");
    const auto openai = OpenAiCompatClient::from_provider(*provider("openai"), "gpt-5", std::nullopt);
    ASSERT_TRUE(openai.ok());
    EXPECT_EQ(openai->model(), "gpt-5");
    EXPECT_TRUE(openai->uses_proxy());
    unsetenv("OPENAI_API_KEY");
}

}  // namespace
