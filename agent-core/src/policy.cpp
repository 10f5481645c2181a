/*
 * Creates approval requests and their JSON cards, wraps computer actions and tool calls as
 * proposals, and tests a proposal against the bounds of its task. ApprovalRequest::create gives a
 * request its random id and fixes its rememberable flag, which card_json reports and grant_key
 * obeys. Bounds::permits judges a proposal by its subject name and answers with a reason for
 * refusal, or with nothing when it is allowed.
 */
#include "agent-core/src/policy.h"

#include <sys/random.h>

#include <cerrno>
#include <random>

#include "platform/json_reader.h"
#include "platform/unicode.h"

namespace agent_core {

namespace {

nlohmann::json text_or_null(const std::optional<std::string>& text) {
    return text ? nlohmann::json(*text) : nlohmann::json(nullptr);
}

}  // namespace

std::string_view ApprovalClass::wire_name() const {
    return policy::kApprovalClassNames[index_];
}

namespace policy {

namespace {

// Fills `out` from the system's random source.
void random_bytes(unsigned char* out, std::size_t size) {
    std::size_t filled = 0;
    while (filled < size) {
        // getrandom may deliver fewer bytes than asked or be interrupted by a signal; both cases
        // go round again for the rest. Any other error leaves the loop, and the fallback below
        // continues from `filled`.
        const ssize_t n = getrandom(out + filled, size - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    if (filled == size) return;
    // A kernel without getrandom: the standard library's device reads /dev/urandom.
    std::random_device device;
    for (; filled < size; ++filled) out[filled] = static_cast<unsigned char>(device());
}

}  // namespace

std::string new_uuid_v4() {
    unsigned char bytes[16];
    random_bytes(bytes, sizeof bytes);
    bytes[6] = static_cast<unsigned char>((bytes[6] & 0x0F) | 0x40);  // version 4
    bytes[8] = static_cast<unsigned char>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(36);
    for (std::size_t i = 0; i < 16; ++i) {
        // Dashes before bytes 4, 6, 8 and 10 give groups of 8, 4, 4, 4 and 12 digits: 32 digits
        // and 4 dashes, the 36 reserved.
        if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
        out.push_back(kHex[bytes[i] >> 4]);
        out.push_back(kHex[bytes[i] & 0x0F]);
    }
    return out;
}

std::string_view stop_condition_name(StopCondition condition) {
    // The enumerator's value is the index into the table, so reordering either one changes the
    // names given out.
    return kApprovalClassNames[static_cast<std::size_t>(condition)];
}

}  // namespace policy

ApprovalRequest ApprovalRequest::create(ApprovalClass approval_class, std::optional<AppIdentity> app,
                                        std::optional<std::string> tool, std::string_view evidence) {
    ApprovalRequest request;
    request.id = policy::new_uuid_v4();
    request.approval_class = approval_class;
    request.app = std::move(app);
    request.tool = std::move(tool);
    // Cut at a code point boundary, so shortened evidence does not end in half a character.
    request.evidence = std::string(platform::codePointPrefix(evidence, policy::kEvidenceLimit));
    request.rememberable = approval_class.rememberable();
    return request;
}

std::optional<std::string> ApprovalRequest::tool_server() const {
    if (!tool) return std::nullopt;
    // The server is what stands before the first double underscore: "files__read" gives "files". A
    // name without one is its own server.
    const std::size_t cut = tool->find("__");
    return cut == std::string::npos ? *tool : tool->substr(0, cut);
}

std::string ApprovalRequest::target() const {
    if (app) return app->name;
    if (tool) return *tool;
    return "this computer";
}

std::string ApprovalRequest::card_json(std::uint64_t expires) const {
    // A JSON object value keeps its members sorted, which is the card's order.
    nlohmann::json card = nlohmann::json::object();
    card["app"] = app ? nlohmann::json(app->name) : nlohmann::json(nullptr);
    card["bundle"] = app ? nlohmann::json(app->bundle) : nlohmann::json(nullptr);
    card["class"] = approval_class.wire_name();
    card["evidence"] = evidence;
    card["expires"] = expires;
    card["id"] = id;
    card["rememberable"] = rememberable;
    card["tool"] = text_or_null(tool);
    card["v"] = policy::kCardVersion;
    return platform::json::write(card);
}

std::optional<std::string> ApprovalRequest::grant_key() const {
    if (!rememberable) return std::nullopt;
    // The app takes precedence over the tool. The prefixes keep an app and a server of the same
    // name apart, and the key names the whole server, so "files__read" and "files__write" share
    // "tool_server:files".
    if (app) return "app:" + app->bundle;
    if (std::optional<std::string> server = tool_server()) return "tool_server:" + *server;
    return std::nullopt;
}

Proposal Proposal::computer_action(const Action& action, std::optional<AppIdentity> app, const Bounds& bounds,
                                   bool can_ask) {
    // Only the addresses of the action and the bounds are kept, so both must outlive the proposal;
    // tool_call does the same with its input.
    return Proposal{ComputerAction{&action, std::move(app)}, &bounds, can_ask};
}

Proposal Proposal::tool_call(std::string_view name, const nlohmann::json& input, const Bounds& bounds,
                             bool can_ask) {
    return Proposal{ToolCall{name, &input}, &bounds, can_ask};
}

std::string_view Proposal::subject_name() const {
    if (const auto* call = std::get_if<ToolCall>(&subject)) return call->name;
    return "computer";
}

std::optional<std::string> Bounds::permits(const Proposal& proposal) const {
    const std::string_view name = proposal.subject_name();
    // Computer actions carry this fixed name and depend on no_screen alone; other names go to
    // permits_tool.
    if (name == "computer") {
        if (no_screen) return std::string("this task was sent without the screen in reach");
        return std::nullopt;
    }
    if (permits_tool(name)) return std::nullopt;
    return "'" + std::string(name) + "' is outside this task's reach";
}

}  // namespace agent_core
