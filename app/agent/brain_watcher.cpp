#include "app/agent/brain_watcher.h"

#include "platform/log.h"
#include "platform/unique_fd.h"

#include <array>
#include <system_error>

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

namespace agent_host {

namespace {

const platform::Logger& syncLog() {
    static const platform::Logger log("brain-sync");
    return log;
}

// What changes a folder's list of entries, or the folder itself.
constexpr std::uint32_t kWatchedEvents =
    IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

}  // namespace

BrainWatcher::BrainWatcher(std::shared_ptr<BrainBroadcast> broadcast, std::filesystem::path dataFolder)
    : broadcast_(std::move(broadcast)), dataFolder_(std::move(dataFolder)) {}

BrainWatcher::~BrainWatcher() {
    if (thread_.joinable()) {
        thread_.request_stop();
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto written = ::write(wakeFd_, &one, sizeof one);
        thread_.join();
    }
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void BrainWatcher::start() {
    std::lock_guard guard(lock_);
    if (thread_.joinable()) return;
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ < 0) {
        syncLog().error("could not watch " + dataFolder_.filename().string() + ": " +
                        std::generic_category().message(errno));
        return;
    }
    thread_ = std::jthread([this](std::stop_token stop) { loop(stop); });
}

void BrainWatcher::loop(std::stop_token stop) {
    platform::UniqueFd events(::inotify_init1(IN_CLOEXEC | IN_NONBLOCK));
    for (const auto& folder : {dataFolder_, dataFolder_ / "tasks"}) {
        std::error_code ignored;  // an existing folder, or one that cannot be made: still try to watch
        std::filesystem::create_directories(folder, ignored);
        if (!events.valid() || ::inotify_add_watch(events.get(), folder.c_str(), kWatchedEvents) < 0)
            syncLog().error("could not watch " + folder.filename().string());
    }
    syncLog().info("watching agent data for changes");

    using Clock = std::chrono::steady_clock;
    // A flag beside a plain time point rather than an optional one, which g++ 12 wrongly
    // reports as maybe read uninitialized.
    bool pushDue = false;
    Clock::time_point due{};
    while (!stop.stop_requested()) {
        int timeout = -1;
        if (pushDue) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()).count();
            timeout = static_cast<int>(std::max<std::int64_t>(left, 0));
        }
        std::array<pollfd, 2> fds{pollfd{wakeFd_, POLLIN, 0},
                                  pollfd{events.valid() ? events.get() : -1, POLLIN, 0}};
        const int ready = ::poll(fds.data(), fds.size(), timeout);
        if (ready < 0 && errno != EINTR) break;
        if (fds[0].revents) break;
        if (ready > 0 && (fds[1].revents & POLLIN)) {
            // What changed does not matter: every change moves the push to 400 ms after it.
            alignas(inotify_event) std::array<char, 4096> buffer;
            while (::read(events.get(), buffer.data(), buffer.size()) > 0) {
            }
            pushDue = true;
            due = Clock::now() + kPushDelay;
            continue;
        }
        if (pushDue && Clock::now() >= due) {
            pushDue = false;
            push();
        }
    }
}

void BrainWatcher::push() {
    if (broadcast_->sinkCount() == 0) return;  // nobody to tell: no file is read
    broadcast_->memoryChanged();
    broadcast_->historyChanged();
    broadcast_->schedulesChanged();
    syncLog().debug("pushed agent state after a change on disk");
}

}  // namespace agent_host
