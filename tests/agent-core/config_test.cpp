/*
 * Checks the settings a run starts from and the limits derived from them. The first test pins the
 * values defaults() hands out; the second sets reach, tool list and headless flag on a fresh
 * AgentConfig and compares what bounds() makes of the three together. The resulting Bounds is then
 * asked through permits_tool, because its list and its screen flag decide about the computer
 * separately.
 */
#include "agent-core/src/config.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace {

using agent_core::AgentConfig;
using agent_core::Bounds;
using agent_core::Reach;
using List = std::vector<std::string>;

// The values are spelled out so that a changed default fails here. An unset optional must be
// nullopt, which is not the same as an empty string or list.
TEST(AgentConfig, Defaults) {
    const AgentConfig config = AgentConfig::defaults();
    EXPECT_EQ(config.model, "claude-opus-4-8");
    EXPECT_EQ(config.beta, "computer-use-2025-11-24");
    EXPECT_EQ(config.max_tokens, 4096u);
    EXPECT_EQ(config.max_steps, 60u);
    EXPECT_EQ(config.keep_images, 3u);
    EXPECT_EQ(config.approval_timeout, std::chrono::seconds(120));
    EXPECT_EQ(config.max_input_tokens, std::nullopt);
    EXPECT_FALSE(config.headless);
    EXPECT_FALSE(config.attended);
    EXPECT_EQ(config.reach, std::nullopt);
    EXPECT_EQ(config.persona, std::nullopt);
    EXPECT_EQ(config.environment, std::nullopt);
    EXPECT_EQ(config.allowed_tools, std::nullopt);
    EXPECT_EQ(config.scope, std::nullopt);
    EXPECT_EQ(config.task_id, std::nullopt);
    // Every tool and the computer.
    EXPECT_EQ(config.bounds(), (Bounds{std::nullopt, false, std::nullopt}));
    EXPECT_TRUE(config.bounds().permits_tool("computer"));
}

// ScreenOnly and Quiet bring a tool list of their own, and an explicit list narrows it:
// vault__read, remember and github__issue under ScreenOnly come down to remember and vault__read,
// in the order of the full ScreenOnly list. Under Tools the given list passes unchanged.
TEST(AgentConfig, BoundsFollowReachListAndHeadlessFlag) {
    struct Case {
        std::optional<Reach> reach;
        std::optional<List> allowed;
        bool headless;
        Bounds expected;
    } cases[] = {
        {std::nullopt, List{"remember"}, false, {List{"remember"}, false, std::nullopt}},
        {std::nullopt, std::nullopt, true, {std::nullopt, true, std::nullopt}},
        {Reach::ScreenOnly,
         List{"vault__read", "remember", "github__issue"},
         false,
         {List{"remember", "vault__read"}, false, Reach::ScreenOnly}},
        {Reach::Tools, List{"github__issue"}, false, {List{"github__issue"}, false, Reach::Tools}},
        {Reach::Quiet,
         std::nullopt,
         false,
         {List{"remember", "vault__list", "vault__read", "vault__search"}, true, Reach::Quiet}},
        {Reach::ScreenOnly,
         std::nullopt,
         true,
         {List{"computer", "remember", "vault__list", "vault__read", "vault__search"}, true,
          Reach::ScreenOnly}},
    };
    for (const auto& c : cases) {
        AgentConfig config;
        config.reach = c.reach;
        config.allowed_tools = c.allowed;
        config.headless = c.headless;
        EXPECT_EQ(config.bounds(), c.expected);
    }

    AgentConfig listed;
    listed.allowed_tools = List{"remember"};
    EXPECT_TRUE(listed.bounds().permits_tool("computer"));  // only no_screen keeps the computer out
    AgentConfig quiet;
    quiet.reach = Reach::Quiet;
    EXPECT_FALSE(quiet.bounds().permits_tool("computer"));
    // Headless sets the screen flag but leaves the computer on the ScreenOnly list, so the flag
    // has to win over the list.
    AgentConfig headless_screen;
    headless_screen.reach = Reach::ScreenOnly;
    headless_screen.headless = true;
    EXPECT_FALSE(headless_screen.bounds().permits_tool("computer"));  // although the list names it
    AgentConfig one_tool;
    one_tool.reach = Reach::Tools;
    one_tool.allowed_tools = List{"github__issue"};
    EXPECT_TRUE(one_tool.bounds().permits_tool("github__issue"));
    EXPECT_FALSE(one_tool.bounds().permits_tool("remember"));
}

}  // namespace
