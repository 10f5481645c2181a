#include "agent-mcp-stdio/src/discover.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <sys/stat.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"

namespace {

using agent_mcp_stdio::discover::discover_servers;
using agent_mcp_stdio::discover::import_from;
using agent_mcp_stdio::discover::ImportSource;
using agent_mcp_stdio::discover::parse;
using agent_mcp_stdio::discover::pin_of;
using agent_mcp_stdio::discover::ServerSpec;
using nlohmann::json;
using test_support::readFile;
using test_support::TempDir;
using test_support::writeFile;

ServerSpec spec(std::string id, std::string command, std::vector<std::string> args = {},
                std::string label = "Halcyrine") {
    return ServerSpec{std::move(id), std::move(command), std::move(args), std::move(label)};
}

// discover_servers on a file with `content`, and what it wrote to standard error.
std::pair<std::vector<ServerSpec>, std::string> discover_text(const TempDir& dir,
                                                              const std::string& content) {
    const auto path = dir / "mcp.json";
    writeFile(path, content);
    testing::internal::CaptureStderr();
    auto servers = discover_servers(path);
    return {servers, testing::internal::GetCapturedStderr()};
}

TEST(McpServerConfig, ReadsBothLayoutsWithTheirRules) {
    TempDir dir;
    const auto [servers, diagnostics] = discover_text(dir, R"({
      "mcpServers": {
        "b": {"command": "bee", "args": ["-y", 5, "pkg"]},
        "a": {"command": "ay", "type": 3, "env": {"X": "1"}, "cwd": "/"},
        "sse": {"type": "sse", "command": "x"},
        "typed": {"type": "stdio", "command": "t", "args": "single"},
        "nocommand": {"args": []},
        "nullcommand": {"command": null}
      },
      "servers": [
        {"id": "b", "command": "second-b"},
        {"command": "no-id"},
        {"id": "c", "command": null},
        {"id": "d", "command": "dee", "args": ["1", null, "2"], "pin": "x", "importedFrom": "Claude Code"},
        "not an object",
        {"id": "d", "command": "second-d"}
      ],
      "other": 1
    })");
    EXPECT_EQ(diagnostics, "");
    EXPECT_EQ(servers, (std::vector<ServerSpec>{spec("a", "ay"), spec("b", "bee", {"-y", "pkg"}),
                                                spec("typed", "t"), spec("d", "dee", {"1", "2"})}));
}

TEST(McpServerConfig, ParseKeepsDuplicatesAndLabels) {
    const json value = json::parse(R"({"mcpServers": {"x": {"command": "one"}},
                                       "servers": [{"id": "x", "command": "two"}]})");
    EXPECT_EQ(parse(value, "Claude Code"), (std::vector<ServerSpec>{spec("x", "one", {}, "Claude Code"),
                                                                    spec("x", "two", {}, "Claude Code")}));
    EXPECT_TRUE(parse(json::array(), "Halcyrine").empty());
}

TEST(McpServerConfig, FilesWithoutServersGiveNoneAndOnlyNonJsonSaysSo) {
    TempDir dir;
    struct Case {
        std::string content;
        bool complains;
    };
    for (const Case& c : std::vector<Case>{{"", true},
                                           {"[]", false},
                                           {"{}", false},
                                           {"{\"mcpServers\": {}, \"servers\": []}", false},
                                           {"{\"servers\": [", true},
                                           {"{\"servers\": " + std::string(100'000, '[') +
                                                std::string(100'000, ']') + "}",
                                            true},
                                           {"\xff\xfe{}", false}}) {
        SCOPED_TRACE(c.content);
        const auto [servers, diagnostics] = discover_text(dir, c.content);
        EXPECT_TRUE(servers.empty());
        EXPECT_EQ(diagnostics,
                  c.complains ? "halcyrine: " + (dir / "mcp.json").string() + " is not valid JSON; ignoring\n"
                              : "");
    }

    testing::internal::CaptureStderr();
    EXPECT_TRUE(discover_servers(dir / "missing.json").empty());
    EXPECT_TRUE(discover_servers(std::nullopt).empty());
    EXPECT_TRUE(discover_servers(dir.path()).empty());  // a folder cannot be read as a file
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(McpServerConfig, PinFingerprintsTheCommandLine) {
    EXPECT_EQ(pin_of("abc", {}), "55f5729fabebe13f");
    const std::vector<std::string> pins = {pin_of("abc", {"x"}), pin_of("abc", {"x", "y"}),
                                           pin_of("abcx", {}), pin_of("ab", {"c"}), pin_of("", {})};
    for (std::size_t i = 0; i < pins.size(); ++i) {
        EXPECT_EQ(pins[i].size(), 16u);
        EXPECT_EQ(pins[i].find_first_not_of("0123456789abcdef"), std::string::npos) << pins[i];
        EXPECT_NE(pins[i], "55f5729fabebe13f");
        for (std::size_t j = 0; j < i; ++j) EXPECT_NE(pins[i], pins[j]);
    }
}

TEST(McpServerConfig, ImportMergesForeignServersAndWritesTheWrittenForm) {
    TempDir dir;
    const auto path = dir / "data" / "mcp.json";
    std::filesystem::create_directories(path.parent_path());
    writeFile(path, R"({"mcpServers": {"mine": {"command": "m", "env": {"K": "v"}}}})");
    writeFile(dir / "desktop.json", R"({"mcpServers": {"mine": {"command": "other"}, "fs": {"command": "npx",
              "args": ["-y", "server-filesystem"]}}, "projects": {"/p": {"mcpServers": {"inner": {"command": "i"}}}}})");
    writeFile(dir / "code.json",
              R"({"servers": [{"id": "fs", "command": "later"}, {"id": "git", "command": "g"}]})");
    writeFile(dir / "broken.json", "{");

    const auto result = import_from(path, {ImportSource{dir / "missing.json", "Claude Desktop"},
                                           ImportSource{dir / "broken.json", "Claude Desktop"},
                                           ImportSource{dir / "desktop.json", "Claude Desktop"},
                                           ImportSource{dir / "code.json", "Claude Code"}});
    ASSERT_TRUE(result) << result.error();
    const std::vector<ServerSpec> expected = {
        spec("mine", "m"), spec("fs", "npx", {"-y", "server-filesystem"}, "Claude Desktop"),
        spec("git", "g", {}, "Claude Code")};
    EXPECT_EQ(*result, expected);
    EXPECT_EQ(readFile(path),
              "{\n"
              "  \"servers\": [\n"
              "    {\n"
              "      \"args\": [],\n"
              "      \"command\": \"m\",\n"
              "      \"id\": \"mine\",\n"
              "      \"importedFrom\": \"Halcyrine\",\n"
              "      \"pin\": \"" +
                  pin_of("m", {}) +
                  "\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"args\": [\n"
                  "        \"-y\",\n"
                  "        \"server-filesystem\"\n"
                  "      ],\n"
                  "      \"command\": \"npx\",\n"
                  "      \"id\": \"fs\",\n"
                  "      \"importedFrom\": \"Claude Desktop\",\n"
                  "      \"pin\": \"" +
                  pin_of("npx", {"-y", "server-filesystem"}) +
                  "\"\n"
                  "    },\n"
                  "    {\n"
                  "      \"args\": [],\n"
                  "      \"command\": \"g\",\n"
                  "      \"id\": \"git\",\n"
                  "      \"importedFrom\": \"Claude Code\",\n"
                  "      \"pin\": \"" +
                  pin_of("g", {}) +
                  "\"\n"
                  "    }\n"
                  "  ]\n"
                  "}");
    // The written file reads back as the same servers, now all from our own file.
    std::vector<ServerSpec> reread = expected;
    for (ServerSpec& server : reread) server.imported_from = "Halcyrine";
    EXPECT_EQ(discover_servers(path), reread);
}

TEST(McpServerConfig, ImportWithoutSourcesCreatesOrRewritesTheFile) {
    TempDir dir;
    const auto fresh = dir / "new" / "folder" / "mcp.json";
    ASSERT_TRUE(import_from(fresh, {}));
    EXPECT_EQ(readFile(fresh), "{\n  \"servers\": []\n}");

    ::setenv("HOME", (dir / "nohome").c_str(), 1);
    const auto path = dir / "mcp.json";
    writeFile(path, R"({"servers": [{"id": "s", "command": "c", "args": ["a"]}]})");
    const auto result = agent_mcp_stdio::discover::import_foreign(path);
    ASSERT_TRUE(result);
    EXPECT_EQ(*result, std::vector<ServerSpec>{spec("s", "c", {"a"})});
    EXPECT_NE(readFile(path).find("\"pin\": \"" + pin_of("c", {"a"}) + "\""), std::string::npos);
}

TEST(McpServerConfig, ImportNeverReplacesAFileItCannotRead) {
    TempDir dir;
    writeFile(dir / "code.json", R"({"servers": [{"id": "git", "command": "g"}]})");
    const std::vector<ImportSource> sources = {ImportSource{dir / "code.json", "Claude Code"}};

    const auto broken = dir / "broken" / "mcp.json";
    std::filesystem::create_directories(broken.parent_path());
    writeFile(broken, "{\"servers\": [ my notes");
    const auto refused = import_from(broken, sources);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().to_string(),
              "tool error: " + broken.string() + " is not valid JSON; it was left as it is");
    EXPECT_EQ(readFile(broken), "{\"servers\": [ my notes");
    // Nested too deep to be written back: left as it is too.
    const std::string deep = "{\"servers\": [{\"id\": \"x\", \"command\": \"c\", \"notes\": " +
                             std::string(100'000, '[') + std::string(100'000, ']') + "}]}";
    writeFile(broken, deep);
    const auto tooDeep = import_from(broken, sources);
    ASSERT_FALSE(tooDeep);
    EXPECT_EQ(tooDeep.error().to_string(),
              "tool error: " + broken.string() + " is not valid JSON; it was left as it is");
    EXPECT_EQ(readFile(broken), deep);

    if (::geteuid() != 0) {  // root reads every file
        const auto locked = dir / "locked" / "mcp.json";
        std::filesystem::create_directories(locked.parent_path());
        writeFile(locked, "{}");
        ::chmod(locked.c_str(), 0);
        const auto unreadable = import_from(locked, sources);
        ASSERT_FALSE(unreadable);
        EXPECT_EQ(unreadable.error().text(), "read " + locked.string() + ": Permission denied (os error 13)");
        ::chmod(locked.c_str(), 0600);
        EXPECT_EQ(readFile(locked), "{}");
    }

    // A folder that cannot be made is the error; nothing is written.
    writeFile(dir / "plainfile", "x");
    const auto unwritable = import_from(dir / "plainfile" / "mcp.json", sources);
    ASSERT_FALSE(unwritable);
    EXPECT_NE(unwritable.error().text().find("write "), std::string::npos);
}

}  // namespace
