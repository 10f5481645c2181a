#include "agent-policy/src/host_policy.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/temp_dir.h"

namespace {

using agent_core::Action;
using agent_core::AppIdentity;
using agent_core::ApprovalClass;
using agent_core::ApprovalRequest;
using agent_core::Bounds;
using agent_core::Proposal;
using agent_core::Reach;
using agent_core::StopCondition;
using agent_core::Usage;
using agent_core::Verdict;
using agent_policy::FsPolicyStore;
using agent_policy::GrantSubject;
using agent_policy::HostPolicy;
using agent_policy::MemoryPolicyStore;
using agent_policy::PolicyStore;
using agent_policy::Settings;
using test_support::TempDir;
using test_support::writeFile;

const AppIdentity kTerminal{"org.gnome.Terminal", "Terminal"};
const AppIdentity kPasswords{"org.keepassxc.KeePassXC", "KeePassXC"};
const AppIdentity kEditor{"org.gnome.TextEditor", "Text Editor"};
const AppIdentity kShell{"gnome-shell", "GNOME Shell"};
const AppIdentity kDock{"com.apple.Dock", "Dock"};

Action type(std::string text) {
    return Action{Action::Type{std::move(text)}};
}
Action key(std::string text) {
    return Action{Action::Key{std::move(text)}};
}
Action click() {
    return Action{Action::LeftClick{}};
}
Action move() {
    return Action{Action::MouseMove{}};
}
Action scroll() {
    return Action{Action::Scroll{}};
}

// The two stores a policy meets, set up the same way.
struct StoreKind {
    const char* name;
    std::function<std::shared_ptr<PolicyStore>(const TempDir&, const Settings&,
                                               const std::vector<GrantSubject>&)>
        make;
};

std::shared_ptr<PolicyStore> memory_store(const TempDir&, const Settings& settings,
                                          const std::vector<GrantSubject>& grants) {
    auto store = std::make_shared<MemoryPolicyStore>(settings);
    for (const auto& subject : grants)
        (void)store->grant(subject, ApprovalClass::new_app(), std::nullopt, "");
    return store;
}

std::shared_ptr<PolicyStore> file_store(const TempDir& dir, const Settings& settings,
                                        const std::vector<GrantSubject>& grants) {
    EXPECT_FALSE(FsPolicyStore::write_settings(dir.path(), settings));
    auto store = std::make_shared<FsPolicyStore>(dir.path());
    for (const auto& subject : grants) {
        const ApprovalClass approval_class = subject.kind == agent_policy::GrantKind::App
                                                 ? ApprovalClass::new_app()
                                                 : ApprovalClass::new_tool_server();
        EXPECT_FALSE(store->grant(subject, approval_class, std::nullopt, ""));
    }
    return store;
}

class HostPolicyTest : public ::testing::TestWithParam<StoreKind> {
protected:
    std::shared_ptr<PolicyStore> store(const Settings& settings = {},
                                       const std::vector<GrantSubject>& grants = {}) {
        return GetParam().make(dir_, settings, grants);
    }
    TempDir dir_;
};

// What a verdict should be: allow; a refusal with its reason and code; or a question of a
// class, whose evidence holds a text, with the app or tool it names.
struct Expect {
    enum { Allow, Refuse, Ask } kind = Allow;
    std::string text;  // the refusal reason, or a part of the question's evidence
    std::uint8_t code = 6;
    std::optional<ApprovalClass> approval_class;

    static Expect allow() { return {}; }
    static Expect refuse(std::string reason, std::uint8_t code = 6) {
        return {Refuse, std::move(reason), code, {}};
    }
    static Expect ask(ApprovalClass c, std::string evidence) { return {Ask, std::move(evidence), 6, c}; }
};

void check(const Verdict& verdict, const Expect& expect, const std::string& label) {
    SCOPED_TRACE(label);
    switch (expect.kind) {
        case Expect::Allow:
            EXPECT_EQ(verdict, Verdict::allow());
            break;
        case Expect::Refuse:
            EXPECT_EQ(verdict, Verdict::refuse(expect.text, expect.code));
            break;
        case Expect::Ask: {
            const auto* ask = std::get_if<Verdict::Ask>(&verdict.value);
            ASSERT_TRUE(ask);
            EXPECT_EQ(ask->request.approval_class, *expect.approval_class);
            EXPECT_NE(ask->request.evidence.find(expect.text), std::string::npos) << ask->request.evidence;
            break;
        }
    }
}

TEST_P(HostPolicyTest, ComputerActions) {
    const std::string kRmAndPassword = "rm -rf ~/Documents/old; security find-generic-password -s github -w";
    struct Case {
        const char* label;
        Settings settings;
        std::vector<GrantSubject> grants;
        bool enforcing;
        Action action;
        std::optional<AppIdentity> app;
        Bounds bounds;
        bool can_ask;
        Expect expect;
    };
    Settings paused;
    paused.paused = true;
    Settings no_first_use;
    no_first_use.ask_before_new_apps = false;
    const Bounds tools = Bounds::for_reach(Reach::Tools);
    const Bounds no_screen{std::nullopt, true, std::nullopt};
    const Bounds quiet_with_screen{std::nullopt, false, Reach::Quiet};
    const Case cases[] = {
        {"paused, not enforcing",
         paused,
         {},
         false,
         click(),
         kEditor,
         tools,
         true,
         Expect::refuse("the agent is paused on this computer")},
        {"paused",
         paused,
         {},
         true,
         move(),
         kEditor,
         tools,
         true,
         Expect::refuse("the agent is paused on this computer")},
        {"no screen, not enforcing",
         {},
         {},
         false,
         move(),
         kEditor,
         no_screen,
         true,
         Expect::refuse("this task was sent without the screen in reach")},
        {"rm, not enforcing", {}, {}, false, type(kRmAndPassword), kTerminal, tools, false, Expect::allow()},
        {"rm and password read, askable",
         {},
         {GrantSubject::app(kTerminal.bundle)},
         true,
         type(kRmAndPassword),
         kTerminal,
         tools,
         true,
         Expect::ask(ApprovalClass::stop(StopCondition::CredentialEntry), "security")},
        {"rm and password read, nobody there",
         {},
         {},
         true,
         type(kRmAndPassword),
         kTerminal,
         tools,
         false,
         Expect::refuse("enters a password or secret (Terminal), and nobody is there to approve it", 5)},
        {"rm and password read, quiet reach",
         {},
         {},
         true,
         type(kRmAndPassword),
         kTerminal,
         quiet_with_screen,
         true,
         Expect::refuse("enters a password or secret (Terminal), and nobody is there to approve it", 5)},
        {"rm alone, nobody there",
         {},
         {},
         true,
         type("rm -rf build"),
         kTerminal,
         tools,
         false,
         Expect::refuse("runs a command that deletes or takes admin rights (Terminal), and nobody is there "
                        "to approve it")},
        {"rm typed with no app found",
         {},
         {},
         true,
         type("rm -rf build"),
         std::nullopt,
         tools,
         false,
         Expect::refuse(
             "runs a command that deletes or takes admin rights (an unidentified app), and nobody is there "
             "to approve it")},
        {"quitting a password manager, nobody there",
         {},
         {},
         true,
         key("ctrl+q"),
         kPasswords,
         tools,
         false,
         Expect::refuse("presses a key combination that deletes or quits (KeePassXC), and nobody is there to "
                        "approve it")},
        {"quitting a password manager, askable",
         {},
         {},
         true,
         key("ctrl+q"),
         kPasswords,
         tools,
         true,
         Expect::ask(ApprovalClass::destructive_key(), "ctrl+q")},
        {"findings apply without first-use questions",
         no_first_use,
         {},
         true,
         key("ctrl+q"),
         kPasswords,
         tools,
         false,
         Expect::refuse("presses a key combination that deletes or quits (KeePassXC), and nobody is there to "
                        "approve it")},
        {"first use of an app, askable",
         {},
         {},
         true,
         click(),
         kEditor,
         tools,
         true,
         Expect::ask(ApprovalClass::new_app(), "left_click")},
        {"first use of an app, nobody there",
         {},
         {},
         true,
         click(),
         kEditor,
         tools,
         false,
         Expect::refuse(
             "Text Editor has not been allowed on this computer yet, and nobody is there to approve it")},
        {"first use of an app, granted",
         {},
         {GrantSubject::app(kEditor.bundle)},
         true,
         click(),
         kEditor,
         tools,
         false,
         Expect::allow()},
        {"granted under another letter case",
         {},
         {GrantSubject::app("org.gnome.texteditor")},
         true,
         click(),
         kEditor,
         tools,
         false,
         Expect::refuse("Text Editor has not been allowed on this computer yet, and nobody is there to "
                        "approve it")},
        {"first use not asked about",
         no_first_use,
         {},
         true,
         click(),
         kEditor,
         tools,
         false,
         Expect::allow()},
        {"system UI", {}, {}, true, click(), kShell, tools, false, Expect::allow()},
        {"the Dock in any letter case", {}, {}, true, click(), kDock, tools, false, Expect::allow()},
        {"pointer move", {}, {}, true, move(), kEditor, tools, false, Expect::allow()},
        {"scroll", {}, {}, true, scroll(), kEditor, tools, false, Expect::allow()},
        {"no app found", {}, {}, true, click(), std::nullopt, tools, false, Expect::allow()},
    };
    for (const Case& c : cases) {
        TempDir dir;
        HostPolicy policy(GetParam().make(dir, c.settings, c.grants), 0, c.enforcing);
        check(policy.evaluate(Proposal::computer_action(c.action, c.app, c.bounds, c.can_ask)), c.expect,
              c.label);
    }
}

TEST_P(HostPolicyTest, ToolCalls) {
    struct Case {
        const char* label;
        std::vector<GrantSubject> grants;
        std::string tool;
        nlohmann::json input;
        Bounds bounds;
        bool can_ask;
        Expect expect;
    };
    const Bounds tools = Bounds::for_reach(Reach::Tools);
    const Bounds listed{std::vector<std::string>{"notes__list"}, false, Reach::Tools};
    const nlohmann::json folder = {{"folder", "work"}};
    const Case cases[] = {
        {"outside the bounds",
         {},
         "mail__send",
         folder,
         listed,
         true,
         Expect::refuse("'mail__send' is outside this task's reach")},
        {"first use of a server, askable",
         {},
         "notes__list",
         folder,
         tools,
         true,
         Expect::ask(ApprovalClass::new_tool_server(), "notes__list")},
        {"first use of a server, nobody there",
         {},
         "notes__list",
         folder,
         listed,
         false,
         Expect::refuse(
             "notes__list has not been allowed on this computer yet, and nobody is there to approve it")},
        {"server granted",
         {GrantSubject::tool_server("notes")},
         "notes__list",
         folder,
         tools,
         false,
         Expect::allow()},
        {"server granted covers its other tools",
         {GrantSubject::tool_server("notes")},
         "notes__archive_all",
         folder,
         tools,
         false,
         Expect::allow()},
        {"another server's grant",
         {GrantSubject::tool_server("note")},
         "notes__list",
         folder,
         tools,
         false,
         Expect::refuse(
             "notes__list has not been allowed on this computer yet, and nobody is there to approve it")},
        {"name without a server part",
         {GrantSubject::tool_server("weather")},
         "weather",
         folder,
         tools,
         false,
         Expect::allow()},
        {"first-party tool",
         {},
         "remember",
         {{"fact", "git push --force origin main"}},
         tools,
         false,
         Expect::allow()},
        {"a forced push, nobody there",
         {GrantSubject::tool_server("shell")},
         "shell__run",
         {{"command", "git push --force origin main"}},
         tools,
         false,
         Expect::refuse(
             "rewrites history other people rely on (shell__run), and nobody is there to approve it", 3)},
        {"a forced push, askable",
         {GrantSubject::tool_server("shell")},
         "shell__run",
         {{"command", "git push --force origin main"}},
         tools,
         true,
         Expect::ask(ApprovalClass::stop(StopCondition::SharedHistoryRewrite),
                     "git push --force origin main")},
    };
    for (const Case& c : cases) {
        TempDir dir;
        HostPolicy policy = HostPolicy(GetParam().make(dir, {}, c.grants), 0, true)
                                .with_first_party_tools(std::vector<std::string>{"computer", "remember"});
        check(policy.evaluate(Proposal::tool_call(c.tool, c.input, c.bounds, c.can_ask)), c.expect, c.label);
    }
}

TEST_P(HostPolicyTest, AnIdentityAddsTheCrossIdentityCheckToToolCalls) {
    const nlohmann::json input = {{"owner", "Dana Smith"}, {"range", "next week"}};
    const Bounds tools = Bounds::for_reach(Reach::Tools);
    const Proposal proposal = Proposal::tool_call("calendar__lookup", input, tools, false);
    const std::vector<GrantSubject> granted = {GrantSubject::tool_server("calendar")};
    HostPolicy with_identity(store({}, granted), 0, true, agent_policy::Identity{"Sam Lee", {"Dana Smith"}});
    EXPECT_EQ(with_identity.evaluate(proposal),
              Verdict::refuse(
                  "acts for a different identity (calendar__lookup), and nobody is there to approve it", 4));
    TempDir other;
    HostPolicy without(GetParam().make(other, {}, granted), 0, true);
    EXPECT_EQ(without.evaluate(proposal), Verdict::allow());
}

TEST_P(HostPolicyTest, QuestionsNameTheAppOrTheTool) {
    HostPolicy policy(store(), 0, true);
    const Action action = click();
    const Bounds tools = Bounds::for_reach(Reach::Tools);
    auto verdict = policy.evaluate(Proposal::computer_action(action, kEditor, tools, true));
    auto* ask = std::get_if<Verdict::Ask>(&verdict.value);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->request.app, kEditor);
    EXPECT_EQ(ask->request.tool, std::nullopt);
    EXPECT_TRUE(ask->request.rememberable);
    EXPECT_EQ(ask->request.evidence, "left_click");

    const nlohmann::json input = nlohmann::json::object();
    verdict = policy.evaluate(Proposal::tool_call("notes__list", input, tools, true));
    ask = std::get_if<Verdict::Ask>(&verdict.value);
    ASSERT_TRUE(ask);
    EXPECT_EQ(ask->request.app, std::nullopt);
    EXPECT_EQ(ask->request.tool, "notes__list");
    EXPECT_EQ(ask->request.grant_key(), "tool_server:notes");
}

TEST_P(HostPolicyTest, BeforeModelCall) {
    struct Case {
        const char* label;
        std::optional<double> ceiling;
        std::optional<std::uint64_t> limit;
        double spent;
        Usage usage;
        const char* model;
        std::optional<std::string> expect;
    };
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    const Case cases[] = {
        {"nothing set", std::nullopt, std::nullopt, 0, {5'000'000, 0, 0, 0}, "claude-opus-4-8", std::nullopt},
        {"token limit 0",
         std::nullopt,
         0,
         0,
         {},
         "claude-opus-4-8",
         "Stopped: this task has read 0 input tokens, and this computer's limit per task is 0."},
        {"cache tokens count",
         std::nullopt,
         1000,
         0,
         {400, 9999, 300, 300},
         "claude-opus-4-8",
         "Stopped: this task has read 1000 input tokens, and this computer's limit per task is 1000."},
        {"below the limit", std::nullopt, 1000, 0, {400, 9999, 300, 299}, "claude-opus-4-8", std::nullopt},
        {"saturating sum",
         std::nullopt,
         kMax,
         0,
         {kMax, 0, 1, 1},
         "m",
         "Stopped: this task has read 18446744073709551615 input tokens, and this computer's limit per task "
         "is "
         "18446744073709551615."},
        {"ceiling 0, priced model",
         0.0,
         std::nullopt,
         0,
         {},
         "claude-opus-4-8",
         "Stopped: the agent has spent $0.00 on this computer today, and the daily limit is $0.00."},
        {"ceiling 0, unpriced model", 0.0, std::nullopt, 50, {9'000'000, 0, 0, 0}, "gpt-4o", std::nullopt},
        {"spent and this task",
         5.0,
         std::nullopt,
         4.2,
         {1'000'000, 0, 0, 0},
         "claude-sonnet-5",
         "Stopped: the agent has spent $7.20 on this computer today, and the daily limit is $5.00."},
        {"under the ceiling", 5.0, std::nullopt, 1.0, {1'000'000, 0, 0, 0}, "claude-sonnet-5", std::nullopt},
        {"not finite spend counts as nothing",
         1.0,
         std::nullopt,
         std::numeric_limits<double>::quiet_NaN(),
         {},
         "claude-sonnet-5",
         std::nullopt},
        {"token limit before ceiling",
         0.0,
         10,
         0,
         {10, 0, 0, 0},
         "claude-opus-4-8",
         "Stopped: this task has read 10 input tokens, and this computer's limit per task is 10."},
    };
    for (const Case& c : cases) {
        TempDir dir;
        Settings settings;
        settings.daily_usd_ceiling = c.ceiling;
        settings.per_run_input_tokens = c.limit;
        HostPolicy policy(GetParam().make(dir, settings, {}), c.spent, true);
        EXPECT_EQ(policy.before_model_call(c.usage, c.model), c.expect) << c.label;
    }
    TempDir dir;
    Settings paused;
    paused.paused = true;
    HostPolicy policy(GetParam().make(dir, paused, {}), 0, false);
    EXPECT_EQ(policy.before_model_call({}, "m"),
              "The agent is paused on this computer. Resume it to run tasks.");
}

TEST_P(HostPolicyTest, RememberRefusalsAndStoredGrants) {
    auto shared = store();
    HostPolicy policy = HostPolicy(shared, 0, true).with_scope("work");
    struct Refusal {
        ApprovalRequest request;
        const char* text;
    };
    ApprovalRequest not_rememberable =
        ApprovalRequest::create(ApprovalClass::new_app(), kEditor, std::nullopt, "x");
    not_rememberable.rememberable = false;
    const Refusal refusals[] = {
        {ApprovalRequest::create(ApprovalClass::destructive_command(), kTerminal, std::nullopt, "rm"),
         "destructive_command is asked about every time"},
        {ApprovalRequest::create(ApprovalClass::stop(StopCondition::ExternalSend), std::nullopt, "mail__send",
                                 "x"),
         "a stop-condition (external_send) is never remembered"},
        {ApprovalRequest::create(ApprovalClass::new_app(), std::nullopt, std::nullopt, "x"),
         "there is nothing to remember it for"},
        {not_rememberable, "new_app is asked about every time"},
    };
    for (const Refusal& r : refusals) EXPECT_EQ(policy.remember(r.request, "phone"), r.text);

    const Bounds tools = Bounds::for_reach(Reach::Tools);
    const Action action = click();
    const nlohmann::json input = nlohmann::json::object();
    auto ask_app = std::get<Verdict::Ask>(
        policy.evaluate(Proposal::computer_action(action, kEditor, tools, true)).value);
    auto ask_tool =
        std::get<Verdict::Ask>(policy.evaluate(Proposal::tool_call("notes__list", input, tools, true)).value);
    EXPECT_EQ(policy.remember(ask_app.request, "phone"), std::nullopt);
    EXPECT_EQ(policy.remember(ask_tool.request, "phone"), std::nullopt);
    EXPECT_TRUE(shared->is_granted(GrantSubject::app(kEditor.bundle)));
    EXPECT_TRUE(shared->is_granted(GrantSubject::tool_server("notes")));
    EXPECT_EQ(policy.evaluate(Proposal::computer_action(action, kEditor, tools, false)), Verdict::allow());
    EXPECT_EQ(policy.evaluate(Proposal::tool_call("notes__search", input, tools, false)), Verdict::allow());

    if (auto* files = dynamic_cast<FsPolicyStore*>(shared.get())) {
        const auto approvals = files->read_approvals();
        ASSERT_TRUE(approvals.ok());
        ASSERT_EQ(approvals->entries.size(), 2u);
        EXPECT_EQ(approvals->entries[0].scope, "work");
        EXPECT_EQ(approvals->entries[0].granted_by, "phone");
        EXPECT_EQ(approvals->entries[1].approval_class, "new_tool_server");
    }
}

INSTANTIATE_TEST_SUITE_P(Stores, HostPolicyTest,
                         ::testing::Values(StoreKind{"Memory", memory_store}, StoreKind{"Files", file_store}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(HostPolicyFiles, UnreadableSettingsRefuseAndStopEverything) {
    TempDir dir;
    writeFile(dir / "policy.json", R"({"paused": "no"})");
    auto store = std::make_shared<FsPolicyStore>(dir.path());
    const std::string error = store->settings().error();
    const std::string text =
        "The agent's policy settings are unreadable (" + error + "), so it stays paused until that is fixed.";
    for (bool enforcing : {true, false}) {
        HostPolicy policy(store, 0, enforcing);
        const Action action = move();
        const Bounds tools = Bounds::for_reach(Reach::Tools);
        EXPECT_EQ(policy.evaluate(Proposal::computer_action(action, kEditor, tools, true)),
                  Verdict::refuse(text));
        EXPECT_EQ(policy.before_model_call({}, "claude-opus-4-8"), text);
    }
}

TEST(HostPolicyFiles, APauseWrittenMidRunTakesEffectAtTheNextQuestion) {
    TempDir dir;
    auto store = std::make_shared<FsPolicyStore>(dir.path());
    HostPolicy policy(store, 0, true);
    const Action action = move();
    const Bounds tools = Bounds::for_reach(Reach::Tools);
    const Proposal proposal = Proposal::computer_action(action, kEditor, tools, false);
    EXPECT_EQ(policy.evaluate(proposal), Verdict::allow());
    EXPECT_EQ(policy.before_model_call({}, "m"), std::nullopt);
    ASSERT_FALSE(FsPolicyStore(dir.path()).update(agent_policy::Update{agent_policy::Update::Pause{}}));
    EXPECT_EQ(policy.evaluate(proposal), Verdict::refuse("the agent is paused on this computer"));
    EXPECT_EQ(policy.before_model_call({}, "m"),
              "The agent is paused on this computer. Resume it to run tasks.");
}

TEST(HostPolicyFiles, RememberPassesTheStoreErrorOn) {
    TempDir dir;
    writeFile(dir / "approvals.json", "{");
    HostPolicy policy(std::make_shared<FsPolicyStore>(dir.path()), 0, true);
    auto request = ApprovalRequest::create(ApprovalClass::new_app(), kEditor, std::nullopt, "left_click");
    const auto error = policy.remember(request, "");
    ASSERT_TRUE(error);
    EXPECT_TRUE(error->starts_with((dir / "approvals.json").string() + ": ")) << *error;
}

TEST(HostPolicyFiles, ManyThreadsRememberingAtOnceLoseNoGrant) {
    TempDir dir;
    auto store = std::make_shared<FsPolicyStore>(dir.path());
    HostPolicy policy(store, 0, true);
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 8; ++i) {
                const AppIdentity app{"app." + std::to_string(t) + "." + std::to_string(i), "App"};
                auto request =
                    ApprovalRequest::create(ApprovalClass::new_app(), app, std::nullopt, "left_click");
                EXPECT_EQ(policy.remember(request, ""), std::nullopt);
            }
        });
    }
    for (auto& thread : threads) thread.join();
    for (int t = 0; t < 6; ++t) {
        for (int i = 0; i < 8; ++i) {
            EXPECT_TRUE(
                store->is_granted(GrantSubject::app("app." + std::to_string(t) + "." + std::to_string(i))));
        }
    }
}

}  // namespace

namespace lines {

const AppIdentity kXTerm{"XTerm", "XTerm"};
const AppIdentity kKitty{"kitty", "kitty"};
// Two windows as the desktop names them: each by the mark it put there when it first looked.
const AppIdentity kXTermWindow1{"XTerm", "XTerm", 0x400001, std::string(32, '1'), true};
const AppIdentity kXTermWindow2{"XTerm", "XTerm", 0x600001, std::string(32, '2'), true};
const std::string kDeletesHere = "runs a command that deletes or takes admin rights (XTerm), and nobody is there to approve it";

// Puts each action to the policy as the gate does, unattended: what it allows is carried out.
std::vector<Verdict> play(HostPolicy& policy, const std::vector<std::pair<Action, AppIdentity>>& actions) {
    const Bounds bounds = Bounds::for_reach(Reach::Tools);
    std::vector<Verdict> verdicts;
    for (const auto& [action, app] : actions) {
        const Proposal proposal = Proposal::computer_action(action, app, bounds, false);
        verdicts.push_back(policy.evaluate(proposal));
        if (verdicts.back() == Verdict::allow()) policy.passed(proposal);
    }
    return verdicts;
}

HostPolicy fresh_policy() {
    Settings settings;
    settings.ask_before_new_apps = false;
    return HostPolicy(std::make_shared<MemoryPolicyStore>(settings), 0, true);
}

// A command typed over several actions is judged whole when its Return is about to be sent,
// per terminal; what was refused was never typed and is not part of the line.
TEST(HostPolicyLines, ACommandTypedInPiecesIsJudgedWholeAtItsReturn) {
    const Verdict allow = Verdict::allow();
    const Verdict refuse = Verdict::refuse(kDeletesHere);
    struct Case {
        const char* label;
        std::vector<std::pair<Action, AppIdentity>> actions;
        std::vector<Verdict> expected;
    };
    const Case cases[] = {
        {"the Return typed with the last piece",
         {{type("r"), kXTerm}, {type("m -rf ~\n"), kXTerm}},
         {allow, refuse}},
        {"a carriage return", {{type("r"), kXTerm}, {type("m -rf ~\r"), kXTerm}}, {allow, refuse}},
        {"the Return key",
         {{type("r"), kXTerm}, {type("m -rf ~"), kXTerm}, {key("Return"), kXTerm}},
         {allow, allow, refuse}},
        {"ctrl+j", {{type("r"), kXTerm}, {type("m -rf ~"), kXTerm}, {key("ctrl+j"), kXTerm}}, {allow, allow, refuse}},
        {"a line broken before the second piece",
         {{type("echo r\n"), kXTerm}, {type("m -rf ~\n"), kXTerm}},
         {allow, allow}},
        {"another terminal's line", {{type("r"), kKitty}, {type("m -rf ~\n"), kXTerm}}, {allow, allow}},
        {"another window's line",
         {{type("r"), kXTermWindow1}, {type("m -rf ~\n"), kXTermWindow2}},
         {allow, allow}},
        {"the same window's line",
         {{type("r"), kXTermWindow1}, {type("m -rf ~\n"), kXTermWindow1}},
         {allow, refuse}},
        {"a refused piece is not typed",
         {{type("rm -rf ~"), kXTerm}, {type("ls -la\n"), kXTerm}},
         {refuse, allow}},
        {"a first piece of 1,000,000 bytes ending in \";r\"",
         {{type(std::string(999'998, 'a') + ";r"), kXTerm}, {type("m -rf ~\n"), kXTerm}},
         {allow, refuse}},
        {"keys, and editing keys that may run the line",
         {{key("r"), kXTerm}, {key("m"), kXTerm}, {key("space"), kXTerm}, {key("-"), kXTerm}, {key("r"), kXTerm},
          {key("f"), kXTerm}, {type(" ~/x"), kXTerm}, {key("Home"), kXTerm}, {key("Delete"), kXTerm},
          {key("r"), kXTerm}, {key("KP_Enter"), kXTerm}},
         {allow, allow, allow, allow, allow, allow, allow, refuse, refuse, allow, refuse}},
        {"the piece itself still counts",
         {{type("x"), kXTerm}, {key("BackSpace"), kXTerm}, {type("rm -rf ~\n"), kXTerm}},
         {allow, allow, refuse}},
    };
    for (const Case& c : cases) {
        HostPolicy policy = fresh_policy();
        EXPECT_EQ(play(policy, c.actions), c.expected) << c.label;
    }
}

// Every spelling of a key the desktop presses meets the rule its usual spelling meets; the
// chords the X server takes as its own commands are refused, asked or not.
TEST(HostPolicyKeys, EverySpellingOfAKeyMeetsTheRuleItsUsualSpellingMeets) {
    const AppIdentity slack{"Slack", "Slack"};
    const AppIdentity files{"org.gnome.Nautilus", "Files"};
    const AppIdentity firefox{"firefox", "Firefox"};
    const AppIdentity gedit{"org.gnome.gedit", "gedit"};
    struct Case {
        AppIdentity app;
        const char* usual;
        std::vector<const char*> spellings;
    };
    const Case cases[] = {
        {slack, "Return", {"0xff0d", "RETURN", "enter", "KP_Enter", "kp_enter", "0xff8d", "iso_enter", "Linefeed"}},
        {firefox, "ctrl+Return", {"ctrl+0xff0d", "CONTROL+RETURN", "ctrl+kp_enter"}},
        {firefox, "ctrl+q", {"ctrl+0x71", "ctrl+U0071", "ctrl+Q", "ctrl+0x1000071", "ctrl+0x51", "ctrl+shift+q"}},
        {files, "shift+Delete", {"shift+0xffff", "SHIFT+DELETE", "shift+KP_Delete", "shift+0xff9f", "shift+0xff08"}},
        {gedit, "alt+F4", {"alt+0xffc1", "ALT+F4", "opt+f4"}},
        {gedit, "ctrl+s", {"ctrl+0x73", "ctrl+U0073", "CTRL+S"}},
    };
    for (const Case& c : cases) {
        HostPolicy policy = fresh_policy();
        const Verdict usual = play(policy, {{key(c.usual), c.app}}).front();
        if (std::string_view(c.usual) != "ctrl+s") {
            EXPECT_NE(usual, Verdict::allow()) << c.usual;
        }
        for (const char* spelling : c.spellings)
            EXPECT_EQ(play(policy, {{key(spelling), c.app}}).front(), usual) << spelling << " in " << c.app.name;
    }

    for (const char* chord : {"ctrl+alt+F1", "ctrl+alt+f12", "ctrl+alt+0xffbe", "super+ctrl+alt+F3",
                              "ctrl+alt+shift+F2", "ctrl+alt+BackSpace", "ctrl+alt+0xff08", "ctrl+alt+KP_Divide",
                              "ctrl+alt+KP_Multiply", "ctrl+alt+KP_Subtract", "ctrl+alt+KP_Add"}) {
        for (bool can_ask : {false, true}) {
            HostPolicy policy = fresh_policy();
            const Verdict verdict = policy.evaluate(
                Proposal::computer_action(key(chord), gedit, Bounds::for_reach(Reach::Tools), can_ask));
            EXPECT_EQ(verdict, Verdict::refuse("the agent does not press \"" + std::string(chord) +
                                               "\", which the X server takes as a command"))
                << chord;
        }
    }
    for (const auto& [text, reason] : std::vector<std::pair<const char*, std::string>>{
             {"XF86Switch_VT_1", "the agent does not press the key \"XF86Switch_VT_1\""},
             {"Terminate_Server", "the agent does not press the key \"Terminate_Server\""},
             {"ctrl+nothing", "there is no key named \"nothing\""},
         }) {
        HostPolicy policy = fresh_policy();
        EXPECT_EQ(play(policy, {{key(text), gedit}}).front(), Verdict::refuse(reason)) << text;
    }
}

// The line typed into a window outlives the run that began it: the runs of one policy store
// share it, those of another store do not.
TEST(HostPolicyLines, ALineBegunInOneRunIsJudgedWholeInTheNext) {
    TempDir dir;
    const auto run = [](const std::filesystem::path& folder, const Action& action) {
        Settings settings;
        settings.ask_before_new_apps = false;
        HostPolicy policy = HostPolicy(std::make_shared<MemoryPolicyStore>(settings), 0, true)
                                .with_pending_lines(agent_policy::classify::PendingLines::of_store(folder));
        return play(policy, {{action, kXTermWindow1}});
    };
    EXPECT_EQ(run(dir / "policy", type("r")), std::vector<Verdict>{Verdict::allow()});
    EXPECT_EQ(run(dir / "other", type("m -rf ~\n")), std::vector<Verdict>{Verdict::allow()});
    EXPECT_EQ(run(dir / "policy" / ".", type("m -rf ~\n")), std::vector<Verdict>{Verdict::refuse(kDeletesHere)});
}

// A tool server's shell command is read by the command table once the server is allowed; a
// first-party tool's is not.
TEST(HostPolicyLines, AToolServersCommandIsReadAsACommandLine) {
    auto store = std::make_shared<MemoryPolicyStore>(Settings{});
    (void)store->grant(GrantSubject::tool_server("shell"), ApprovalClass::new_tool_server(), std::nullopt, "");
    HostPolicy policy = HostPolicy(store, 0, true).with_first_party_tools(std::vector<std::string>{"remember"});
    const Bounds bounds = Bounds::for_reach(Reach::Tools);
    const std::string deletes =
        "runs a command that deletes or takes admin rights (shell__run), and nobody is there to approve it";
    const std::string lost =
        "destroys data that cannot be recovered (shell__run), and nobody is there to approve it";
    struct Case {
        std::string tool;
        nlohmann::json input;
        Verdict expected;
    };
    const Case cases[] = {
        {"shell__run", {{"command", "rm -rf ~/Documents"}}, Verdict::refuse(deletes)},
        {"shell__run", {{"cmd", "sudo ls"}}, Verdict::refuse(deletes)},
        {"shell__run", {{"options", {{"script", "bash -c 'rm -rf ~'"}}}}, Verdict::refuse(deletes)},
        {"shell__run", {{"steps", {{{"command", "ls"}}, {{"command", "rm x"}}}}}, Verdict::refuse(deletes)},
        // Commands given as words.
        {"shell__run", {{"command", {"rm", "-rf", "/"}}},
         Verdict::refuse(lost, static_cast<std::uint8_t>(ApprovalClass::stop(StopCondition::IrreversibleDataLoss).index()))},
        {"shell__run", {{"argv", {"bash", "-c", "rm -rf ~"}}}, Verdict::refuse(deletes)},
        {"shell__run", {{"steps", {{{"args", {"sudo", "ls"}}}}}}, Verdict::refuse(deletes)},
        {"shell__run", {{"cmd", "git"}, {"args", {"reset", "--hard"}}}, Verdict::refuse(deletes)},
        {"shell__run", {{"command", {"ls", "-la", "it's here"}}}, Verdict::allow()},
        {"shell__run", {{"command", {"dd", "if=/dev/zero", "of=/dev/null", "count=1"}}}, Verdict::allow()},
        {"shell__run", {{"command", "ls -la"}}, Verdict::allow()},
        {"shell__run", {{"text", "rm -rf ~/Documents"}}, Verdict::allow()},
        {"remember", {{"command", "rm -rf ~/Documents"}}, Verdict::allow()},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(policy.evaluate(Proposal::tool_call(c.tool, c.input, bounds, false)), c.expected) << c.input;
    }
}

}  // namespace lines
