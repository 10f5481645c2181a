#include "tests/support/fake_http_server.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <stdexcept>
#include <thread>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/temp_dir.h"
#include "tests/support/wait.h"

namespace test_support {

namespace {

std::vector<std::string> arguments(const std::filesystem::path& folder,
                                   const std::optional<FakeHttpServer::Tls>& tls) {
    std::vector<std::string> argv{"/usr/bin/python3", VELMORA_SOURCE_DIR "/tests/support/fake_http_server.py",
                                  "--dir", folder.string()};
    if (tls) argv.insert(argv.end(), {"--cert", tls->certificate.string(), "--key", tls->key.string()});
    return argv;
}

bool sameName(const std::string& a, const std::string& b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
        return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
    });
}

std::string fromBase64(const std::string& text) {
    static const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    unsigned buffer = 0;
    int bits = 0;
    for (char c : text) {
        const auto at = alphabet.find(c);
        if (at == std::string::npos) continue;  // padding
        buffer = (buffer << 6) | static_cast<unsigned>(at);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    return out;
}

}  // namespace

int closedLoopbackPort() {
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket failed");
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    const bool bound = bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
                       getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0;
    close(fd);
    if (!bound) throw std::runtime_error("bind failed");
    return ntohs(address.sin_port);
}

std::optional<std::string> RecordedRequest::header(const std::string& name) const {
    for (const auto& [key, value] : headers)
        if (sameName(key, name)) return value;
    return std::nullopt;
}

FakeHttpServer::FakeHttpServer(const std::filesystem::path& folder, std::optional<Tls> tls)
    : folder_(folder), tls_(tls.has_value()), process_(arguments(folder, tls)) {
    const auto portFile = folder_ / "port";
    const bool started = waitUntil([&] { return std::filesystem::exists(portFile) || !process_.running(); },
                                   std::chrono::seconds(30));
    if (!started || !std::filesystem::exists(portFile))
        throw std::runtime_error("the fake HTTP server did not start");
    port_ = std::stoi(readFile(portFile));
}

FakeHttpServer::~FakeHttpServer() {
    process_.stop();
}

std::string FakeHttpServer::url(const std::string& path) const {
    return (tls_ ? "https://localhost:" : "http://127.0.0.1:") + std::to_string(port_) + path;
}

void FakeHttpServer::script(const std::vector<nlohmann::json>& steps) {
    // The generation makes every new script differ from the last, so the server starts it over.
    nlohmann::json document{{"generation", ++scriptGeneration_}, {"steps", steps}};
    const auto path = folder_ / "script.json";
    writeFile(folder_ / "script.json.tmp", document.dump());
    std::filesystem::rename(folder_ / "script.json.tmp", path);
}

std::vector<RecordedRequest> FakeHttpServer::requests() const {
    std::vector<RecordedRequest> out;
    std::ifstream in(folder_ / "requests.jsonl", std::ios::binary);
    std::string line;
    while (std::getline(in, line)) {
        if (line.empty()) continue;
        const auto record = nlohmann::json::parse(line, nullptr, false);
        if (record.is_discarded()) break;  // a line still being written
        RecordedRequest request;
        request.index = record.at("index").get<int>();
        request.connection = record.at("connection").get<int>();
        request.method = record.at("method").get<std::string>();
        request.path = record.at("path").get<std::string>();
        for (const auto& pair : record.at("headers"))
            request.headers.emplace_back(pair.at(0).get<std::string>(), pair.at(1).get<std::string>());
        request.body = record.at("body").is_string() ? record.at("body").get<std::string>()
                                                     : fromBase64(record.value("body_base64", ""));
        out.push_back(std::move(request));
    }
    return out;
}

bool FakeHttpServer::waitForRequests(std::size_t count, std::chrono::milliseconds ceiling) const {
    return waitUntil([&] { return requests().size() >= count; }, ceiling);
}

}  // namespace test_support
