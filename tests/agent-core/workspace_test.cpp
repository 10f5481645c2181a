/*
 * Tests a registry of workspaces that can have automation switched off: parsing its JSON, looking
 * up a slug, and deciding whether a scoped run is refused. The earlier tests parse text straight
 * into a Registry and query it; the last one goes through a workspaces.json that lies beside the
 * task folder. An empty optional means no refusal, while a string, even an empty one, is the
 * refusal itself. The last test replaces that file step by step, so the order of its blocks
 * matters.
 */
#include "agent-core/src/workspace.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using agent_core::workspace::Registry;
using agent_core::workspace::Workspace;
namespace workspace = agent_core::workspace;

// EXPECT lets the test go on after a failed parse, so a later mismatch in the same test may only
// follow from it.
Registry parse(const std::string& text) {
    Registry registry;
    platform::json::Status status = workspace::parse_registry(text, registry);
    EXPECT_TRUE(status.ok()) << text << ": " << status.text();
    return registry;
}

std::string parse_error(const std::string& text) {
    Registry registry;
    platform::json::Status status = workspace::parse_registry(text, registry);
    EXPECT_FALSE(status.ok()) << text;
    return status.text();
}

TEST(WorkspaceRegistry, ReadsTheFileInEitherFormWithItsDefaults) {
    // Two forms are mixed: objects with named members in free order, and arrays read by position
    // as slug, name, automation, reason. A left-out automation means true, a left-out or null
    // reason means none. Unknown members are skipped at both levels, and blanks after the document
    // are accepted.
    const Registry registry = parse(R"({
      "workspaces": [
        {"slug": "mirtal", "name": "Mirtal Pay", "automation": false, "reason": "Audit in progress"},
        {"description": "ignored", "name": "Orchard", "slug": "orchard"},
        {"slug": "kiln", "name": "Kiln", "automation": true, "reason": null},
        ["ledger", "Ledger", false],
        ["dock", "Dock"]
      ],
      "owner": "ignored too"
    }  )");
    const std::vector<Workspace> expected = {
        {"mirtal", "Mirtal Pay", false, "Audit in progress"},
        {"orchard", "Orchard", true, std::nullopt},
        {"kiln", "Kiln", true, std::nullopt},
        {"ledger", "Ledger", false, std::nullopt},
        {"dock", "Dock", true, std::nullopt},
    };
    EXPECT_EQ(registry.workspaces, expected);

    EXPECT_TRUE(parse("{}").workspaces.empty());
    EXPECT_TRUE(parse("[]").workspaces.empty());
    EXPECT_TRUE(parse(R"({"workspaces":[]})").workspaces.empty());
    // The outer brackets are the registry, the next pair its list of workspaces, the innermost one
    // workspace.
    EXPECT_EQ(parse(R"([[["a","A",false,"why"]]])").workspaces,
              (std::vector<Workspace>{{"a", "A", false, "why"}}));
}

TEST(WorkspaceRegistry, RefusesFilesThatAreNotARegistry) {
    struct Case {
        std::string text;
        std::string error;
    };
    // A missing member is noticed at the closing brace, column 27 of
    // {"workspaces":[{"slug":"a"}]}, and a duplicate at the end of its second name. Leaving
    // automation out is allowed but null is not, unlike reason, where null stands for none.
    const std::vector<Case> cases = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {R"({"workspaces":null})", "invalid type: null, expected a sequence at line 1 column 18"},
        {R"({"workspaces":[{"slug":"a","name":"A","automation":null}]})",
         "invalid type: null, expected a boolean at line 1 column 55"},
        {R"({"workspaces":[{"slug":"a","name":"A","reason":5}]})",
         "invalid type: integer `5`, expected a string at line 1 column 48"},
        {R"({"workspaces":[{"slug":1,"name":"A"}]})",
         "invalid type: integer `1`, expected a string at line 1 column 24"},
        {R"({"workspaces":[{"slug":"a"}]})", "missing field `name` at line 1 column 27"},
        {R"({"workspaces":[{"name":"A"}]})", "missing field `slug` at line 1 column 27"},
        {R"({"workspaces":[{"slug":"a","slug":"b","name":"A"}]})",
         "duplicate field `slug` at line 1 column 33"},
        {R"({"workspaces":[],"workspaces":[]})", "duplicate field `workspaces` at line 1 column 29"},
        {R"({"workspaces":{}})", "invalid type: map, expected a sequence at line 1 column 14"},
        {R"({"workspaces":[]} x)", "trailing characters at line 1 column 19"},
        {R"("workspaces")", "invalid type: string \"workspaces\", expected struct Registry at line 1 column 12"},
        {"{\"workspaces\":[{\"slug\":\"\xff\",\"name\":\"A\"}]}", "invalid unicode code point at line 1 column 25"},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_error(c.text), c.error) << c.text;
}

TEST(WorkspaceRegistry, MayAutomateAnswersWithTheExactRefusals) {
    // The slug orchard stands here twice with opposite settings, so a lookup that took the last
    // one would refuse it.
    const Registry registry = parse(R"({"workspaces":[
        {"slug":"mirtal","name":"Mirtal Pay","automation":false,"reason":"Audit in progress — hands off"},
        {"slug":"orchard","name":"Orchard"},
        {"slug":"kiln","name":"Kiln Studio","automation":false},
        {"slug":"quiet","name":"Quiet","automation":false,"reason":""},
        {"slug":"orchard","name":"Orchard again","automation":false},
        {"slug":"","name":"Nameless","automation":false}
    ]})");
    struct Case {
        std::optional<std::string> scope;
        std::optional<std::string> refusal;
    };
    // Slugs are compared exactly, including case and blanks. A refusal is the stored reason if
    // there is one, even the empty text of quiet; kiln has none, so its name goes into the
    // standard sentence. An empty scope is looked up like another slug and is not the same as
    // having no scope.
    const std::vector<Case> cases = {
        {std::nullopt, std::nullopt},
        {"orchard", std::nullopt},  // no "automation" member, and the first of two with its slug
        {"mirtal", "Audit in progress — hands off"},
        {"kiln", "automation is disabled for Kiln Studio"},
        {"quiet", ""},
        {"Orchard", "'Orchard' is not a known workspace"},
        {" orchard", "' orchard' is not a known workspace"},
        {"", "automation is disabled for Nameless"},
        {"nowhere", "'nowhere' is not a known workspace"},
    };
    for (const Case& c : cases) {
        // The view points into c.scope, which outlives the call; an empty optional stays empty and
        // is not turned into an empty slug.
        std::optional<std::string_view> scope;
        if (c.scope) scope = *c.scope;
        EXPECT_EQ(registry.may_automate(scope), c.refusal) << c.scope.value_or("(none)");
    }
    EXPECT_EQ(Registry{}.may_automate(""), "'' is not a known workspace");
}

TEST(WorkspaceRegistry, ExcludedNamesAndFindFollowFileOrder) {
    const Registry registry = parse(R"({"workspaces":[
        {"slug":"a","name":"Shared","automation":false},
        {"slug":"b","name":"Open"},
        {"slug":"c","name":"Shared","automation":false,"reason":"r"},
        {"slug":"a","name":"Second A"}
    ]})");
    // Equal names are not merged: a and c both contribute Shared, in file order. The views own no
    // text, so the registry has to stay alive while they are compared.
    EXPECT_EQ(registry.excluded_names(), (std::vector<std::string_view>{"Shared", "Shared"}));
    EXPECT_TRUE(Registry{}.excluded_names().empty());
    ASSERT_NE(registry.find("a"), nullptr);
    // Of the two entries with slug a the first is found; the later one, Second A, cannot be
    // reached by its slug.
    EXPECT_EQ(registry.find("a")->name, "Shared");
    EXPECT_EQ(registry.find("b")->name, "Open");
    EXPECT_EQ(registry.find("B"), nullptr);
    EXPECT_EQ(registry.find(""), nullptr);
}

TEST(WorkspaceRegistry, ScopedRunsReadTheFileBesideTheTaskFolder) {
    test_support::TempDir dir;
    const std::filesystem::path tasks = dir / "tasks";
    std::filesystem::create_directories(tasks);
    const std::filesystem::path file = dir / "workspaces.json";

    // Missing file: an empty registry; unscoped runs never look.
    EXPECT_EQ(workspace::scope_refusal(tasks, std::nullopt), std::nullopt);
    EXPECT_EQ(workspace::scope_refusal(tasks, "kiln"), "'kiln' is not a known workspace");

    test_support::writeFile(file, R"({"workspaces":[{"slug":"kiln","name":"Kiln"},
        {"slug":"mirtal","name":"Mirtal","automation":false}]})");
    EXPECT_EQ(workspace::scope_refusal(tasks, "kiln"), std::nullopt);
    // For a path with a trailing slash parent_path() only drops the slash, which would move the
    // search for the file into tasks itself. The answer must be the same as without the slash.
    EXPECT_EQ(workspace::scope_refusal(dir.path() / "tasks/", "kiln"), std::nullopt);
    EXPECT_EQ(workspace::scope_refusal(tasks, "mirtal"), "automation is disabled for Mirtal");
    // The registry is a temporary that lasts until the end of this statement, so the names must
    // not be kept beyond it.
    EXPECT_EQ(workspace::load_forgiving(tasks).excluded_names(), (std::vector<std::string_view>{"Mirtal"}));

    // The same fault as in the table of refused files, where it is found at column 55. Here slug
    // and name are three letters longer each, which gives 55 + 6 = 61.
    test_support::writeFile(file, R"({"workspaces":[{"slug":"kiln","name":"Kiln","automation":null}]})");
    EXPECT_EQ(workspace::scope_refusal(tasks, "kiln"),
              "workspaces.json is unreadable: invalid type: null, expected a boolean at line 1 column 61");
    // Without a scope the broken file is not reported, and load_forgiving turns it into an empty
    // registry, where the scoped call above gives the parse error.
    EXPECT_EQ(workspace::scope_refusal(tasks, std::nullopt), std::nullopt);
    EXPECT_TRUE(workspace::load_forgiving(tasks).workspaces.empty());

    // An empty file is not treated like a missing one: it fails to parse, and a scoped run is told
    // so.
    test_support::writeFile(file, "");
    EXPECT_EQ(workspace::scope_refusal(tasks, "kiln"),
              "workspaces.json is unreadable: EOF while parsing a value at line 1 column 0");

    // A folder in place of the file cannot be read: an empty registry.
    std::filesystem::remove(file);
    // The name has to be free for this call and for mkfifo below, hence the removal before each.
    std::filesystem::create_directories(file);
    EXPECT_EQ(workspace::scope_refusal(tasks, "kiln"), "'kiln' is not a known workspace");

    // Nor can a FIFO, which would otherwise hold the run until somebody writes to it.
    std::filesystem::remove(file);
    ASSERT_EQ(::mkfifo(file.c_str(), 0600), 0);
    EXPECT_EQ(workspace::scope_refusal(tasks, "kiln"), "'kiln' is not a known workspace");
    EXPECT_TRUE(workspace::load_forgiving(tasks).workspaces.empty());

    // Neither "/" nor the empty path has a place beside it where the file could lie. That gets a
    // text of its own, different from the one for a missing file, and still does not concern a run
    // without a scope.
    EXPECT_EQ(workspace::scope_refusal("/", "kiln"), "no workspace registry on this machine");
    EXPECT_EQ(workspace::scope_refusal("", "kiln"), "no workspace registry on this machine");
    EXPECT_EQ(workspace::scope_refusal("/", std::nullopt), std::nullopt);
    EXPECT_TRUE(workspace::load_forgiving("/").workspaces.empty());
}

}  // namespace
