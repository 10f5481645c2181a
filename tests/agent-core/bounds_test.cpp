/*
 * Checks the limits a task runs under: a list of tool names, a flag that takes the screen away,
 * and a reach. Bounds::for_reach builds them from a Reach, narrowed_by combines two of them, and
 * permits judges a proposal, giving nullopt when it is allowed and the refusal text otherwise. A
 * missing list allows every name and an empty one allows none, except that "computer" depends on
 * the flag alone. The last test reads a Reach from JSON and fixes the exact error texts.
 */
#include "agent-core/src/bounds.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "agent-core/src/policy.h"
#include "platform/json_reader.h"

namespace {

using agent_core::Bounds;
using agent_core::Proposal;
using agent_core::Reach;
using List = std::vector<std::string>;
namespace json = platform::json;

TEST(Bounds, ForEachReach) {
    // The order inside the list counts, as the lists are compared as vectors.
    EXPECT_EQ(Bounds::for_reach(Reach::Quiet),
              (Bounds{List{"remember", "vault__list", "vault__read", "vault__search"}, true, Reach::Quiet}));
    EXPECT_EQ(Bounds::for_reach(Reach::ScreenOnly),
              (Bounds{List{"computer", "remember", "vault__list", "vault__read", "vault__search"}, false,
                      Reach::ScreenOnly}));
    // Tools has no list at all, which leaves every tool name open; an empty list would do the
    // opposite.
    EXPECT_EQ(Bounds::for_reach(Reach::Tools), (Bounds{std::nullopt, false, Reach::Tools}));
}

TEST(Bounds, NarrowingKeepsWhatBothAllow) {
    // The result keeps this side's order and repeats: "a, a, b" narrowed by "a" gives "a, a". A
    // missing list gives way to the other side's, and the screen is gone if either side takes it
    // away. The narrower reach wins whichever side holds it, and a reach left as {} yields to the
    // one that is set.
    struct Case {
        Bounds self;
        Bounds other;
        Bounds expected;
    } cases[] = {
        {{}, {}, {}},
        {{List{"a", "a", "b"}, false, {}}, {List{"a"}, false, {}}, {List{"a", "a"}, false, {}}},
        {{List{"b", "a"}, false, {}}, {std::nullopt, true, {}}, {List{"b", "a"}, true, {}}},
        {{std::nullopt, false, {}}, {List{"x"}, false, Reach::Tools}, {List{"x"}, false, Reach::Tools}},
        {{std::nullopt, false, Reach::Tools},
         {std::nullopt, false, Reach::Quiet},
         {std::nullopt, false, Reach::Quiet}},
        {{std::nullopt, false, Reach::Quiet},
         {std::nullopt, false, Reach::Tools},
         {std::nullopt, false, Reach::Quiet}},
        {{std::nullopt, false, Reach::ScreenOnly},
         {std::nullopt, false, Reach::Tools},
         {std::nullopt, false, Reach::ScreenOnly}},
        {{List{}, false, {}}, {List{"a"}, false, {}}, {List{}, false, {}}},
    };
    for (const auto& c : cases) EXPECT_EQ(c.self.narrowed_by(c.other), c.expected);
}

TEST(Bounds, PermitsToolsByWholeName) {
    const Bounds list{List{"remember", "srv__tool"}, false, {}};
    EXPECT_TRUE(list.permits_tool("computer"));  // only no_screen keeps the computer out
    EXPECT_TRUE(list.permits_tool("remember"));
    EXPECT_TRUE(list.permits_tool("srv__tool"));
    // Near misses: names are compared whole and by case, so a server's prefix such as "srv__" does
    // not open its tools.
    for (const char* name : {"Remember", "srv", "srv__", "srv__tool2", "vault__read", ""})
        EXPECT_FALSE(list.permits_tool(name)) << name;
    // The flag wins even when the list names the computer.
    EXPECT_FALSE((Bounds{List{"computer"}, true, {}}).permits_tool("computer"));
    EXPECT_FALSE((Bounds{List{}, false, {}}).permits_tool("remember"));
    EXPECT_TRUE((Bounds{List{}, false, {}}).permits_tool("computer"));
    EXPECT_TRUE(Bounds{}.permits_tool("anything__at_all"));
}

TEST(Bounds, ProposalsOutsideTheBoundsGetTheirRefusal) {
    const nlohmann::json input = nlohmann::json::object();
    const agent_core::Action click{agent_core::Action::LeftClick{{{1, 2}, std::nullopt}}};
    const Bounds quiet = Bounds::for_reach(Reach::Quiet);
    const Bounds remember_only{List{"remember"}, false, {}};
    const Bounds everything{};

    EXPECT_EQ(quiet.permits(Proposal::computer_action(click, std::nullopt, quiet, true)),
              "this task was sent without the screen in reach");
    // A tool call named "computer" is judged as a computer action.
    EXPECT_EQ(quiet.permits(Proposal::tool_call("computer", input, quiet, true)),
              "this task was sent without the screen in reach");
    EXPECT_EQ(quiet.permits(Proposal::tool_call("vault__read", input, quiet, true)), std::nullopt);
    // The list holds only "remember", yet the click passes, since a computer action is held back
    // by the flag and not by the list.
    EXPECT_EQ(remember_only.permits(Proposal::computer_action(click, std::nullopt, remember_only, false)),
              std::nullopt);
    // A refusal by the list quotes the tool's name, whereas the refusal for the screen is one
    // fixed sentence.
    EXPECT_EQ(remember_only.permits(Proposal::tool_call("vault__read", input, remember_only, false)),
              "'vault__read' is outside this task's reach");
    EXPECT_EQ(everything.permits(Proposal::tool_call("srv__x", input, everything, false)), std::nullopt);
}

TEST(ReachReading, NamesAndSingleKeyObjects) {
    // A row without an expected reach must fail with the given text; the others must leave the
    // error empty. A name may stand alone or as the only key of an object whose value is null, so
    // {"quiet":1} and an object with two keys are both refused.
    struct Case {
        const char* text;
        std::optional<Reach> expected;
        const char* error;
    } cases[] = {
        {R"("quiet")", Reach::Quiet, ""},
        {R"("screen_only")", Reach::ScreenOnly, ""},
        {R"("tools")", Reach::Tools, ""},
        {R"({"quiet":null})", Reach::Quiet, ""},
        {R"("Quiet")", {}, "unknown variant `Quiet`, expected one of `quiet`, `screen_only`, `tools`"},
        {R"("screen-only")",
         {},
         "unknown variant `screen-only`, expected one of `quiet`, `screen_only`, `tools`"},
        {"2", {}, "invalid type: integer `2`, expected enum Reach"},
        {"null", {}, "invalid type: null, expected enum Reach"},
        {R"({"quiet":1})", {}, "invalid type: integer `1`, expected unit variant"},
        {R"({"loud":null})", {}, "unknown variant `loud`, expected one of `quiet`, `screen_only`, `tools`"},
        {R"({"quiet":null,"tools":null})", {}, "invalid value: map, expected map with a single key"},
    };
    for (const auto& c : cases) {
        Reach reach = Reach::Tools;
        json::Status s =
            json::readValue(nlohmann::json::parse(c.text), reach, agent_core::bounds::read_reach);
        EXPECT_EQ(s.text(), c.error) << c.text;
        // The value is compared only after a successful read; what reach holds after an error is
        // left open.
        if (c.expected) {
            EXPECT_EQ(reach, *c.expected) << c.text;
        }
    }
}

}  // namespace
