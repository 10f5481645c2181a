#include "app/host/session_runner.h"

#include "app/host/video_session_control.h"
#include "kit/secure_session.h"
#include "platform/log.h"
#include "platform/unicode.h"

#include <exception>
#include <fstream>
#include <iterator>
#include <numeric>
#include <sstream>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <nlohmann/json.hpp>

namespace host {

namespace asio = boost::asio;

namespace {

const platform::Logger& sessionLog() {
    static const platform::Logger logger("session");
    return logger;
}

asio::awaitable<void> sendOne(std::shared_ptr<kit::SecureSession> session, kit::Frame frame) {
    co_await session->send(std::move(frame));
}

// Performs the action on the blocking pool; the failure's text, or none when it worked.
asio::awaitable<std::optional<std::string>> performAction(std::shared_ptr<ActionPerformer> actions,
                                                          kit::TileAction action) {
    try {
        actions->perform(action);
        co_return std::nullopt;
    } catch (const std::exception& error) {
        co_return std::string(error.what());
    } catch (...) {
        co_return std::string("unknown error");
    }
}

}  // namespace

// The stream's way out: each video chunk or video error frame is sent through the session
// without waiting, and the stream is told when the send has finished.
class SessionRunner::VideoLink : public VideoFrameSending {
public:
    VideoLink(asio::any_io_executor executor, std::shared_ptr<kit::SecureSession> session)
        : executor_(std::move(executor)), session_(std::move(session)) {}

    void sendFrame(kit::Frame frame, std::function<void()> done) override {
        asio::co_spawn(executor_, sendOne(session_, std::move(frame)),
                       [done = std::move(done)](std::exception_ptr) { done(); });
    }

private:
    asio::any_io_executor executor_;
    std::shared_ptr<kit::SecureSession> session_;
};

std::shared_ptr<SessionRunner> SessionRunner::create(const asio::any_io_executor& executor,
                                                     std::shared_ptr<kit::SecureSession> session,
                                                     std::shared_ptr<InputTranslator> translator,
                                                     std::shared_ptr<ActionPerformer> actions,
                                                     kit::HelloPayload localHello, Services services) {
    return std::shared_ptr<SessionRunner>(new SessionRunner(executor, std::move(session), std::move(translator),
                                                            std::move(actions), std::move(localHello),
                                                            std::move(services)));
}

SessionRunner::SessionRunner(const asio::any_io_executor& executor, std::shared_ptr<kit::SecureSession> session,
                             std::shared_ptr<InputTranslator> translator, std::shared_ptr<ActionPerformer> actions,
                             kit::HelloPayload localHello, Services services)
    : strand_(asio::make_strand(executor)),
      session_(std::move(session)),
      translator_(std::move(translator)),
      actions_(std::move(actions)),
      localHello_(std::move(localHello)),
      services_(std::move(services)),
      limiter_(kInputCapacity, kInputRefillPerSecond, services_.clock->secondsSinceReferenceDate()),
      videoLink_(std::make_unique<VideoLink>(executor, session_)) {}

SessionRunner::~SessionRunner() {
    stopStreaming();
    std::lock_guard lock(videoMutex_);
    video_.reset();
}

asio::awaitable<void> SessionRunner::handle(kit::Frame frame) {
    auto self = shared_from_this();
    co_await asio::co_spawn(strand_, self->handleOnStrand(std::move(frame)), asio::use_awaitable);
}

asio::awaitable<void> SessionRunner::handleOnStrand(kit::Frame frame) {
    if (auto* control = std::get_if<kit::ControlFrame>(&frame.payload)) {
        co_await handleControl(std::move(*control));
    } else if (auto* input = std::get_if<kit::InputFrame>(&frame.payload)) {
        handleInput(*input);
    } else if (auto* action = std::get_if<kit::ActionFrame>(&frame.payload)) {
        co_await handleAction(std::move(*action));
    }
    // Video from the phone: nothing to do.
}

asio::awaitable<void> SessionRunner::handleControl(kit::ControlFrame frame) {
    if (auto* hello = frame.as<kit::ControlFrame::Hello>()) {
        {
            std::lock_guard lock(helloMutex_);
            peerHello_ = hello->payload;
        }
        co_await reply(kit::ControlFrame::Hello{localHello_});
    } else if (auto* ping = frame.as<kit::ControlFrame::Ping>()) {
        co_await reply(kit::ControlFrame::Pong{ping->nonce});
    } else if (auto* start = frame.as<kit::ControlFrame::StartVideo>()) {
        startStreamingOnStrand(static_cast<int>(start->fps));
    } else if (frame.is<kit::ControlFrame::StopVideo>()) {
        stopStreaming();
    } else {
        co_await handleAgentControl(std::move(frame));
    }
}

void SessionRunner::handleInput(const kit::InputFrame& frame) {
    if (!limiter_.allow(1, services_.clock->secondsSinceReferenceDate())) return;
    translator_->handle(frame);
}

asio::awaitable<void> SessionRunner::handleAction(kit::ActionFrame frame) {
    // The action may block its thread (a shortcut until its program exits): it runs on the
    // blocking pool, and the reply is built back on the strand once it has finished.
    std::optional<std::string> failure = co_await asio::co_spawn(
        services_.blockingExecutor, performAction(actions_, std::move(frame.action)), asio::use_awaitable);
    if (failure) {
        co_await reply(kit::ControlFrame::Error{kit::ProtocolErrorCode::internalError, std::move(*failure)});
    } else {
        co_await reply(kit::ControlFrame::Ack{0});
    }
}

asio::awaitable<void> SessionRunner::reply(kit::ControlFrame frame) {
    // A reply that cannot be sent is dropped; the session goes on.
    try {
        co_await session_->send(kit::Frame(std::move(frame)));
    } catch (...) {
    }
}

asio::awaitable<void> SessionRunner::handleAgentControl(kit::ControlFrame frame) {
    using CF = kit::ControlFrame;
    const AgentServices& agent = services_.agent;
    // A list reply, shortened when it is too large for one control frame.
    auto list = [this](CF reply, bool newestFirst) -> asio::awaitable<void> {
        std::optional<CF> fitted = fitListReply(std::move(reply), newestFirst);
        if (fitted) co_await this->reply(std::move(*fitted));
    };
    auto providerList = [&agent] { return CF::ProviderList{agent.providers->activeId(), agent.providers->availableJSON()}; };
    auto memoryList = [&agent] { return CF::MemoryList{agent.dataStore->memoryJSON()}; };
    auto followupList = [&agent] { return CF::FollowupList{agent.followups->listJSON()}; };
    auto scheduleList = [this] { return CF::ScheduleList{scheduleText()}; };

    if (auto* run = frame.as<CF::RunTask>()) {
        agent.coordinator->submit(run->prompt, run->scope, run->reach);
    } else if (frame.is<CF::StopTask>()) {
        agent.coordinator->cancelAll();
    } else if (auto* set = frame.as<CF::SetProvider>()) {
        agent.providers->setActive(set->providerId, set->model);
        co_await reply(providerList());
    } else if (frame.is<CF::GetProviders>()) {
        co_await reply(providerList());
    } else if (auto* forget = frame.as<CF::ForgetMemory>()) {
        agent.dataStore->forget(forget->key);
        co_await list(memoryList(), true);
    } else if (auto* remember = frame.as<CF::SetMemory>()) {
        agent.dataStore->remember(remember->key, remember->value);
        co_await list(memoryList(), true);
    } else if (frame.is<CF::GetMemory>()) {
        co_await list(memoryList(), true);
    } else if (frame.is<CF::GetHistory>()) {
        co_await list(CF::HistoryList{agent.dataStore->historyJSON(kHistoryLimit)}, true);
    } else if (frame.is<CF::GetWorkspaces>()) {
        co_await reply(CF::WorkspaceList{agent.dataStore->workspacesJSON()});
    } else if (frame.is<CF::GetBriefings>()) {
        co_await list(CF::BriefingList{agent.briefings->recentJSON(kBriefingLimit)}, true);
    } else if (frame.is<CF::GetActiveTask>()) {
        co_await reply(CF::ActiveTask{agent.coordinator->snapshotJSON()});
    } else if (auto* followup = frame.as<CF::SetFollowup>()) {
        agent.followups->upsert(followup->id, followup->text, followup->done);
        co_await list(followupList(), false);
    } else if (auto* removeFollowup = frame.as<CF::RemoveFollowup>()) {
        agent.followups->remove(removeFollowup->id);
        co_await list(followupList(), false);
    } else if (frame.is<CF::GetFollowups>()) {
        co_await list(followupList(), false);
    } else if (auto* schedule = frame.as<CF::SetSchedule>()) {
        agent.schedules->upsert(schedule->scheduleJson);
        co_await list(scheduleList(), false);
    } else if (auto* removeSchedule = frame.as<CF::RemoveSchedule>()) {
        agent.schedules->remove(removeSchedule->id);
        co_await list(scheduleList(), false);
    } else if (frame.is<CF::GetSchedules>()) {
        co_await list(scheduleList(), false);
    }
    // Every other control frame (PIN answers, the phone's own lists and replies, features this
    // computer does not offer) gets no call and no reply.
}

std::string SessionRunner::scheduleText() const {
    const std::filesystem::path path = services_.agent.dataStore->root() / "schedule.json";
    std::ifstream file(path, std::ios::binary);
    if (!file) return "[]";
    std::string text((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    if (file.bad() || !platform::isValidUtf8(text)) return "[]";
    return text;
}

asio::awaitable<void> SessionRunner::startStreaming(int fps) {
    auto self = shared_from_this();
    co_await asio::co_spawn(
        strand_, [self, fps]() -> asio::awaitable<void> {
            self->startStreamingOnStrand(fps);
            co_return;
        },
        asio::use_awaitable);
}

void SessionRunner::startStreamingOnStrand(int fps) {
    std::lock_guard lock(videoMutex_);
    if (!video_) {
        video_ = std::make_unique<VideoSessionControl>(*videoLink_, *services_.capturer, *services_.encoders);
    }
    // VideoSessionControl takes an fps of 0 (or less) as 1 and ignores a start while a stream
    // runs; a failed start or a capture that stops sends the phone one error frame.
    video_->startStreaming(fps);
}

void SessionRunner::stopStreaming() {
    std::lock_guard lock(videoMutex_);
    if (video_) video_->stopStreaming();
}

bool SessionRunner::isStreaming() const {
    std::lock_guard lock(videoMutex_);
    return video_ && video_->isStreaming();
}

std::optional<kit::HelloPayload> SessionRunner::peerHello() const {
    std::lock_guard lock(helloMutex_);
    return peerHello_;
}

// ---- Fitting a list reply into one frame ----

namespace {

using Json = nlohmann::ordered_json;

// The JSON text of a list reply with a single text field, or null for any other reply.
std::string* listText(kit::ControlFrame& frame) {
    using CF = kit::ControlFrame;
    if (auto* m = std::get_if<CF::MemoryList>(&frame.message)) return &m->entriesJson;
    if (auto* m = std::get_if<CF::HistoryList>(&frame.message)) return &m->tasksJson;
    if (auto* m = std::get_if<CF::BriefingList>(&frame.message)) return &m->briefingsJson;
    if (auto* m = std::get_if<CF::FollowupList>(&frame.message)) return &m->followupsJson;
    if (auto* m = std::get_if<CF::ScheduleList>(&frame.message)) return &m->schedulesJson;
    return nullptr;
}

bool fitsOneFrame(const kit::ControlFrame& frame) {
    try {
        static const kit::FrameCodec codec;
        (void)codec.encode(kit::Frame(frame));
        return true;
    } catch (const kit::CodecError&) {
        return false;
    }
}

std::string compact(const Json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

constexpr std::string_view kClipMark = "…";

// Clips every text in the value longer than `maxBytes` to at most that many bytes (whole
// characters), ended with "…". Says whether it clipped any.
bool clipTexts(Json& value, std::size_t maxBytes) {
    bool clipped = false;
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text.size() > maxBytes) {
            std::string shorter(platform::utf8PrefixWithinBytes(text, maxBytes - kClipMark.size()));
            shorter += kClipMark;
            value = std::move(shorter);
            clipped = true;
        }
    } else if (value.is_structured()) {
        for (auto& element : value) clipped = clipTexts(element, maxBytes) || clipped;
    }
    return clipped;
}

}  // namespace

std::optional<kit::ControlFrame> SessionRunner::fitListReply(kit::ControlFrame reply, bool newestFirst) {
    if (fitsOneFrame(reply)) return reply;
    std::string* text = listText(reply);
    if (!text) return std::nullopt;
    Json items = Json::parse(*text, nullptr, false);
    if (!items.is_array()) return std::nullopt;  // nothing to shorten: no reply, as before

    const std::size_t originalCount = items.size();
    // The budget of the text: the frame's payload less the 16-bit length ahead of the text.
    const std::size_t budget = kMaxListPayload - 2;
    // Long texts (a report body, a prompt) are clipped first, so more of the newest items fit.
    std::size_t clip = 4096;
    bool clipped = clipTexts(items, clip);
    for (;;) {
        // The compact array is "[" + the items joined by "," + "]".
        std::vector<std::size_t> sizes;
        sizes.reserve(items.size());
        for (const auto& item : items) sizes.push_back(compact(item).size());
        std::size_t total = 2 + std::accumulate(sizes.begin(), sizes.end(), std::size_t{0}) +
                            (sizes.empty() ? 0 : sizes.size() - 1);
        // Drop the oldest items while the rest is too large.
        std::size_t dropped = 0;
        while (total > budget && sizes.size() - dropped > 1) {
            const std::size_t index = newestFirst ? sizes.size() - 1 - dropped : dropped;
            total -= sizes[index] + 1;
            ++dropped;
        }
        if (newestFirst) {
            items.erase(items.end() - static_cast<std::ptrdiff_t>(dropped), items.end());
        } else {
            items.erase(items.begin(), items.begin() + static_cast<std::ptrdiff_t>(dropped));
        }
        if (total <= budget) break;
        // A single item is still too large: clip its texts harder.
        clip /= 2;
        if (clip < 64) return std::nullopt;
        clipped = clipTexts(items, clip) || clipped;
    }
    *text = compact(items);
    if (!fitsOneFrame(reply)) return std::nullopt;
    sessionLog().info("list reply shortened to fit one frame: " + std::to_string(items.size()) + " of " +
                      std::to_string(originalCount) + " items" + (clipped ? ", long texts clipped" : ""));
    return reply;
}

}  // namespace host
