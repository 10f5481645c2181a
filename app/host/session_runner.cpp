#include "app/host/session_runner.h"

#include "app/host/video_session_control.h"
#include "kit/secure_session.h"
#include "platform/bounded_json.h"
#include "platform/log.h"
#include "platform/regular_file.h"
#include "platform/unicode.h"

#include <exception>
#include <numeric>
#include <stdexcept>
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
    services.check();
    if (!session || !translator || !actions) {
        throw std::invalid_argument(
            "A session runner needs its session, input translator and action performer.");
    }
    return std::shared_ptr<SessionRunner>(new SessionRunner(executor, std::move(session),
                                                            std::move(translator), std::move(actions),
                                                            std::move(localHello), std::move(services)));
}

SessionRunner::SessionRunner(const asio::any_io_executor& executor,
                             std::shared_ptr<kit::SecureSession> session,
                             std::shared_ptr<InputTranslator> translator,
                             std::shared_ptr<ActionPerformer> actions, kit::HelloPayload localHello,
                             Services services)
    : strand_(asio::make_strand(executor)),
      session_(std::move(session)),
      actions_(std::move(actions)),
      localHello_(std::move(localHello)),
      services_(std::move(services)),
      limiter_(kInputCapacity, kInputRefillPerSecond, services_.clock->secondsSinceReferenceDate()),
      videoLink_(std::make_unique<VideoLink>(executor, session_)) {
    input_ = SessionInput::create(services_.inputExecutor, std::move(translator));
}

void SessionRunner::Services::check() const {
    if (!agent.coordinator || !agent.dataStore || !agent.briefings || !agent.followups || !agent.providers ||
        !agent.schedules || !clock || !capturer || !encoders || !blockingExecutor || !inputExecutor ||
        !deadlines) {
        throw std::invalid_argument("A session runner needs every service it uses.");
    }
}

SessionRunner::~SessionRunner() {
    {
        std::lock_guard lock(silenceMutex_);
        if (silence_) silence_->cancel();
    }
    stopStreaming();
    std::lock_guard lock(videoMutex_);
    video_.reset();
}

asio::awaitable<void> SessionRunner::handle(kit::Frame frame) {
    auto self = shared_from_this();
    self->frameArrived();
    auto handling = self->handleOnStrand(std::move(frame));
    co_await asio::co_spawn(strand_, std::move(handling), asio::use_awaitable);
}

void SessionRunner::frameArrived() {
    std::lock_guard lock(silenceMutex_);
    lastHeard_ = services_.deadlines->now();
    if (!silence_ && !inputEnded_) armSilence(kSilenceBeforeLettingGo);
}

void SessionRunner::armSilence(std::chrono::nanoseconds delay) {
    silence_ = services_.deadlines->schedule(delay, [weak = weak_from_this()] {
        if (const auto self = weak.lock()) self->silenceDeadlineReached();
    });
}

void SessionRunner::silenceDeadlineReached() {
    {
        std::lock_guard lock(silenceMutex_);
        if (!silence_ || inputEnded_) return;
        const std::chrono::nanoseconds silent = services_.deadlines->now() - lastHeard_;
        if (silent < kSilenceBeforeLettingGo) {
            armSilence(kSilenceBeforeLettingGo - silent);
            return;
        }
        // Armed again by the next frame.
        silence_.reset();
    }
    input_->letGo();
}

asio::awaitable<void> SessionRunner::handleOnStrand(kit::Frame frame) {
    // The read loop must go on whatever one frame does: a failure of a service behind the
    // runner is logged and the frame dropped.
    try {
        if (auto* control = std::get_if<kit::ControlFrame>(&frame.payload)) {
            kit::ControlFrame message = std::move(*control);
            co_await handleControl(std::move(message));
        } else if (auto* input = std::get_if<kit::InputFrame>(&frame.payload)) {
            handleInput(*input);
        } else if (auto* action = std::get_if<kit::ActionFrame>(&frame.payload)) {
            kit::ActionFrame tile = std::move(*action);
            co_await handleAction(std::move(tile));
        }
        // Video from the phone: nothing to do.
    } catch (const std::exception& error) {
        sessionLog().error(std::string("could not handle a frame: ") + error.what());
    }
}

asio::awaitable<void> SessionRunner::handleControl(kit::ControlFrame frame) {
    // Replies are built into a named frame before they are awaited: g++ 12 mishandles
    // temporaries inside co_await expressions.
    std::optional<kit::ControlFrame> answer;
    if (auto* hello = frame.as<kit::ControlFrame::Hello>()) {
        {
            std::lock_guard lock(helloMutex_);
            peerHello_ = hello->payload;
        }
        answer.emplace(kit::ControlFrame::Hello{localHello_});
    } else if (auto* ping = frame.as<kit::ControlFrame::Ping>()) {
        answer.emplace(kit::ControlFrame::Pong{ping->nonce});
    } else if (auto* start = frame.as<kit::ControlFrame::StartVideo>()) {
        startStreamingOnStrand(static_cast<int>(start->fps));
    } else if (frame.is<kit::ControlFrame::StopVideo>()) {
        stopStreaming();
    } else {
        co_await handleAgentControl(std::move(frame));
    }
    if (answer) co_await reply(std::move(*answer));
}

void SessionRunner::handleInput(const kit::InputFrame& frame) {
    if (!limiter_.allow(1, services_.clock->secondsSinceReferenceDate())) return;
    input_->post(frame);
}

asio::awaitable<void> SessionRunner::endInput() {
    {
        std::lock_guard lock(silenceMutex_);
        inputEnded_ = true;
        if (silence_) silence_->cancel();
        silence_.reset();
    }
    co_await input_->end();
}

asio::awaitable<void> SessionRunner::handleAction(kit::ActionFrame frame) {
    // The action may block its thread (a shortcut until its program exits): it runs on the
    // blocking pool, and the reply is built back on the strand once it has finished.
    auto performing = performAction(actions_, std::move(frame.action));
    std::optional<std::string> failure =
        co_await asio::co_spawn(services_.blockingExecutor, std::move(performing), asio::use_awaitable);
    kit::ControlFrame answer = kit::ControlFrame::Ack{0};
    if (failure)
        answer = kit::ControlFrame::Error{kit::ProtocolErrorCode::internalError, std::move(*failure)};
    co_await reply(std::move(answer));
}

asio::awaitable<void> SessionRunner::reply(kit::ControlFrame frame) {
    // A reply that cannot be sent is dropped; the session goes on.
    try {
        kit::Frame out(std::move(frame));
        co_await session_->send(std::move(out));
    } catch (...) {
    }
}

std::optional<kit::ControlFrame> SessionRunner::agentReply(const kit::ControlFrame& frame) {
    using CF = kit::ControlFrame;
    const AgentServices& agent = services_.agent;
    auto providerList = [&agent] {
        return CF(CF::ProviderList{agent.providers->activeId(), agent.providers->availableJSON()});
    };
    // Lists whose newest items come first, and those kept oldest first (in file order).
    auto newestFirst = [](CF list, std::string_view timeKey) {
        return fitListReply(std::move(list), true, timeKey);
    };
    auto oldestFirst = [](CF list) { return fitListReply(std::move(list), false); };
    auto memoryList = [&] {
        return newestFirst(CF::MemoryList{agent.dataStore->memoryJSON()}, "updated_at_unix");
    };
    auto followupList = [&] { return oldestFirst(CF::FollowupList{agent.followups->listJSON()}); };
    auto scheduleList = [&] { return oldestFirst(CF::ScheduleList{scheduleText()}); };

    if (auto* run = frame.as<CF::RunTask>()) {
        agent.coordinator->submit(run->prompt, run->scope, run->reach);
    } else if (frame.is<CF::StopTask>()) {
        agent.coordinator->cancelAll();
    } else if (auto* set = frame.as<CF::SetProvider>()) {
        // A choice that could not be stored is a failed request, not a list that seems to say
        // it was taken.
        if (std::optional<std::string> failure = agent.providers->setActive(set->providerId, set->model))
            return CF::Error{kit::ProtocolErrorCode::internalError, std::move(*failure)};
        return providerList();
    } else if (frame.is<CF::GetProviders>()) {
        return providerList();
    } else if (auto* forget = frame.as<CF::ForgetMemory>()) {
        agent.dataStore->forget(forget->key);
        return memoryList();
    } else if (auto* remember = frame.as<CF::SetMemory>()) {
        agent.dataStore->remember(remember->key, remember->value);
        return memoryList();
    } else if (frame.is<CF::GetMemory>()) {
        return memoryList();
    } else if (frame.is<CF::GetHistory>()) {
        return newestFirst(CF::HistoryList{agent.dataStore->historyJSON(kHistoryLimit)}, "createdAt");
    } else if (frame.is<CF::GetWorkspaces>()) {
        return CF::WorkspaceList{agent.dataStore->workspacesJSON()};
    } else if (frame.is<CF::GetBriefings>()) {
        return newestFirst(CF::BriefingList{agent.briefings->recentJSON(kBriefingLimit)}, "date");
    } else if (frame.is<CF::GetActiveTask>()) {
        return CF::ActiveTask{agent.coordinator->snapshotJSON()};
    } else if (auto* followup = frame.as<CF::SetFollowup>()) {
        agent.followups->upsert(followup->id, followup->text, followup->done);
        return followupList();
    } else if (auto* removeFollowup = frame.as<CF::RemoveFollowup>()) {
        agent.followups->remove(removeFollowup->id);
        return followupList();
    } else if (frame.is<CF::GetFollowups>()) {
        return followupList();
    } else if (auto* schedule = frame.as<CF::SetSchedule>()) {
        agent.schedules->upsert(schedule->scheduleJson);
        return scheduleList();
    } else if (auto* removeSchedule = frame.as<CF::RemoveSchedule>()) {
        agent.schedules->remove(removeSchedule->id);
        return scheduleList();
    } else if (frame.is<CF::GetSchedules>()) {
        return scheduleList();
    }
    // runTask and stopTask are answered by the agent's task events to every listener. Every
    // other control frame (PIN answers, the phone's own lists and replies, features this
    // computer does not offer) gets no call and no reply.
    return std::nullopt;
}

asio::awaitable<void> SessionRunner::handleAgentControl(kit::ControlFrame frame) {
    std::optional<kit::ControlFrame> answer = agentReply(frame);
    if (answer) co_await reply(std::move(*answer));
}

std::string SessionRunner::scheduleText() const {
    const std::filesystem::path path = services_.agent.dataStore->root() / "schedule.json";
    std::string text;
    if (platform::readRegularFile(path, platform::Links::Follow, text, platform::kSettingsFileSizeLimit) != 0 ||
        !platform::isValidUtf8(text))
        return "[]";
    return text;
}

asio::awaitable<void> SessionRunner::startStreaming(int fps) {
    auto self = shared_from_this();
    auto starting = startStreamingIn(self, fps);
    co_await asio::co_spawn(strand_, std::move(starting), asio::use_awaitable);
}

asio::awaitable<void> SessionRunner::startStreamingIn(std::shared_ptr<SessionRunner> self, int fps) {
    self->startStreamingOnStrand(fps);
    co_return;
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

// As deep as the agent's own files may nest.
constexpr int kListNestingLimit = 128;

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

// Whether the array's newest item comes first, told by the time stamps of its first and last items
// when both carry one of the same kind; otherwise `guess`.
bool newestAtFront(const Json& items, std::string_view timeKey, bool guess) {
    if (timeKey.empty() || items.size() < 2) return guess;
    const Json& first = items.front();
    const Json& last = items.back();
    if (!first.is_object() || !last.is_object()) return guess;
    const auto a = first.find(timeKey);
    const auto b = last.find(timeKey);
    if (a == first.end() || b == last.end()) return guess;
    if (a->is_number() && b->is_number()) return a->get<double>() >= b->get<double>();
    if (a->is_string() && b->is_string())
        return a->get_ref<const std::string&>() >= b->get_ref<const std::string&>();
    return guess;
}

}  // namespace

std::optional<kit::ControlFrame> SessionRunner::fitListReply(kit::ControlFrame reply, bool newestFirst,
                                                             std::string_view timeKey) {
    if (fitsOneFrame(reply)) return reply;
    std::string* text = listText(reply);
    if (!text) return std::nullopt;
    // The lists come from files a person can replace: deeper nesting than any list holds is
    // refused here, before the clipping below recurses through it.
    Json items = platform::parseBoundedJson(*text, kListNestingLimit);
    if (!items.is_array()) return std::nullopt;  // nothing to shorten: no reply, as before
    newestFirst = newestAtFront(items, timeKey, newestFirst);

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
