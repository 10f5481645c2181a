// Choosing the relay endpoint: the launch argument, the stored setting and its clean-up, and the
// probe of the default relay host, against a fake probe and against real HTTPS servers on
// 127.0.0.1 reached through libcurl.

#include "app/host/relay_endpoint_choice.h"
#include "platform/fake/fake_reachability_probe.h"
#include "platform/linux/curl_reachability_probe.h"
#include "tests/support/process.h"
#include "tests/support/temp_dir.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <nlohmann/json.hpp>

namespace {

using test_support::readFile;
using test_support::writeFile;

constexpr const char* kDefault = "wss://relay.example/ws";
constexpr const char* kLegacy = "wss://old-relay.example/ws";
constexpr const char* kFallback = "wss://fallback.example/ws";

// Merges `extra` over the three endpoints at the top level, so a key given in both takes the value
// from `extra`. Writing the endpoints into the file keeps the table test independent of the
// compiled-in ones.
void writeSettings(const std::filesystem::path& file, const nlohmann::json& extra) {
    nlohmann::json json = {{"defaultRelayURL", kDefault},
                           {"legacyRelayURL", kLegacy},
                           {"fallbackRelayURL", kFallback}};
    json.update(extra);
    writeFile(file, json.dump());
}

// Each row runs one choice on its own settings file, then checks both the returned URL and what is
// left on disk, because choosing may also delete the stored setting. Rows that expect the stored
// URL while the default is silent show that the result does not come from the probe.
TEST(RelayEndpointChoice, LaunchArgumentStoredSettingAndProbeInThatOrder) {
    const struct {
        const char* name;
        std::vector<std::string> arguments;
        nlohmann::json stored;  // null: no "relayURL"
        bool defaultAnswers;
        std::optional<std::string> chosen;
        // Only has an effect when `stored` is not null; with nothing stored the key is expected to
        // be absent whatever this says.
        bool storedKept;
    } cases[] = {
        {"argument wins over the setting", {"--relay", "wss://mine.example/ws"}, "wss://stored.example/ws",
         true, "wss://mine.example/ws", true},
        {"argument wins, a built-in setting is still deleted", {"--relay", "ws://127.0.0.1:9/x"}, kFallback,
         true, "ws://127.0.0.1:9/x", false},
        {"--relay as the last argument is ignored", {"-v", "--relay"}, "wss://stored.example/ws", true,
         "wss://stored.example/ws", true},
        {"an unusable --relay value falls through", {"--relay", "not a url"}, nullptr, true, kDefault, true},
        {"stored setting used", {}, "wss://stored.example/ws", false, "wss://stored.example/ws", true},
        {"stored setting with spaces around it used trimmed", {}, " wss://stored.example/ws\n", false,
         "wss://stored.example/ws", true},
        {"blank setting deleted, the probe decides", {}, "  \t\n", true, kDefault, false},
        {"setting equal to the default deleted", {}, kDefault, false, kFallback, false},
        {"setting equal to the legacy endpoint with spaces deleted", {}, std::string(" ") + kLegacy + " ",
         true, kDefault, false},
        {"setting equal to the fallback deleted", {}, kFallback, true, kDefault, false},
        {"a non-string setting is left alone", {}, 42, true, kDefault, true},
        {"nothing stored, default answers", {}, nullptr, true, kDefault, true},
        {"nothing stored, default silent", {}, nullptr, false, kFallback, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::TempDir dir;
        const auto file = dir / "settings.json";
        // Each inner pair starts with a string, so nlohmann builds an object here and not an
        // array. "theme" is written beside the setting to show later that deleting one key leaves
        // the others.
        writeSettings(file, c.stored.is_null() ? nlohmann::json::object()
                                               : nlohmann::json{{"relayURL", c.stored}, {"theme", "dark"}});
        platform::FakeReachabilityProbe probe;
        // Without this call the fake probe reports the default as silent, and a row that gets as
        // far as the probe ends at `kFallback`.
        if (c.defaultAnswers) probe.setReachable("https://relay.example/");
        host::HostSettings settings(file);
        EXPECT_EQ(host::chooseRelayURL(c.arguments, settings, probe), c.chosen);

        // Parsed from the file itself and not asked of `settings`, so a deletion made only in
        // memory would fail the test.
        const auto after = nlohmann::json::parse(readFile(file));
        EXPECT_EQ(after.contains("relayURL"), !c.stored.is_null() && c.storedKept);
        if (!c.stored.is_null()) {
            EXPECT_EQ(after.value("theme", ""), "dark");  // other keys kept
        }
        // A fresh object reads the file again. For the stored number 42 the key stays in the file,
        // yet `relayURL()` has no value since it is not a string. `contains` must come first: `[]`
        // on a const JSON object must not be used with a missing key.
        EXPECT_EQ(host::HostSettings(file).relayURL().has_value(), after.contains("relayURL") && after["relayURL"].is_string());
    }
}

// Endpoints present but empty are different from endpoints that are absent: the empty ones switch
// the relay off, while a missing file brings in the compiled-in ones.
TEST(RelayEndpointChoice, EmptyBuiltInEndpointsMeanNoRelay) {
    test_support::TempDir dir;
    writeFile(dir / "settings.json", R"({"defaultRelayURL": "", "fallbackRelayURL": ""})");
    host::HostSettings settings(dir / "settings.json");
    platform::FakeReachabilityProbe probe;
    EXPECT_EQ(host::chooseRelayURL({}, settings, probe), std::nullopt);
    // An empty default is not even probed; the choice ends without a single question asked.
    EXPECT_TRUE(probe.asked().empty());

    // Without a settings file the built-in endpoints apply.
    host::HostSettings none(dir / "missing.json");
    EXPECT_EQ(none.relayEndpoints().defaultURL, "wss://relay.velmora.app/ws");
}

TEST(RelayEndpointChoice, UnreadableSettingsFileIsNeverOverwritten) {
    // Cut off, and nested deeper than any settings file is (which would exhaust the stack when
    // written back).
    const std::string deep = "{\"relayURL\": \"wss://x.example/ws\", \"other\": " + std::string(100000, '[') +
                             std::string(100000, ']') + "}";
    // The first text breaks off in the middle of a value. The second has balanced brackets and is
    // valid JSON, so only its depth of 100000 can get it refused.
    for (const std::string& text : {std::string("{ \"relayURL\": "), deep}) {
        test_support::TempDir dir;
        writeFile(dir / "settings.json", text);
        host::HostSettings settings(dir / "settings.json");
        platform::FakeReachabilityProbe probe;
        // The deep text holds a usable "relayURL", yet the compiled-in fallback is chosen: nothing
        // is taken from a refused file, and the fake probe has no reachable host, so the default
        // drops out as well.
        EXPECT_EQ(host::chooseRelayURL({}, settings, probe),
                  std::string("wss://relay-fallback.velmora.app/ws"));
        EXPECT_EQ(readFile(dir / "settings.json"), text);
        // Saving has to fail loudly here, since writing a new setting would replace content that
        // could not be read.
        EXPECT_THROW(settings.setRelayURL("wss://x.example/ws"), std::runtime_error);
    }
}

// Only the exact lower-case string "super" selects that key. Other spelling, another type, broken
// JSON, an absent key or no file all give control.
TEST(HostSettings, CommandKeyIsControlUnlessSuperIsChosen) {
    const struct {
        const char* file;  // none: no settings file
        host::CommandKey expected;
    } cases[] = {
        {nullptr, host::CommandKey::control},
        {R"({})", host::CommandKey::control},
        {R"({"commandKey": "control"})", host::CommandKey::control},
        {R"({"commandKey": "super"})", host::CommandKey::super},
        {R"({"commandKey": "Super"})", host::CommandKey::control},
        {R"({"commandKey": 1})", host::CommandKey::control},
        {R"({"commandKey": )", host::CommandKey::control},
    };
    for (const auto& c : cases) {
        test_support::TempDir dir;
        if (c.file) writeFile(dir / "settings.json", c.file);
        // The conditional in the message is needed because a null `const char*` must not be
        // streamed.
        EXPECT_EQ(host::HostSettings(dir / "settings.json").commandKey(), c.expected)
            << (c.file ? c.file : "none");
    }
}

// The scheme becomes https, and port, path and query are dropped, while an IPv6 host keeps its
// brackets. A URL without a host gives an empty string.
TEST(RelayEndpointChoice, ProbeAsksTheHostOverHttpsWithoutPortOrPath) {
    EXPECT_EQ(host::probeURLFor("wss://relay.example:8443/ws?x=1"), "https://relay.example/");
    EXPECT_EQ(host::probeURLFor("ws://[::1]:9/ws"), "https://[::1]/");
    EXPECT_EQ(host::probeURLFor("wss:///ws"), "");
    EXPECT_EQ(host::probeURLFor(""), "");
    EXPECT_FALSE(host::isUsableRelayURL("https://relay.example/ws"));
    // A space inside the URL makes it unusable, unlike the surrounding spaces that are trimmed
    // from a stored setting.
    EXPECT_FALSE(host::isUsableRelayURL("wss://relay.example/w s"));
    // 99999 is above 65535, the highest port number.
    EXPECT_FALSE(host::isUsableRelayURL("wss://relay.example:99999/ws"));
    EXPECT_TRUE(host::isUsableRelayURL("WSS://relay.example/ws"));
}

// An HTTPS server on 127.0.0.1 for "localhost" whose every HEAD request gets a 404.
class NotFoundServer {
public:
    // The initialisers run in the order the members are declared, so the certificate and key files
    // exist before the server process starts and loads them.
    explicit NotFoundServer(const std::filesystem::path& folder)
        : certificate_(makeCertificate(folder)),
          portFile_(folder / "port"),
          process_({"python3", "-c", kScript, certificate_.string(), (folder / "key.pem").string(),
                    portFile_.string()}) {
        // Waits for at most about 30 seconds (3000 rounds of 10 ms) for the script to publish its
        // port.
        for (int i = 0; i < 3000 && !std::filesystem::exists(portFile_); ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        port_ = std::stoi(readFile(portFile_));
    }
    const std::filesystem::path& certificate() const { return certificate_; }
    int port() const { return port_; }

private:
    // Binding to port 0 lets the kernel pick a free port. The socket already listens when the port
    // is written, and the number goes to a ".tmp" file that is then renamed, so whoever sees the
    // port file can read the whole number and connect.
    static constexpr const char* kScript = R"(
import http.server, os, ssl, sys
class Handler(http.server.BaseHTTPRequestHandler):
    def do_HEAD(self):
        self.send_response(404)
        self.send_header("Content-Length", "0")
        self.end_headers()
    def log_message(self, *args):
        pass
server = http.server.HTTPServer(("127.0.0.1", 0), Handler)
context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
context.load_cert_chain(sys.argv[1], sys.argv[2])
server.socket = context.wrap_socket(server.socket, server_side=True)
with open(sys.argv[3] + ".tmp", "w") as f:
    f.write(str(server.server_address[1]))
os.rename(sys.argv[3] + ".tmp", sys.argv[3])
server.serve_forever()
)";
    // Makes a self-signed certificate, which a client accepts only if it is given this very file.
    // The subjectAltName must be "localhost" because TLS clients compare it with the host in the
    // URL, and "-nodes" leaves the key unencrypted so that the script can load it without a
    // passphrase.
    static std::filesystem::path makeCertificate(const std::filesystem::path& folder) {
        const auto result = test_support::runProcess(
            {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", (folder / "key.pem").string(), "-out", (folder / "cert.pem").string(), "-days", "2",
             "-subj", "/CN=localhost", "-addext", "subjectAltName=DNS:localhost"});
        if (result.exitCode != 0) throw std::runtime_error("openssl failed: " + result.output);
        return folder / "cert.pem";
    }

    // Keep this above `process_`: the process's arguments are built from both paths.
    std::filesystem::path certificate_;
    std::filesystem::path portFile_;
    test_support::BackgroundProcess process_;
    int port_ = 0;
};

TEST(RelayReachabilityProbe, HttpsServerAnsweringNotFoundCountsAsReachable) {
    test_support::TempDir dir;
    NotFoundServer server(dir.path());
    // The default endpoint names port 1 and a path; the probe still asks https://localhost/,
    // which the connect-to rule sends to the test server.
    writeFile(dir / "settings.json", R"({"defaultRelayURL": "wss://localhost:1/ws", "fallbackRelayURL": "wss://fallback.example/ws"})");
    // The last argument has libcurl's form host:port:connect-host:connect-port. It changes only
    // where the connection goes; the name checked against the certificate is still "localhost".
    platform::CurlReachabilityProbe probe({std::chrono::milliseconds(3000), server.certificate().string(),
                                           "localhost:443:127.0.0.1:" + std::to_string(server.port())});
    host::HostSettings settings(dir / "settings.json");
    EXPECT_EQ(host::chooseRelayURL({}, settings, probe), std::string("wss://localhost:1/ws"));

    // The same server with a certificate nobody trusts does not count.
    platform::CurlReachabilityProbe untrusted({std::chrono::milliseconds(3000), std::nullopt,
                                               "localhost:443:127.0.0.1:" + std::to_string(server.port())});
    // Asked directly, with the same URL the choice derives from the default endpoint, so the
    // certificate is the only difference from the successful case above.
    EXPECT_FALSE(untrusted.answers("https://localhost/"));
}

TEST(RelayReachabilityProbe, ServerThatNeverAnswersLeadsToTheFallback) {
    test_support::TempDir dir;
    // Accepts connections (the kernel completes them) but never says a word.
    boost::asio::io_context io;
    // Must stay open until the choice is made. With the port closed, the connection would be
    // refused at once and the test would no longer cover a server that stays silent.
    boost::asio::ip::tcp::acceptor silent(io, {boost::asio::ip::make_address("127.0.0.1"), 0});
    writeFile(dir / "settings.json", R"({"defaultRelayURL": "wss://localhost/ws", "fallbackRelayURL": "wss://fallback.example/ws"})");
    // The TCP connection succeeds but the TLS handshake gets no reply, so the 3000 ms limit is
    // what ends the probe. No certificate is needed, as the handshake never gets that far.
    platform::CurlReachabilityProbe probe({std::chrono::milliseconds(3000), std::nullopt,
                                           "localhost:443:127.0.0.1:" + std::to_string(silent.local_endpoint().port())});
    host::HostSettings settings(dir / "settings.json");
    EXPECT_EQ(host::chooseRelayURL({}, settings, probe), std::string("wss://fallback.example/ws"));
}

}  // namespace
