// Notifications on a real session bus: this program runs itself again in a private D-Bus
// session that activates no services, where the child starts a notification service of its own (GDBus,
// recording every Notify call) and posts through DbusNotifier; the child prints what the service received,
// one JSON object a line, and the test reads it.

#include "platform/linux/dbus_notifier.h"
#include "tests/support/process.h"
#include "tests/support/scenario_child.h"
#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

// Carries the scenario name from the parent test to the child: receivedIn() and the no-bus test
// put it in the child's environment, and runScenarioIfAsked() is given the same variable to look
// for.
constexpr const char* kScenarioVariable = "VELMORA_NOTIFIER_SCENARIO";

// GDBus checks incoming calls against this description before it hands them on, so onCall() can
// unpack a Notify call as susssasa{sv}i without testing its type. A changed argument here needs
// the same change in that format string.
constexpr const char* kIntrospection = R"(<node>
  <interface name="org.freedesktop.Notifications">
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
  </interface>
</node>)";

// A notification service on the session bus, on a thread of its own: it owns the well-known
// name and records each Notify call.
class TestNotificationService {
public:
    explicit TestNotificationService(std::vector<std::string> capabilities)
        : capabilities_(std::move(capabilities)) {
        // Started in the constructor body because thread_ is declared before loop_, lock_ and the
        // flags. From the initializer list, serve() could use those members before they were
        // initialized.
        thread_ = std::thread([this] { serve(); });
        // Once the constructor returns, the name is owned, so a post made next finds a listener.
        // Waiting on failed_ as well ends the wait early when setup goes wrong.
        if (!test_support::waitUntil([this] {
                std::lock_guard guard(lock_);
                return owned_ || failed_;
            }) ||
            failed_) {
            throw std::runtime_error("the test notification service did not get its name");
        }
    }
    ~TestNotificationService() {
        // loop_ was written on the service thread, but before owned_ was set under lock_, and the
        // constructor saw owned_ under the same lock. The acquired callback is dispatched by the
        // loop, so the loop is already running and the quit takes effect.
        g_main_loop_quit(loop_);
        thread_.join();
    }

    // Returns a copy, because the service thread may append to calls_ while the caller reads.
    std::vector<nlohmann::json> calls() const {
        std::lock_guard guard(lock_);
        return calls_;
    }

private:
    void serve() {
        GMainContext* context = g_main_context_new();
        // GDBus delivers method calls and name callbacks to the context that is the thread default
        // at registration. Without this push they would go to the global default context, which
        // loop_ does not run.
        g_main_context_push_thread_default(context);
        loop_ = g_main_loop_new(context, FALSE);
        GError* error = nullptr;
        GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
        GDBusNodeInfo* node = bus ? g_dbus_node_info_new_for_xml(kIntrospection, &error) : nullptr;
        // The two null entries are the property getter and setter; the interface declares no
        // properties.
        static const GDBusInterfaceVTable vtable = {&TestNotificationService::onCall, nullptr, nullptr, {}};
        guint registration = 0;
        guint owner = 0;
        if (node) {
            // The object is registered before the name is requested, so a client that sees the
            // name owned also finds the object behind it.
            registration = g_dbus_connection_register_object(
                bus, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this, nullptr, &error);
            // The first callback runs when the name is acquired, the second when it is lost or
            // cannot be had, for example because another connection holds it.
            owner = g_bus_own_name_on_connection(
                bus, "org.freedesktop.Notifications", G_BUS_NAME_OWNER_FLAGS_NONE,
                [](GDBusConnection*, const gchar*, gpointer self) {
                    auto* service = static_cast<TestNotificationService*>(self);
                    std::lock_guard guard(service->lock_);
                    service->owned_ = true;
                },
                [](GDBusConnection*, const gchar*, gpointer self) {
                    auto* service = static_cast<TestNotificationService*>(self);
                    std::lock_guard guard(service->lock_);
                    service->failed_ = true;
                },
                this, nullptr);
        }
        // Reached when connecting, parsing the XML or registering fails. The guard ends with this
        // block, before the loop starts; held any longer, it would deadlock the callbacks that
        // take lock_.
        if (error) {
            std::fprintf(stderr, "test notification service: %s\n", error->message);
            g_error_free(error);
            std::lock_guard guard(lock_);
            failed_ = true;
        }
        // Blocks until the destructor quits the loop. The cleanup below stays on this thread,
        // since a thread-default context must be popped by the thread that pushed it.
        g_main_loop_run(loop_);
        if (owner) g_bus_unown_name(owner);
        if (registration) g_dbus_connection_unregister_object(bus, registration);
        if (node) g_dbus_node_info_unref(node);
        if (bus) g_object_unref(bus);
        g_main_loop_unref(loop_);
        g_main_context_pop_thread_default(context);
        g_main_context_unref(context);
    }

    // Runs on the service thread, and each path answers the invocation exactly once. The interface
    // has two methods, so whatever is not GetCapabilities is Notify. capabilities_ is const and
    // needs no lock.
    static void onCall(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                       GVariant* parameters, GDBusMethodInvocation* invocation, gpointer self) {
        auto* service = static_cast<TestNotificationService*>(self);
        if (g_strcmp0(method, "GetCapabilities") == 0) {
            GVariantBuilder list;
            g_variant_builder_init(&list, G_VARIANT_TYPE("as"));
            for (const auto& capability : service->capabilities_)
                g_variant_builder_add(&list, "s", capability.c_str());
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(as)", &list));
            return;
        }
        const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
        guint32 replaces = 0;
        GVariantIter* actions = nullptr;
        GVariantIter* hints = nullptr;
        gint32 expiry = 0;
        // The & formats lend strings owned by parameters, which the JSON object below copies. The
        // two iterators are newly allocated and must be freed here.
        g_variant_get(parameters, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions,
                      &hints, &expiry);
        nlohmann::json call = {{"app", app},
                               {"replaces", replaces},
                               {"icon", icon},
                               {"title", summary},
                               {"body", body},
                               {"actions", g_variant_iter_n_children(actions)},
                               {"hints", g_variant_iter_n_children(hints)},
                               {"expiry", expiry}};
        g_variant_iter_free(actions);
        g_variant_iter_free(hints);
        std::uint32_t id = 0;
        {
            // The call is recorded before the reply goes out, so a client that has its reply can
            // rely on calls_ holding the entry. The id is the new size: 1 for the first call, 2
            // for the second, so it is not 0.
            std::lock_guard guard(service->lock_);
            service->calls_.push_back(std::move(call));
            id = static_cast<std::uint32_t>(service->calls_.size());
        }
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(u)", id));
    }

    const std::vector<std::string> capabilities_;
    std::thread thread_;
    // Created and released by serve(); the destructor uses it only to quit.
    GMainLoop* loop_ = nullptr;
    mutable std::mutex lock_;
    // lock_ guards both flags and calls_, which the service thread writes and the test's thread
    // polls.
    bool owned_ = false;
    bool failed_ = false;
    std::vector<nlohmann::json> calls_;
};

std::string repeated(const std::string& unit, int count) {
    std::string text;
    for (int i = 0; i < count; ++i) text += unit;
    return text;
}

// The texts every scenario posts: a long title and body of multi-code-point characters, and
// markup characters.
const std::string kFlag = "\xF0\x9F\x87\xA9\xF0\x9F\x87\xAA";
// One flag more than the 60 the tests expect back. Each flag is two code points and 8 bytes, so
// 488 bytes go in and 480 should arrive; a cut that counted code points would leave 30 flags.
const std::string kLongTitle = repeated(kFlag, 61);
// Again one over the limit: 181 characters of 3 bytes make 543 bytes, and 180 characters, or 540
// bytes, should remain.
const std::string kLongBody = repeated("e\xCC\x81", 181);  // e + combining acute: one character each
const std::string kMarkupBody = "R&D <b>done</b>";

// dump() without an indent escapes line breaks inside strings, which keeps each call on one line
// for receivedIn() to split.
int printCalls(const std::vector<nlohmann::json>& calls) {
    for (const auto& call : calls) std::printf("%s\n", call.dump().c_str());
    return 0;
}

// The result becomes the child's exit code: 0 after printing, 1 if the two posts do not arrive in
// time. before is the number of calls the service had already recorded.
int postAndReport(TestNotificationService& service, platform::Notifier& notifier, std::size_t before) {
    notifier.requestAuthorization();
    notifier.notify(kLongTitle, kLongBody);
    notifier.notify("Tidy the downloads", kMarkupBody);
    // An extra call recorded by now still passes this wait but is printed too, so the parent's
    // check for exactly two calls catches it.
    if (!test_support::waitUntil([&] { return service.calls().size() >= before + 2; })) {
        std::fprintf(stderr, "the service received %zu calls\n", service.calls().size());
        return 1;
    }
    return printCalls(service.calls());
}

// The notifier exists before any service and outlives it. An unknown name gives 2, distinct from
// the 1 of a missed delivery.
int runScenario(const std::string& name) {
    platform::DbusNotifier notifier;
    if (name == "plain") {
        TestNotificationService service({"body"});
        return postAndReport(service, notifier, 0);
    }
    if (name == "markup") {
        TestNotificationService service({"body", "body-markup"});
        return postAndReport(service, notifier, 0);
    }
    if (name == "service-later") {
        // Nobody listens yet: the post returns and is lost; a service started afterwards gets
        // the next posts on the same notifier.
        notifier.notify("lost", "nobody listens");
        TestNotificationService service({"body"});
        return postAndReport(service, notifier, 0);
    }
    // There is no service to ask, so the exit code is the whole result: reaching the return shows
    // that notify() came back.
    if (name == "no-bus") {
        notifier.notify("lost", "no bus at all");
        return 0;
    }
    return 2;
}

// Initialized before main(), and below the text constants on purpose: variables in one source file
// are initialized from top to bottom, so a scenario run from here finds kLongTitle and the others
// ready.
const int childRun = test_support::runScenarioIfAsked(
    kScenarioVariable, {{"plain", [] { return runScenario("plain"); }},
                        {"markup", [] { return runScenario("markup"); }},
                        {"service-later", [] { return runScenario("service-later"); }},
                        {"no-bus", [] { return runScenario("no-bus"); }}});

// Runs the scenario on a private session bus; the JSON lines it printed, or a failure.
std::vector<nlohmann::json> receivedIn(const std::string& scenario) {
    test_support::TempDir home;
    auto env = test_support::privateHomeEnvironment(home.path());
    env[kScenarioVariable] = scenario;
    const auto result = test_support::runInSessionBus({test_support::selfExecutable()}, env, home.path(),
                                                      test_support::SessionBus::withoutSecretService);
    // EXPECT rather than ASSERT, because a function that returns a value cannot use gtest's fatal
    // checks. The callers' size checks stop a test whose child failed early.
    EXPECT_EQ(result.exitCode, 0) << result.output;
    std::vector<nlohmann::json> calls;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        // Other output, such as error messages, is passed over instead of being parsed as JSON.
        if (line.starts_with("{")) calls.push_back(nlohmann::json::parse(line));
    }
    return calls;
}

class DbusNotifierTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure in SetUp() keeps the test body from running, so a missing program shows
        // up as this message.
        ASSERT_TRUE(test_support::haveProgram("dbus-run-session"))
            << "dbus-run-session is missing (scripts/deps.sh installs it)";
    }
};

TEST_F(DbusNotifierTest, TheServiceGetsEachNotificationWithItsTextsCut) {
    const auto calls = receivedIn("plain");
    // Fatal, because indexing a shorter vector below would be undefined.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0]["app"], "Velmora");
    EXPECT_EQ(calls[0]["title"], repeated(kFlag, 60));
    EXPECT_EQ(calls[0]["body"], repeated("e\xCC\x81", 180));
    EXPECT_EQ(calls[0]["replaces"], 0);
    EXPECT_EQ(calls[0]["icon"], "");
    EXPECT_EQ(calls[0]["actions"], 0);
    EXPECT_EQ(calls[0]["hints"], 0);
    EXPECT_EQ(calls[0]["expiry"], -1);
    // A service that shows bodies as plain text gets them as they are.
    EXPECT_EQ(calls[1]["title"], "Tidy the downloads");
    EXPECT_EQ(calls[1]["body"], kMarkupBody);
}

TEST_F(DbusNotifierTest, AServiceThatReadsMarkupGetsTheBodyEscaped) {
    const auto calls = receivedIn("markup");
    ASSERT_EQ(calls.size(), 2u);
    // The same text arrives unchanged in the plain scenario; what differs is the "body-markup"
    // capability the service announces.
    EXPECT_EQ(calls[1]["body"], "R&amp;D &lt;b&gt;done&lt;/b&gt;");
}

TEST_F(DbusNotifierTest, WithoutAServiceNothingIsShownAndALaterServiceGetsTheNextOnes) {
    const auto calls = receivedIn("service-later");
    ASSERT_EQ(calls.size(), 2u);
    // Had the early post been queued and delivered later, "lost" would be the first title and the
    // count would be three.
    EXPECT_EQ(calls[0]["title"], repeated(kFlag, 60));
}

TEST_F(DbusNotifierTest, WithoutABusPostingReturnsQuietly) {
    test_support::TempDir home;
    auto env = test_support::privateHomeEnvironment(home.path());
    env[kScenarioVariable] = "no-bus";
    // Run without a private session, and with the bus address removed so that an address inherited
    // from the desktop is not used.
    const auto result =
        test_support::runProcess({"env", "-u", "DBUS_SESSION_BUS_ADDRESS", test_support::selfExecutable()},
                                 env, std::chrono::seconds(60));
    EXPECT_EQ(result.exitCode, 0) << result.output;
}

}  // namespace
