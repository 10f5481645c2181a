#pragma once
// The client of one tool server that runs as a child process of the runtime and speaks the Model
// Context Protocol (JSON-RPC 2.0, one compact JSON message per line) over the child's standard
// input and output. One client per configured server and run, shared by the server's tools;
// any thread may call it, and one mutex keeps one exchange on the pipes at a time.
//
// Every wait on the server (the lock, a write it does not read, the answer) ends when the run's
// cancel signal is set; the opening exchange and the tool listing are also bounded in time, so a
// server that never answers cannot hold a run's start. Each server leads a process group of its
// own. Dropping the last holder closes both pipes; a server still running some seconds after
// that gets SIGTERM with its group, and SIGKILL 2 s later; what a server leaves running in its
// group is ended too, and so is every server's group when this process exits. Every server is
// reaped.

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <sys/types.h>
#include <nlohmann/json.hpp>

#include "agent-core/src/cancel.h"
#include "agent-core/src/error.h"
#include "agent-core/src/mcp.h"
#include "agent-mcp-stdio/src/discover.h"

namespace platform {
class ChildProcess;
}

namespace agent_mcp_stdio {

// The bounds of one client.
struct ClientLimits {
    // The most the opening exchange, and then the tool listing, may wait for their answers.
    std::chrono::milliseconds handshake = std::chrono::seconds(30);
    // The longest line read from the server; a longer one fails the request.
    std::size_t max_line_bytes = std::size_t{16} << 20;
    // How long a server may keep running after its pipes were closed before its group gets
    // SIGTERM.
    std::chrono::milliseconds release_grace = std::chrono::seconds(5);
};

// Variables that never reach a server's environment: the model keys of this process.
inline constexpr std::array<std::string_view, 3> kScrubbedEnvironment = {"ANTHROPIC_API_KEY",
                                                                         "OPENAI_API_KEY", "XAI_API_KEY"};

class McpStdioClient : public agent_core::McpClient {
public:
    // Starts the configured server's command with its arguments (no shell; looked up on PATH when
    // it holds no "/"), with this process's environment less kScrubbedEnvironment, standard error
    // to the null device; then sends "initialize" (id 1) and "notifications/initialized". Fails
    // with AgentError::ToolError: "spawn mcp server '<command>': <system text>", the exchange's own
    // errors, or "mcp server did not answer within 30 s".
    static agent_core::Result<std::shared_ptr<McpStdioClient>> spawn(
        const discover::ServerSpec& spec, agent_core::CancelToken cancel = agent_core::CancelToken::never(),
        ClientLimits limits = {});

    ~McpStdioClient() override;
    McpStdioClient(const McpStdioClient&) = delete;
    McpStdioClient& operator=(const McpStdioClient&) = delete;

    std::string_view server_id() const override { return id_; }
    // "tools/list" (bounded like the opening exchange): each listed element with a text "name",
    // its text "description" (else empty) and its "inputSchema" (else {"type": "object"}).
    agent_core::Result<std::vector<agent_core::McpToolDef>> list_tools() override;
    // "tools/call": the text of every content element that has one, each followed by "\n"; the
    // result's compact JSON when none has. A result marked "isError" gives the same text as a
    // tool error.
    agent_core::Result<std::string> call_tool(std::string_view name,
                                              const nlohmann::json& arguments) override;

    // One request and the "result" of its answer (null when it has none). An answer carrying
    // "error" fails with "mcp error: <its compact JSON>". Lines that are not JSON, not objects,
    // have another id, or carry "method" (the server's own requests and notifications) are
    // skipped. `within`: the most to wait for the answer; none waits until it comes, the server
    // closes its output, or the run is cancelled.
    agent_core::Result<nlohmann::json> rpc(std::string_view method, nlohmann::json params,
                                           std::optional<std::chrono::milliseconds> within = std::nullopt);
    // One notification; nothing is read.
    agent_core::Result<void> notify(std::string_view method, nlohmann::json params);

    // The line written for `message`: compact JSON, members sorted by name, and "\n".
    static std::string line_of(const nlohmann::json& message);

    // The server's process id.
    pid_t pid() const;

    // What one line the server wrote means for request `id`: none when it is skipped (not JSON,
    // not an object, another id, a request or notification of the server's own); else the
    // answer's "result" (null when it has none), or its failure: "mcp error: <compact JSON of
    // its error>", "stream did not contain valid UTF-8", or "mcp server sent JSON nested too
    // deep: <the reader's reason>" for a line that may be the answer but cannot be read.
    static std::optional<agent_core::Result<nlohmann::json>> answer_in(std::string_view line,
                                                                       std::uint64_t id);

private:
    McpStdioClient(std::unique_ptr<platform::ChildProcess> child, std::string id,
                   agent_core::CancelToken cancel, ClientLimits limits);

    // Both with io_ held.
    agent_core::Result<void> write_line(const nlohmann::json& message);
    agent_core::Result<nlohmann::json> read_answer(
        std::uint64_t id, std::optional<std::chrono::steady_clock::time_point> deadline);

    std::unique_ptr<platform::ChildProcess> child_;
    std::string id_;
    agent_core::CancelToken cancel_;
    ClientLimits limits_;
    std::atomic<std::uint64_t> next_id_{1};
    std::mutex io_;
};

}  // namespace agent_mcp_stdio
