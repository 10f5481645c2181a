/*
 * Starts a tool server as a child process and exchanges newline-terminated JSON-RPC messages with
 * it over pipes. The spawn step completes the opening handshake before it returns, so a caller
 * never receives a client whose server has not answered. Tool listing and tool calls both go
 * through rpc, which takes an id, then holds io_ across the write and the read of the matching
 * answer. Failures travel back as ToolError results, and the cancel token is consulted before and
 * during these exchanges.
 */
#include "agent-mcp-stdio/src/stdio_client.h"

#include <algorithm>
#include <stdexcept>
#include <utility>

#include "platform/child_process.h"
#include "platform/json_reader.h"

namespace agent_mcp_stdio {

using agent_core::AgentError;
using agent_core::McpToolDef;
using agent_core::Result;
using nlohmann::json;

namespace {

constexpr std::string_view kProtocolVersion = "2024-11-05";
constexpr std::string_view kClientName = "halcyrine-agent";
constexpr std::string_view kClientVersion = "0.1.0";
// How often a wait on the server looks at the run's cancel signal.
constexpr std::chrono::milliseconds kCancelCheck{50};

AgentError tool_error(std::string text) {
    return AgentError(AgentError::ToolError, std::move(text));
}

// Whole seconds print as seconds and the rest as milliseconds: 30000 ms gives "30 s", 1500 ms
// gives "1500 ms".
std::string describe_duration(std::chrono::milliseconds duration) {
    if (duration.count() % 1000 == 0) return std::to_string(duration.count() / 1000) + " s";
    return std::to_string(duration.count()) + " ms";
}

}  // namespace

McpStdioClient::McpStdioClient(std::unique_ptr<platform::ChildProcess> child, std::string id,
                               agent_core::CancelToken cancel, ClientLimits limits)
    : child_(std::move(child)), id_(std::move(id)), cancel_(std::move(cancel)), limits_(limits) {}

// Dropping the child handle closes both pipes; the process module reaps the server and sends
// it SIGTERM when it outlives the grace period.
McpStdioClient::~McpStdioClient() = default;

pid_t McpStdioClient::pid() const {
    return child_->pid();
}

Result<std::shared_ptr<McpStdioClient>> McpStdioClient::spawn(const discover::ServerSpec& spec,
                                                              agent_core::CancelToken cancel,
                                                              ClientLimits limits) {
    platform::ChildSpec child;
    child.argv.push_back(spec.command);
    child.argv.insert(child.argv.end(), spec.args.begin(), spec.args.end());
    child.input = platform::ChildStream::Pipe;
    child.output = platform::ChildStream::Pipe;
    child.discardErrors = true;
    child.removedEnvironment.assign(kScrubbedEnvironment.begin(), kScrubbedEnvironment.end());
    child.ownProcessGroup = true;
    child.endDescendants = true;
    child.terminateAfterRelease = limits.release_grace;

    std::unique_ptr<platform::ChildProcess> process;
    try {
        process = platform::startChild(child);
    } catch (const std::exception& error) {  // ChildError, or invalid_argument for an empty command
        return tool_error("spawn mcp server '" + spec.command + "': " + error.what());
    }

    // The constructor is private, so std::make_shared cannot reach it. From here the client owns
    // the process, and an early return below drops the last holder and with it the child.
    std::shared_ptr<McpStdioClient> client(
        new McpStdioClient(std::move(process), spec.id, std::move(cancel), limits));
    json params = {{"capabilities", json::object()},
                   {"clientInfo", {{"name", kClientName}, {"version", kClientVersion}}},
                   {"protocolVersion", kProtocolVersion}};
    // The server's version, capabilities and identity are not examined.
    if (Result<json> opened = client->rpc("initialize", std::move(params), limits.handshake); !opened)
        return opened.error();
    // Must follow the answer to "initialize": the protocol has the client confirm only once the
    // server has replied.
    if (Result<void> told = client->notify("notifications/initialized", json::object()); !told)
        return told.error();
    return client;
}

// The newline is what ends a message for the server, so the JSON before it has to stay on one
// line.
std::string McpStdioClient::line_of(const json& message) {
    std::string line = platform::json::write(message);
    line.push_back('\n');
    return line;
}

Result<void> McpStdioClient::write_line(const json& message) {
    // A request larger than the pipe waits for the server to read it: a cancel ends that wait.
    // The interrupt also ends every later read and write, as the run is over then.
    const platform::Cancellation::Hook stop =
        cancel_.on_cancel([child = child_.get()] { child->interrupt(); });
    // The hook is still registered during this call, so a cancel from another thread can end a
    // blocked write. Its raw child pointer stays valid because child_ outlives the local hook. The
    // call returns an error text, or nothing on success.
    std::optional<std::string> failed = child_->write(line_of(message));
    if (!failed) return {};
    // An interrupted write also reports a failure; the token decides whether the caller hears of a
    // cancel or of the pipe's own error.
    if (cancel_.cancelled()) return tool_error("cancelled while waiting for the mcp server");
    return tool_error(std::move(*failed));
}

// Reads lines until one answers `id`. Waiting in slices of at most 50 ms lets a cancel be noticed
// while the server is silent. A late answer to an earlier request that timed out carries another
// id, so it is skipped here instead of being taken for this one.
Result<json> McpStdioClient::read_answer(std::uint64_t id,
                                         std::optional<std::chrono::steady_clock::time_point> deadline) {
    for (;;) {
        if (cancel_.cancelled()) return tool_error("cancelled while waiting for the mcp server");
        std::chrono::milliseconds slice = kCancelCheck;
        if (deadline) {
            // Rounded up, so that 0.4 ms left counts as 1 ms and not as an expired deadline.
            const auto left =
                std::chrono::ceil<std::chrono::milliseconds>(*deadline - std::chrono::steady_clock::now());
            if (left <= std::chrono::milliseconds::zero())
                return tool_error("mcp server did not answer within " + describe_duration(limits_.handshake));
            // The last slice shrinks to fit: with 120 ms left and a silent server, the waits are
            // about 50, 50 and 20 ms.
            slice = std::min(slice, left);
        }
        platform::LineRead read = child_->readLine(limits_.max_line_bytes, slice);
        switch (read.kind) {
            case platform::LineRead::Kind::TimedOut:
                // Continues the outer loop, so the cancel signal and the deadline are both tested
                // again before the next wait.
                continue;
            case platform::LineRead::Kind::End:
                return tool_error("mcp server closed the connection");
            case platform::LineRead::Kind::TooLong:
                return tool_error("mcp server sent a line longer than " +
                                  std::to_string(limits_.max_line_bytes) + " bytes");
            case platform::LineRead::Kind::Stopped:
                return tool_error("cancelled while waiting for the mcp server");
            case platform::LineRead::Kind::Failed:
                return tool_error(std::move(read.text));
            case platform::LineRead::Kind::Line:
                // Leaves only the switch; the complete line is judged below.
                break;
        }
        // An empty optional means the line is not the answer, and reading goes on. The deadline is
        // a fixed point in time, so a stream of skipped lines does not extend it.
        if (auto answer = answer_in(read.text, id)) return std::move(*answer);
    }
}

Result<json> McpStdioClient::rpc(std::string_view method, json params,
                                 std::optional<std::chrono::milliseconds> within) {
    // Taken before the lock: ids stay unique when callers wait, though they may reach the
    // server out of order.
    const std::uint64_t id = next_id_.fetch_add(1);
    const json request = {{"id", id}, {"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    // Fixed before the lock is taken, so time spent behind another exchange counts: after 10 s of
    // waiting, a 30 s limit leaves 20 s.
    std::optional<std::chrono::steady_clock::time_point> deadline;
    if (within) deadline = std::chrono::steady_clock::now() + *within;

    std::lock_guard lock(io_);
    // The wait for the lock may have been long; a run cancelled meanwhile sends nothing.
    if (cancel_.cancelled()) return tool_error("cancelled while waiting for the mcp server");
    if (Result<void> written = write_line(request); !written) return written.error();
    return read_answer(id, deadline);
}

// Carries no id, so no answer is due. It still takes io_, which keeps its line from mixing with
// another thread's request; the mutex is not recursive, so a caller must not already hold it.
Result<void> McpStdioClient::notify(std::string_view method, json params) {
    const json notification = {{"jsonrpc", "2.0"}, {"method", method}, {"params", std::move(params)}};
    std::lock_guard lock(io_);
    return write_line(notification);
}

Result<std::vector<McpToolDef>> McpStdioClient::list_tools() {
    Result<json> result = rpc("tools/list", json::object(), limits_.handshake);
    if (!result) return result.error();
    std::vector<McpToolDef> tools;
    // A result of another shape counts as a server without tools, not as an error.
    if (!result->is_object()) return tools;
    const auto listed = result->find("tools");
    if (listed == result->end() || !listed->is_array()) return tools;
    // Only the first page: "nextCursor" is not followed. A long list does not hold a stop.
    for (const json& element : *listed) {
        // A cancel discards the tools gathered so far instead of returning a partial list.
        if (cancel_.cancelled()) return tool_error("cancelled while waiting for the mcp server");
        if (!element.is_object()) continue;
        const auto name = element.find("name");
        if (name == element.end() || !name->is_string()) continue;
        McpToolDef tool;
        tool.name = name->get<std::string>();
        if (const auto description = element.find("description");
            description != element.end() && description->is_string())
            tool.description = description->get<std::string>();
        const auto schema = element.find("inputSchema");
        // A schema that is present is passed on whatever its JSON type; only a missing one gets
        // the default.
        tool.input_schema = schema != element.end() ? *schema : json{{"type", "object"}};
        tools.push_back(std::move(tool));
    }
    return tools;
}

Result<std::string> McpStdioClient::call_tool(std::string_view name, const json& arguments) {
    // No time limit is given, since a tool may run long: the wait ends with an answer, a failed
    // read or a cancel.
    Result<json> result = rpc("tools/call", json{{"arguments", arguments}, {"name", name}});
    if (!result) return result.error();
    std::string text;
    if (result->is_object()) {
        if (const auto content = result->find("content"); content != result->end() && content->is_array()) {
            for (const json& element : *content) {
                if (!element.is_object()) continue;
                const auto part = element.find("text");
                if (part == element.end() || !part->is_string()) continue;
                text += part->get_ref<const std::string&>();
                text.push_back('\n');
            }
        }
    }
    // Each text part adds at least its newline, so even an empty part keeps this fallback away:
    // parts "a" and "" give "a\n\n". A null result becomes "null".
    if (text.empty()) text = platform::json::write(*result);
    // A failure the tool reports in its result is a failure for the model too.
    if (result->is_object()) {
        // Tested after the text is built, so that the error carries it. Only the boolean true
        // counts; the string "true" does not.
        const auto failed = result->find("isError");
        if (failed != result->end() && failed->is_boolean() && failed->get<bool>())
            return tool_error(std::move(text));
    }
    return text;
}

}  // namespace agent_mcp_stdio
