/*
 * Announces the host on the local network, accepts TCP connections and hands each one to the
 * caller as a transport, trying again after growing pauses when listening fails. start() opens the
 * advertising and spawns an accept loop; when that loop ends, it posts ended() to a strand, which
 * arms a timer whose attempt() advertises anew. One mutex guards the state these steps share, and
 * a generation number lets callbacks left over from an earlier start or attempt see that they are
 * stale and do nothing. Status changes are worked out under the mutex but told to the observer
 * after it is released, so an observer may call back into the service.
 */
#include "app/host/listener_service.h"

#include <algorithm>
#include <exception>
#include <mutex>
#include <utility>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

#include "kit/bonjour.h"
#include "kit/halcyrine.h"
#include "platform/log.h"

namespace host {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("listener");
    return logger;
}

std::vector<std::string> serviceTypes() {
    return {kit::Halcyrine::bonjourServiceTypes.begin(), kit::Halcyrine::bonjourServiceTypes.end()};
}

}  // namespace

// Held by shared_ptr because the accept loop and the posted handlers can outlive the
// ListenerService that started them.
struct ListenerService::Impl : std::enable_shared_from_this<Impl> {
    Impl(const asio::any_io_executor& io, std::shared_ptr<platform::ServiceDiscovery> discovery,
         RetryPolicy r)
        : executor(io),
          queue(asio::make_strand(io)),
          advertising(io, std::move(discovery)),
          retry(r),
          delay(r.first),
          timer(queue) {}

    asio::any_io_executor executor;
    // Must stay declared before timer, which is built from it: members are initialised in
    // declaration order.
    asio::strand<asio::any_io_executor> queue;

    mutable std::mutex lock;  // guards everything below
    kit::BonjourAdvertising advertising;
    RetryPolicy retry;
    std::chrono::milliseconds delay;
    asio::steady_timer timer;  // strand only
    std::string instanceName;
    TransportCallback onTransport;
    std::uint64_t generation = 0;  // which start (or new attempt) is current
    bool running = false;          // started and not stopped
    ListenerStatus current;
    StatusObserver observer;
    // The failure last said in the log; a failure that repeats at every new attempt is said once.
    std::optional<std::string> said;

    // Under `lock`; returns what to tell the observer once the lock is released.
    std::function<void()> setStatus(ListenerStatus status) {
        // An unchanged status is not reported. The returned function holds copies of the observer
        // and the status, so it needs no lock, but an observer replaced meanwhile can still
        // receive this one call.
        if (status == current) return nullptr;
        current = std::move(status);
        if (!observer) return nullptr;
        return [observer = observer, status = current] { observer(status); };
    }

    // Under `lock`: opens and announces the listeners and runs their accept loop.
    void advertise() {
        auto self = shared_from_this();
        auto gen = generation;
        auto stream =
            advertising.start(instanceName, serviceTypes(),
                              [weak = weak_from_this(), gen](const std::string&, const std::string&) {
                                  if (auto self = weak.lock()) self->announced(gen);
                              });
        // The loop gets its own copy of onTransport, so a later start() can replace the member
        // without disturbing it.
        asio::co_spawn(executor, acceptLoop(self, std::move(stream), gen, onTransport), asio::detached);
    }

    static asio::awaitable<void> acceptLoop(std::shared_ptr<Impl> self, kit::AsyncStream<tcp::socket> stream,
                                            std::uint64_t gen, TransportCallback onTransport) {
        std::optional<std::string> failure;
        try {
            while (auto socket = co_await stream.next()) {
                // The lock is released again before onTransport runs, so a connection that passed
                // this check can still be delivered just after stop() returns.
                if (!self->isCurrent(gen)) continue;  // stopped meanwhile: the connection is dropped
                onTransport(std::make_unique<kit::TcpTransport>(std::move(*socket)));
            }
        } catch (const std::exception& error) {
            // An exception from onTransport lands here as well, and so ends the loop and counts as
            // a listening failure.
            failure = error.what();
        }
        // Goes through the strand because ended() arms the timer, which may be touched only there.
        asio::post(self->queue, [self, gen, failure] { self->ended(gen, failure); });
    }

    bool isCurrent(std::uint64_t gen) const {
        std::lock_guard guard(lock);
        return running && gen == generation;
    }

    // An announcement went through: phones can find the computer now, and the next failure
    // starts the pauses over.
    void announced(std::uint64_t gen) {
        std::function<void()> tell;
        {
            std::lock_guard guard(lock);
            if (!running || gen != generation) return;
            delay = retry.first;
            // Said only if a failure was logged before, so a first successful start stays quiet.
            if (said) log().info("Phones on the local network can find this computer again.");
            said.reset();
            tell = setStatus(ListenerStatus{true, std::nullopt});
        }
        if (tell) tell();
    }

    // Under `lock`: says why phones cannot find the computer, unless that was the last thing said.
    void sayFailure(const std::string& text) {
        // Neither start() nor stop() clears said, so the same failure after a restart stays
        // unlogged until an announcement has gone through.
        if (said == text) return;
        said = text;
        log().error("Phones on the local network cannot find this computer: " + text);
    }

    // Strand: the accept loop of `gen` has ended.
    void ended(std::uint64_t gen, const std::optional<std::string>& failure) {
        std::function<void()> tell;
        {
            std::lock_guard guard(lock);
            if (!running || gen != generation) return;
            // No failure text means the stream finished without an exception.
            auto text = failure.value_or(kEndedText);
            sayFailure(text);
            tell = setStatus(ListenerStatus{false, text});
            scheduleAttempt();
        }
        if (tell) tell();
    }

    // Under `lock`, on the strand.
    void scheduleAttempt() {
        // The new number makes late callbacks of the failed attempt stale, and also voids this
        // timer if start() or stop() raises it again during the pause.
        auto gen = ++generation;
        auto wait = delay;
        // Doubles up to the limit: with a first pause of 1 s and a longest of 5 s, the waits are
        // 1, 2, 4, 5 and 5 s.
        delay = std::min(delay * 2, retry.longest);
        timer.expires_after(wait);
        timer.async_wait([weak = weak_from_this(), gen](const boost::system::error_code& error) {
            if (error) return;
            if (auto self = weak.lock()) self->attempt(gen);
        });
    }

    // Strand: a new attempt after a failure.
    void attempt(std::uint64_t gen) {
        std::function<void()> tell;
        {
            std::lock_guard guard(lock);
            if (!running || gen != generation) return;
            // No caller is waiting here as in start(), and an exception leaving a timer handler
            // would come out of the executor's run loop, so a failure becomes a status and another
            // pause.
            try {
                // Advertising only once the announcement has gone through (announced()).
                advertise();
            } catch (const std::exception& error) {
                sayFailure(error.what());
                tell = setStatus(ListenerStatus{false, error.what()});
                scheduleAttempt();
            }
        }
        if (tell) tell();
    }
};

ListenerService::ListenerService(const asio::any_io_executor& executor,
                                 std::shared_ptr<platform::ServiceDiscovery> discovery, RetryPolicy retry)
    : impl_(std::make_shared<Impl>(executor, std::move(discovery), retry)) {}

ListenerService::~ListenerService() {
    // Removed first, so that the stop() below does not report to an observer whose owner may be
    // going away too.
    setStatusObserver(nullptr);
    stop();
}

void ListenerService::start(const std::string& instanceName, TransportCallback onTransport) {
    std::function<void()> tell;
    std::exception_ptr failure;
    {
        std::lock_guard guard(impl_->lock);
        if (impl_->running) impl_->advertising.stop();
        ++impl_->generation;
        // Posted before advertise(), so on the strand it runs ahead of any ended() from the new
        // loop and cannot cancel the pause that one arms.
        asio::post(impl_->queue, [impl = impl_] { impl->timer.cancel(); });
        impl_->running = true;
        impl_->instanceName = instanceName;
        impl_->onTransport = std::move(onTransport);
        impl_->delay = impl_->retry.first;
        try {
            // Advertising only once the announcement has gone through (announced()).
            impl_->advertise();
        } catch (const std::exception& error) {
            // A failed start is not retried: with running false the service is stopped, and the
            // caller gets the exception once the observer has been told.
            impl_->running = false;
            tell = impl_->setStatus(ListenerStatus{false, error.what()});
            failure = std::current_exception();
        }
    }
    if (tell) tell();
    if (failure) std::rethrow_exception(failure);
}

void ListenerService::stop() {
    std::function<void()> tell;
    {
        std::lock_guard guard(impl_->lock);
        // Makes a second stop() do nothing, such as the destructor's after an explicit one.
        if (!impl_->running) return;
        impl_->running = false;
        ++impl_->generation;
        impl_->advertising.stop();
        asio::post(impl_->queue, [impl = impl_] { impl->timer.cancel(); });
        // Keeps the last error, so status() can still tell why listening had failed before the
        // stop.
        tell = impl_->setStatus(ListenerStatus{false, impl_->current.lastError});
    }
    if (tell) tell();
}

ListenerStatus ListenerService::status() const {
    std::lock_guard guard(impl_->lock);
    return impl_->current;
}

void ListenerService::setStatusObserver(StatusObserver observer) {
    std::lock_guard guard(impl_->lock);
    impl_->observer = std::move(observer);
}

std::vector<std::uint16_t> ListenerService::ports() const {
    std::lock_guard guard(impl_->lock);
    return impl_->advertising.ports();
}

}  // namespace host
