/*
 * Turns one model step into one run of a child process. The newest image of the request is decoded
 * into a temporary file, the prompt names that file, and the prompt travels to the child's
 * standard input while its output is collected. What comes back goes to read_output, which builds
 * the response. The file has to outlive the child, so the order in which complete makes and drops
 * its local objects matters. Failures come back as error results, and a cancel is looked at before
 * any work and again during the exchange.
 */
#include "agent-llm-claude-code/src/client.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <memory>

#include "platform/base64.h"
#include "platform/child_process.h"
#include "platform/os_error.h"
#include "platform/paths.h"
#include "platform/unicode.h"

namespace agent_llm_claude_code {

namespace {

using agent_core::AgentError;
using agent_core::ContentBlock;
using agent_core::LlmResponse;

// Keeps a program that hangs on its version query from blocking the caller of available for good.
constexpr std::chrono::seconds kVersionCheckLimit{10};
constexpr std::chrono::seconds kStopGrace{1};

AgentError llm_error(std::string text) {
    return AgentError(AgentError::LlmError, std::move(text));
}

// Why a text is not strict standard base64, in the decoder's words.
std::string base64Failure(std::string_view text) {
    // Meant for a text the decoder has already refused; nothing is decoded again here. The first
    // foreign symbol is reported before the length is looked at: "ab*d" gives "Invalid symbol 42,
    // offset 2."
    static constexpr std::string_view kAlphabet =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] != '=' && kAlphabet.find(text[i]) == std::string_view::npos)
            return "Invalid symbol " + std::to_string(static_cast<unsigned char>(text[i])) + ", offset " +
                   std::to_string(i) + ".";
    }
    // An '=' passes the loop wherever it stands, so a misplaced one ends here: "ab=c" has a length
    // of 4 and gives "Invalid padding.", while "abcde" gives "Invalid input length."
    if (text.size() % 4 != 0) return "Invalid input length.";
    return "Invalid padding.";
}

// The newest image of the conversation, tool results included.
const agent_core::ImageSource* lastImage(const std::vector<agent_core::Message>& messages) {
    // Each find overwrites the one before, so the last image in conversation order wins. The
    // pointer leads into `messages` and is good only while they live; null means there is no image
    // at all.
    const agent_core::ImageSource* found = nullptr;
    for (const auto& message : messages) {
        for (const auto& block : message.content) {
            if (const auto* image = block.get_if<ContentBlock::Image>()) found = &image->source;
            if (const auto* result = block.get_if<ContentBlock::ToolResult>())
                for (const auto& inner : result->content)
                    if (const auto* image = inner.get_if<ContentBlock::Image>()) found = &image->source;
        }
    }
    return found;
}

// The screenshot handed to the program: a file of its own, created afresh (never through a
// symbolic link, owner-only) in the private temporary folder, removed when this goes away.
class FrameFile {
public:
    FrameFile() = default;
    // A copy would hold the same path, and the first of the two to go would delete the file under
    // the other.
    FrameFile(const FrameFile&) = delete;
    FrameFile& operator=(const FrameFile&) = delete;
    // An empty path means no file was created, so there is nothing to remove; a file written only
    // in part is removed too.
    ~FrameFile() {
        if (!path_.empty()) ::unlink(path_.c_str());
    }

    // The system's description of a failure.
    std::optional<std::string> write(std::string_view extension, const std::vector<std::uint8_t>& bytes) {
        std::string name;
        try {
            name = (platform::privateTempFolder() /
                    ("halcyrine-frame-" + std::to_string(::getpid()) + "-XXXXXX."))
                       .string() +
                   std::string(extension);
        } catch (const std::filesystem::filesystem_error& error) {
            return platform::osErrorText(error);
        }
        // The length of what follows the six X's, the dot included: "png" gives 4. mkostemps needs
        // the X's right before that suffix and replaces them in place, which is why `name` holds
        // the real path afterwards.
        const int suffix = static_cast<int>(extension.size() + 1);
        const int fd = ::mkostemps(name.data(), suffix, O_CLOEXEC);
        if (fd < 0) return platform::osErrorText(errno);
        // Set before the first byte is written, so that the destructor also removes the file when
        // a later write or the close fails.
        path_ = name;
        std::size_t done = 0;
        while (done < bytes.size()) {
            // A write may take fewer bytes than offered, so `done` advances by what was taken; an
            // interrupted call is repeated from the same place.
            const ssize_t written = ::write(fd, bytes.data() + done, bytes.size() - done);
            if (written < 0 && errno == EINTR) continue;
            if (written < 0) {
                // Saved first because close may overwrite errno.
                const int error = errno;
                ::close(fd);
                return platform::osErrorText(error);
            }
            done += static_cast<std::size_t>(written);
        }
        // Some file systems report a failed write only on close, so this result counts as well.
        if (::close(fd) != 0) return platform::osErrorText(errno);
        return std::nullopt;
    }

    const std::string& path() const { return path_; }

private:
    std::string path_;
};

}  // namespace

ClaudeCodeClient ClaudeCodeClient::with_model(const std::string& model) const {
    ClaudeCodeClient copy = *this;
    if (!model.empty()) copy.model_ = model;
    return copy;
}

agent_core::Result<LlmResponse> ClaudeCodeClient::complete(const agent_core::LlmRequest& request,
                                                           const agent_core::CancelToken& cancel) {
    // A cancel that has already fired costs neither a file nor a process.
    if (cancel.cancelled()) return AgentError(AgentError::Cancelled);
    const agent_core::ImageSource* image = lastImage(request.messages);
    if (!image) return llm_error("no screenshot to act on");
    // Whatever does not mention "png" gets "jpg", an empty media type included.
    const std::string_view extension = image->media_type.find("png") != std::string::npos ? "png" : "jpg";
    const auto bytes = platform::base64Decode(image->data);
    if (!bytes) return llm_error("bad screenshot: " + base64Failure(image->data));
    // Declared before `child`, so it is destroyed after it on every way out, exceptions included.
    FrameFile frame;
    if (auto error = frame.write(extension, *bytes)) return llm_error(*error);

    const auto lines = history_lines(request.messages);
    std::string history;
    // Starts at the newest kHistoryLines entries: 30 lines start at index 18, 12 or fewer at 0.
    // The comparison comes first because the unsigned subtraction would wrap around for a short
    // history.
    for (std::size_t i = lines.size() > kHistoryLines ? lines.size() - kHistoryLines : 0; i < lines.size();
         ++i) {
        if (!history.empty()) history += '\n';
        history += lines[i];
    }
    const std::string input = prompt(request.system, platform::fromUtf8Lossy(frame.path()), history);

    platform::ChildSpec spec;
    // The prompt is not an argument; it goes through standard input. The Read tool is allowed
    // because the prompt asks the program to open the screenshot file.
    spec.argv = {program_, "-p", "--output-format", "json", "--allowedTools", "Read"};
    if (model_) {
        spec.argv.push_back("--model");
        spec.argv.push_back(*model_);
    }
    // Nothing the program started outlives the step or this process: once the handle goes the
    // program (when it still runs) and whatever it left, wherever it moved, get SIGTERM, and SIGKILL
    // kGroupKillDelay later, without holding up a cancelled step.
    spec.ownProcessGroup = true;
    spec.endDescendants = true;
    spec.terminateAfterRelease = std::chrono::milliseconds::zero();
    spec.keepsModelKeys = true;  // the model client itself: it may sign in with the key
    std::unique_ptr<platform::ChildProcess> child;
    try {
        child = platform::startChild(spec);
    } catch (const platform::ChildError& error) {
        return llm_error("could not run '" + program_ + "': " + error.what() + ". Is Claude Code installed?");
    }
    platform::Exchange exchange =
        child->communicate(input, kMaxOutputBytes, [&] { return cancel.cancelled(); });
    // Dropped before the ending is examined, so that every ending takes the same clean-up path.
    // `exchange` is a value of its own and is still read below.
    child.reset();
    // Only Exited goes on past the switch; `status` is dereferenced only after that.
    switch (exchange.ending) {
        case platform::Exchange::Ending::Exited:
            break;
        case platform::Exchange::Ending::Cancelled:
            return AgentError(AgentError::Cancelled);
        case platform::Exchange::Ending::InputFailed:
        case platform::Exchange::Ending::OutputFailed:
            return llm_error(exchange.error);
        case platform::Exchange::Ending::OutputTooLarge:
            return llm_error("claude returned unparseable output: the output is larger than " +
                             std::to_string(kMaxOutputBytes) + " bytes");
    }
    // The exit status comes before the output: after a failed exit the output is not read, even if
    // it holds JSON.
    if (!exchange.status->success()) return llm_error("claude exited with " + exchange.status->describe());

    return read_output(exchange.output);
}

bool available() {
    platform::ChildSpec spec;
    spec.argv = {"claude", "--version"};
    spec.input = platform::ChildStream::Inherit;
    spec.output = platform::ChildStream::Null;
    spec.ownProcessGroup = true;
    spec.endDescendants = true;
    spec.keepsModelKeys = true;
    try {
        const auto child = platform::startChild(spec);
        // An empty result means the limit passed with the program still running, and it is then
        // stopped. A program that cannot be started throws ChildError and ends in the handler
        // below.
        if (const auto status = child->waitFor(kVersionCheckLimit)) return status->success();
        child->terminate(kStopGrace);
        return false;
    } catch (const platform::ChildError&) {
        return false;
    }
}

std::string prompt(std::string_view system, std::string_view frame_path, std::string_view history) {
    std::string out;
    // The 1024 bytes leave room for the fixed wording, so the appends need not grow the string.
    out.reserve(system.size() + frame_path.size() + history.size() + 1024);
    out += system;
    out += "\n\nYou are one step of an automation loop that controls this computer.\n";
    out += "Read the image at ";
    out += frame_path;
    out += " \u2014 that is the CURRENT screen.\n\nConversation so far:\n";
    out += history;
    // The keys "done" and "error" are the ones to_response looks for, so a change of either name
    // has to be made in both places. Any other object is passed on as the input of the "computer"
    // tool.
    out +=
        "\n\nDecide the SINGLE next action and reply with ONLY a JSON object \u2014 no prose, no code "
        "fence.\n"
        "To act:  {\"action\":\"left_click\",\"coordinate\":[x,y]}\n"
        "Others:  screenshot | mouse_move | double_click | right_click | left_click_drag "
        "(start_coordinate+coordinate) | scroll (coordinate+scroll_direction+scroll_amount) | key (text, "
        "e.g. "
        "\"cmd+space\") | type (text) | wait (duration)\n"
        "If the task is already complete, reply instead with: {\"done\":\"one line summary\"}\n"
        "If you cannot proceed, reply with: {\"error\":\"why\"}";
    return out;
}

}  // namespace agent_llm_claude_code
