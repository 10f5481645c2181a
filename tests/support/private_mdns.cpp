/*
 * Runs a D-Bus daemon and an avahi-daemon out of one temporary folder and queries them with
 * command-line tools. The constructor writes both configurations, waits for the bus to answer and
 * then starts the avahi-daemon, which needs that bus. The bus address ties everything together:
 * the daemon, dbus-send and avahi-browse are all given it. The daemon can be stopped and started
 * again while the bus stays up, so clients keep their bus connection. avahiBrowse turns the
 * parsable output of avahi-browse into BrowsedService values.
 */
#include "tests/support/private_mdns.h"

#include <cctype>
#include <chrono>
#include <cstdlib>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <vector>

namespace test_support {

namespace {

// The constructor puts the socket path in place of @SOCKET@. The policy lets every user own names
// and send messages, so the daemon can claim its name here without the system's own policy files.
constexpr const char* kBusConfig = R"(<!DOCTYPE busconfig PUBLIC "-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN"
 "http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd">
<busconfig>
  <type>system</type>
  <listen>unix:path=@SOCKET@</listen>
  <auth>EXTERNAL</auth>
  <policy context="default">
    <allow user="*"/>
    <allow own="*"/>
    <allow send_destination="*"/>
    <allow receive_sender="*"/>
  </policy>
</busconfig>
)";

// Only lo is allowed, which is the one interface that startDaemon brings up in the new network
// namespace. D-Bus has to stay enabled, since waitForDaemon and avahi-browse both talk to the
// daemon over the bus.
constexpr const char* kAvahiConfig = R"([server]
host-name=velmora-test
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=1000

[wide-area]
enable-wide-area=no

[publish]
publish-addresses=yes
publish-hinfo=no
publish-workstation=no
publish-domain=no
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no

[reflector]
enable-reflector=no

[rlimits]
)";

std::string replaced(std::string text, const std::string& marker, const std::string& value) {
    // The search goes on after the inserted value, so a value that contains the marker itself
    // cannot loop for ever.
    for (auto at = text.find(marker); at != std::string::npos; at = text.find(marker, at + value.size())) {
        text.replace(at, marker.size(), value);
    }
    return text;
}

// Polls every 50 ms and checks once more after the deadline, so a condition that came true during
// the last sleep still counts. A slow condition can overrun the ceiling, since it is not
// interrupted.
template <typename Condition>
bool waitUntil(Condition condition, std::chrono::seconds ceiling) {
    auto deadline = std::chrono::steady_clock::now() + ceiling;
    while (std::chrono::steady_clock::now() < deadline) {
        if (condition()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return condition();
}

// avahi-browse escapes dots, backslashes and unprintable bytes as \. \\ and \DDD (decimal).
std::string unescape(const std::string& text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        // A backslash at the very end has nothing to escape and is kept as it is.
        if (text[i] != '\\' || i + 1 >= text.size()) {
            out += text[i];
        } else if (i + 3 < text.size() && std::isdigit(static_cast<unsigned char>(text[i + 1])) &&
                   std::isdigit(static_cast<unsigned char>(text[i + 2])) &&
                   std::isdigit(static_cast<unsigned char>(text[i + 3]))) {
            // The three digits are one byte in decimal: \032 becomes a space, and \195\169 becomes
            // the two UTF-8 bytes of "é".
            out += static_cast<char>(std::stoi(text.substr(i + 1, 3)));
            i += 3;
        } else {
            out += text[++i];
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> PrivateMdns::whyUnavailable() {
    for (const char* program : {"dbus-daemon", "dbus-send", "avahi-daemon", "avahi-browse", "unshare", "setpriv", "ip"}) {
        if (!haveProgram(program)) return std::string(program) + " is not installed";
    }
    // Having the programs is not enough, because making namespaces needs a privilege; only trying
    // it shows whether it is granted here.
    auto probe = runProcess({"unshare", "--net", "--mount", "true"}, {}, std::chrono::seconds(20));
    if (probe.exitCode != 0) {
        return "cannot make network and mount namespaces for a private avahi-daemon (" + probe.output + ")";
    }
    return std::nullopt;
}

// If the constructor throws, shared stays empty and the next call tries again. Otherwise the
// object lives until the static is destroyed at normal exit, which stops both daemons.
PrivateMdns& PrivateMdns::forThisProcess() {
    static std::unique_ptr<PrivateMdns> shared;
    if (!shared) {
        shared = std::make_unique<PrivateMdns>();
        shared->useInThisProcess();
    }
    return *shared;
}

PrivateMdns::PrivateMdns() {
    auto socket = (dir_ / "bus").string();
    busAddress_ = "unix:path=" + socket;
    writeFile(dir_ / "bus.conf", replaced(kBusConfig, "@SOCKET@", socket));
    writeFile(dir_ / "avahi-daemon.conf", kAvahiConfig);
    // Both daemons go when the test process goes, even when it crashes.
    bus_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{
        "setpriv", "--pdeathsig", "TERM", "sh", "-c", "exec dbus-daemon --nofork --config-file=" + (dir_ / "bus.conf").string() + " >" +
                        (dir_ / "bus.log").string() + " 2>&1"});
    // The socket path alone does not show that the bus is serving; a reply to GetId does. Each
    // failed try is repeated until the ceiling.
    bool busUp = waitUntil(
        [&] {
            return runProcess({"dbus-send", "--bus=" + busAddress_, "--print-reply", "--dest=org.freedesktop.DBus",
                               "/org/freedesktop/DBus", "org.freedesktop.DBus.GetId"},
                              {}, std::chrono::seconds(10))
                       .exitCode == 0;
        },
        std::chrono::seconds(30));
    // Throwing here still stops the bus process, as the members already built are destroyed.
    if (!busUp) throw std::runtime_error("the private D-Bus bus did not come up");
    startDaemon();
}

PrivateMdns::~PrivateMdns() {
    // The daemon goes before the bus it is connected to; the folder with the socket and logs goes
    // last, as a member.
    daemon_.reset();
    bus_.reset();
}

std::map<std::string, std::string> PrivateMdns::environment() const {
    return {{"DBUS_SYSTEM_BUS_ADDRESS", busAddress_}};
}

void PrivateMdns::useInThisProcess() const { setenv("DBUS_SYSTEM_BUS_ADDRESS", busAddress_.c_str(), 1); }

void PrivateMdns::stopDaemon() { daemon_.reset(); }

void PrivateMdns::startDaemon() {
    // Stops a daemon that still runs before the new one starts, so the two never compete for the
    // Avahi name on the bus.
    daemon_.reset();
    // A fresh /run keeps each daemon's pid file and socket apart from every other daemon's.
    std::string script = "mount -t tmpfs tmpfs /run && ip link set lo up && exec avahi-daemon -f " +
                         (dir_ / "avahi-daemon.conf").string() +
                         " --no-drop-root --no-chroot --no-rlimits --no-proc-title >>" +
                         (dir_ / "avahi.log").string() + " 2>&1";
    // Each program in this chain replaces itself with the next, so the process that daemon_
    // watches and signals ends up being avahi-daemon. The bus stays reachable from the new network
    // namespace because its socket is a file path.
    daemon_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"setpriv", "--pdeathsig", "TERM", "unshare", "--net", "--mount", "sh", "-c", script},
        environment());
    waitForDaemon();
}

void PrivateMdns::waitForDaemon() {
    // Server state 2 is "running": the daemon has registered its host name.
    bool running = waitUntil(
        [&] {
            // A daemon that has already exited ends the wait at once instead of using up the full
            // minute; the check after the wait tells this case from success.
            if (!daemon_->running()) return true;
            auto reply = runProcess({"dbus-send", "--bus=" + busAddress_, "--print-reply", "--dest=org.freedesktop.Avahi",
                                     "/", "org.freedesktop.Avahi.Server.GetState"},
                                    {}, std::chrono::seconds(10));
            return reply.exitCode == 0 && reply.output.find("int32 2") != std::string::npos;
        },
        std::chrono::seconds(60));
    if (!running || !daemon_->running()) {
        throw std::runtime_error("the private avahi-daemon did not come up:\n" + daemonOutput());
    }
}

std::string PrivateMdns::daemonOutput() const {
    try {
        return readFile(dir_ / "avahi.log");
    } catch (const std::exception&) {
        // Without a readable log the text is empty, so waitForDaemon can still throw its own
        // error.
        return {};
    }
}

std::vector<BrowsedService> avahiBrowse(const PrivateMdns& mdns, const std::string& type) {
    // With -t avahi-browse exits after listing what it has found instead of watching on. The exit
    // code is not looked at: a failed run simply gives no lines that start with "=;".
    auto result = runProcess({"avahi-browse", "-rpt", type}, mdns.environment(), std::chrono::seconds(60));
    std::vector<BrowsedService> services;
    std::istringstream lines(result.output);
    for (std::string line; std::getline(lines, line);) {
        // =;interface;protocol;name;type;domain;host;address;port;txt
        if (line.rfind("=;", 0) != 0) continue;
        std::vector<std::string> fields;
        std::size_t start = 0;
        for (std::size_t at; (at = line.find(';', start)) != std::string::npos; start = at + 1) {
            fields.push_back(line.substr(start, at - start));
        }
        // The text after the last semicolon is a field too, even when it is empty.
        fields.push_back(line.substr(start));
        // The port is field 8, so nine fields are needed and the txt part may be absent. A name
        // field of My\032Printer with port field 631 gives "My Printer" and 631.
        if (fields.size() < 9) continue;
        services.push_back(BrowsedService{unescape(fields[3]), fields[4], fields[7], std::stoi(fields[8])});
    }
    return services;
}

}  // namespace test_support
