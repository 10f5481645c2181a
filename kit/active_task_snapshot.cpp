#include "kit/active_task_snapshot.h"

#include <algorithm>
#include <span>

#include "platform/unicode.h"

namespace kit {

namespace {

constexpr std::string_view ellipsis = "\u2026";

// A JSON string as the phone's side of the protocol has always received it: compact, the solidus
// escaped, non-ASCII characters as UTF-8. Ill-formed UTF-8 is written as U+FFFD so the output
// is always valid JSON.
void appendJSONString(std::string& out, std::string_view text) {
    static constexpr char digits[] = "0123456789abcdef";
    const std::string storage = platform::isValidUtf8(text) ? std::string() : platform::fromUtf8Lossy(text);
    const std::string_view valid = storage.empty() ? text : std::string_view(storage);
    out.push_back('"');
    for (const char c : valid) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '/':
                out += "\\/";
                break;
            case '\b':
                out += "\\b";
                break;
            case '\f':
                out += "\\f";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += "\\u00";
                    out.push_back(digits[(c >> 4) & 0xF]);
                    out.push_back(digits[c & 0xF]);
                } else {
                    out.push_back(c);
                }
        }
    }
    out.push_back('"');
}

std::string eventObject(const ActiveTaskSnapshot::Event& event) {
    std::string out = R"({"kind":)";
    out += std::to_string(static_cast<int>(event.kind));
    out += R"(,"text":)";
    appendJSONString(out, ActiveTaskSnapshot::clipped(event.text, ActiveTaskSnapshot::maxTextBytes));
    out.push_back('}');
    return out;
}

// The whole object around already written event objects (oldest first).
std::string encode(std::string_view prompt, std::int64_t queued, std::span<const std::string> eventObjects) {
    std::string out = R"({"prompt":)";
    appendJSONString(out, prompt);
    out += R"(,"running":true,"queued":)";
    out += std::to_string(queued);
    out += R"(,"events":[)";
    for (std::size_t i = 0; i < eventObjects.size(); ++i) {
        if (i > 0) out.push_back(',');
        out += eventObjects[i];
    }
    out += "]}";
    return out;
}

// The newest events whose objects fit `room` bytes together, oldest first. The walk stops at
// the first event that does not fit, so an older, smaller event never jumps the queue.
std::vector<std::string> newestThatFit(const std::vector<ActiveTaskSnapshot::Event>& events,
                                       std::int64_t room) {
    std::vector<std::string> chosen;
    std::int64_t used = 0;
    for (auto event = events.rbegin(); event != events.rend(); ++event) {
        std::string object = eventObject(*event);
        used += static_cast<std::int64_t>(object.size()) + (chosen.empty() ? 0 : 1);
        if (used > room) break;
        chosen.push_back(std::move(object));
    }
    std::reverse(chosen.begin(), chosen.end());
    return chosen;
}

}  // namespace

std::string ActiveTaskSnapshot::clipped(std::string_view text, std::int64_t maxBytes) {
    if (static_cast<std::int64_t>(text.size()) <= maxBytes) return std::string(text);
    const std::int64_t limit = maxBytes - static_cast<std::int64_t>(ellipsis.size());
    if (limit < 1) return std::string();
    std::string kept(platform::graphemePrefixWithinBytes(text, static_cast<std::size_t>(limit)));
    kept += ellipsis;
    return kept;
}

std::string ActiveTaskSnapshot::json(std::string_view prompt, std::int64_t queued,
                                     const std::vector<Event>& events, std::int64_t budget) {
    std::int64_t allowance = maxTextBytes;
    std::string clippedPrompt;
    std::string base;
    while (true) {
        clippedPrompt = clipped(prompt, allowance);
        base = encode(clippedPrompt, queued, {});
        if (static_cast<std::int64_t>(base.size()) <= budget || allowance == 0) break;
        allowance /= 2;
    }

    const std::vector<std::string> chosen =
        newestThatFit(events, budget - static_cast<std::int64_t>(base.size()));
    std::string result = encode(clippedPrompt, queued, chosen);
    // Only a budget below the bare object can leave the result too long; drop the oldest events
    // one by one until it fits or none is left.
    for (std::size_t dropped = 1;
         static_cast<std::int64_t>(result.size()) > budget && dropped <= chosen.size(); ++dropped) {
        result = encode(clippedPrompt, queued, std::span(chosen).subspan(dropped));
    }
    return result;
}

}  // namespace kit
