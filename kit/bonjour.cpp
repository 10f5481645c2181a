/*
 * Runs the listeners and browsers behind the two discovery classes. Each start() makes one worker
 * per service type plus a Group that joins their output into a single AsyncStream. Discovery
 * events are posted to the object's strand, where workers change their state and feed the group. A
 * worker owns its group until it is cancelled or ends, while the group and the discovery callbacks
 * refer to workers weakly. The last worker to leave finishes the stream, and the stream's
 * termination callback in turn cancels the workers, so ending either side ends the other.
 */
#include "kit/bonjour.h"

#include <chrono>
#include <mutex>
#include <optional>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "platform/log.h"
#include "platform/unicode.h"

namespace kit {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

const platform::Logger& log() {
    static const platform::Logger logger("bonjour");
    return logger;
}

// How long a listener waits before accepting again after the system ran short of descriptors
// or memory.
constexpr auto acceptPause = std::chrono::milliseconds(100);

// Accept errors that say nothing about the listener itself: a connection that went away before
// it was taken, or a passing shortage.
bool passing(const error_code& error) {
    // The first five are portable Asio codes; the rest are compared by raw errno value. ENFILE is
    // the system-wide file limit, beside no_descriptors for the process's own.
    return error == asio::error::connection_aborted || error == asio::error::connection_reset ||
           error == asio::error::no_buffer_space || error == asio::error::no_memory ||
           error == asio::error::no_descriptors || error.value() == EPROTO || error.value() == ENFILE ||
           error.value() == EPERM;
}

// A listening socket on a free port of every local address: IPv6 with IPv4 mapped in, or
// plain IPv4 where IPv6 is switched off. Throws the system's error.
tcp::acceptor openAcceptor(const asio::strand<asio::any_io_executor>& queue) {
    tcp::acceptor acceptor(queue);
    error_code error;
    acceptor.open(tcp::v6(), error);
    // Each step runs only if the one before succeeded, so one error check below covers open,
    // option and bind. Port 0 lets the system choose a free port.
    if (!error) acceptor.set_option(asio::ip::v6_only(false), error);
    if (!error) acceptor.bind(tcp::endpoint(tcp::v6(), 0), error);
    if (error) {
        error_code ignored;
        // The IPv6 socket may be open already when the option or bind failed, and open() refuses
        // an acceptor that is still open. The calls after this use the throwing overloads, so a
        // failure of the IPv4 attempt reaches the caller.
        acceptor.close(ignored);
        acceptor.open(tcp::v4());
        acceptor.bind(tcp::endpoint(tcp::v4(), 0));
    }
    acceptor.listen(asio::socket_base::max_listen_connections);
    return acceptor;
}

}  // namespace

// ---- advertising ----

std::string bonjourInstanceName(std::string_view name) {
    if (name.size() <= maxInstanceNameBytes) return std::string(name);
    // The limit counts bytes, not characters: 40 two-byte letters take 80 bytes and are cut to 31
    // letters, 62 bytes, because a 32nd would need 64.
    auto cut = platform::graphemePrefixWithinBytes(name, maxInstanceNameBytes);
    // An empty prefix means the first cluster alone exceeds the limit, so the cut falls back to
    // code points.
    if (cut.empty()) cut = platform::utf8PrefixWithinBytes(name, maxInstanceNameBytes);
    return std::string(cut);
}

// Collects the outcomes of one start's listeners. The listeners hold it strongly and it holds them
// weakly, so there is no ownership cycle and it can go once the last one has ended.
struct BonjourAdvertising::Group {
    explicit Group(AsyncStream<tcp::socket>::Continuation o) : out(std::move(o)) {}

    AsyncStream<tcp::socket>::Continuation out;
    AnnouncedCallback onAnnounced;
    std::vector<std::weak_ptr<Listener>> listeners;
    // Strand only:
    std::size_t remaining = 0;
    std::optional<std::string> failure;
    bool cancelled = false;

    // Counts one listener out; each must report exactly once or the count goes wrong. A later
    // failure replaces an earlier one, and a single cancellation outweighs any failure: if one of
    // two listeners fails and the other is cancelled, the stream ends without an error.
    void listenerEnded(const std::optional<std::string>& failed, bool wasCancelled) {
        if (failed) failure = failed;
        cancelled = cancelled || wasCancelled;
        if (--remaining > 0) return;
        if (failure && !cancelled) {
            out.finish(std::make_exception_ptr(BonjourAdvertisingError(*failure)));
        } else {
            out.finish();
        }
    }
};

struct BonjourAdvertising::Listener : std::enable_shared_from_this<Listener> {
    // Members are initialised in declaration order, which matters here: the acceptor needs queue,
    // and port is read from the acceptor once it is bound. The socket listens from this point, so
    // clients that connect before the first accept() wait in the system's backlog.
    Listener(asio::any_io_executor io, asio::strand<asio::any_io_executor> q, std::string t)
        : executor(std::move(io)),
          queue(std::move(q)),
          type(std::move(t)),
          acceptor(openAcceptor(queue)),
          port(acceptor.local_endpoint().port()),
          pause(queue) {}

    asio::any_io_executor executor;  // where accepted sockets do their work
    asio::strand<asio::any_io_executor> queue;
    std::string type;
    tcp::acceptor acceptor;  // strand only
    std::uint16_t port;
    asio::steady_timer pause;
    std::mutex lock;  // guards announcement and the writing of ended
    std::unique_ptr<platform::DiscoveryHandle> announcement;
    std::shared_ptr<Group> group;  // strand only once started
    // Written on the strand under lock. Code on the strand may therefore read it without the lock,
    // while keep(), which runs on the thread calling start(), must take it.
    bool ended = false;

    // Keeps the announcement made for this listener, unless the listener has ended meanwhile.
    void keep(std::unique_ptr<platform::DiscoveryHandle> handle) {
        // An event can end the listener on the strand before publish() has returned its handle to
        // start(). Without this check the late handle would be stored after end() had withdrawn
        // the announcement, and the service would stay announced.
        std::unique_lock guard(lock);
        if (ended) {
            guard.unlock();
            return;  // `handle` goes here, outside the lock
        }
        announcement = std::move(handle);
    }

    // Keeps one accept pending at a time; the handler starts the next. The new socket gets the
    // plain executor, so its later work does not queue on the strand, while the handler itself is
    // bound to the strand. The handler's shared pointer keeps the listener alive while it waits.
    void accept() {
        if (ended) return;
        acceptor.async_accept(
            executor, asio::bind_executor(
                          queue, [self = shared_from_this()](const error_code& error, tcp::socket socket) {
                              if (self->ended) return;
                              if (!error) {
                                  // If the stream has ended meanwhile, yield() ignores the socket,
                                  // and destroying the value closes the connection.
                                  self->group->out.yield(std::move(socket));
                                  self->accept();
                              } else if (error == asio::error::operation_aborted) {
                                  // Only end() closes the acceptor, and it has already counted this listener.
                              } else if (passing(error)) {
                                  // Under a shortage the waiting connection can stay in the
                                  // backlog, so accepting again at once would fail again in a
                                  // tight loop.
                                  self->pause.expires_after(acceptPause);
                                  self->pause.async_wait([self](const error_code& waited) {
                                      // A cancelled wait reports an error and stops here. If the
                                      // timer had already expired when end() ran, accept() still
                                      // returns because ended is set.
                                      if (!waited) self->accept();
                                  });
                              } else {
                                  self->end("accepting on port " + std::to_string(self->port) +
                                                " failed: " + error.message(),
                                            false);
                              }
                          }));
    }

    void announced(const platform::PublicationEvent& event) {
        // Events are posted, so one may arrive after end() has cleared group; this check keeps the
        // code below from using a null pointer.
        if (ended) return;
        if (event.kind == platform::PublicationEvent::Kind::established) {
            log().info("announced \"" + event.name + "\" as " + type + " on port " + std::to_string(port));
            if (group->onAnnounced) group->onAnnounced(type, event.name);
        } else {
            end(event.error, false);
        }
    }

    void cancel() {
        asio::post(queue, [self = shared_from_this()] { self->end(std::nullopt, true); });
    }

    // Runs on the strand and takes effect once, so repeated cancels or a failure racing with
    // stop() count the listener out a single time. The announcement is moved out under the lock
    // but destroyed after it is released.
    void end(const std::optional<std::string>& failure, bool cancelled) {
        std::unique_ptr<platform::DiscoveryHandle> withdrawn;
        {
            std::lock_guard guard(lock);
            if (ended) return;
            ended = true;
            withdrawn = std::move(announcement);
        }
        // A failure is not logged here: it ends the stream, whose reader reports it once.
        error_code ignored;
        // Closing completes a pending accept with an error; its handler sees ended and does
        // nothing.
        acceptor.close(ignored);
        pause.cancel();
        withdrawn.reset();
        // Clearing the member gives up the listener's share of the group, while the temporary
        // returned by exchange keeps the group alive until the call is over.
        std::exchange(group, nullptr)->listenerEnded(failure, cancelled);
    }
};

BonjourAdvertising::BonjourAdvertising(const asio::any_io_executor& executor,
                                       std::shared_ptr<platform::ServiceDiscovery> discovery)
    : executor_(executor), queue_(asio::make_strand(executor)), discovery_(std::move(discovery)) {}

AsyncStream<tcp::socket> BonjourAdvertising::start(const std::string& instanceName,
                                                   const std::vector<std::string>& serviceTypes,
                                                   AnnouncedCallback onAnnounced) {
    auto [stream, out] = AsyncStream<tcp::socket>::make();
    auto group = std::make_shared<Group>(out);
    group->onAnnounced = std::move(onAnnounced);

    const std::string name = bonjourInstanceName(instanceName);
    std::vector<std::shared_ptr<Listener>> made;
    // All sockets are opened before anything is announced. If one cannot be opened, the exception
    // leaves here and destroying the vector closes those already made.
    for (const auto& type : serviceTypes) made.push_back(std::make_shared<Listener>(executor_, queue_, type));
    // The count and the group links must be complete before the first publish(), since an event
    // may be handled on the strand while this loop of calls is still running.
    group->remaining = made.size();
    for (const auto& listener : made) {
        listener->group = group;
        group->listeners.push_back(listener);
    }
    try {
        for (const auto& listener : made) {
            auto queue = queue_;
            listener->keep(discovery_->publish(
                name, listener->type, listener->port,
                [queue, weak = std::weak_ptr<Listener>(listener)](const platform::PublicationEvent& event) {
                    // The callback may come from another thread, so it only posts. It holds a copy
                    // of the strand and a weak reference, so it does not depend on this object and
                    // a late event for a destroyed listener is dropped.
                    asio::post(queue, [weak, event] {
                        if (auto listener = weak.lock()) listener->announced(event);
                    });
                }));
        }
    } catch (...) {
        // Includes listeners that were never published: cancelling closes their sockets too, and
        // every one has to be counted out.
        for (const auto& listener : made) listener->cancel();
        throw;
    }

    listeners_ = made;
    // With no listener there is nothing for stop() to end: that stream stays open.
    stream_.reset();
    if (!made.empty()) stream_ = out;
    // Runs when the reader drops the stream or the stream finishes. The weak reference avoids a
    // cycle, as the group holds the continuation whose state holds this callback.
    out.onTermination([weak = std::weak_ptr<Group>(group)] {
        if (auto group = weak.lock()) {
            for (const auto& each : group->listeners) {
                if (auto listener = each.lock()) listener->cancel();
            }
        }
    });
    // Accepting starts only after every announcement was made, and through the strand because the
    // acceptor may be used nowhere else.
    for (const auto& listener : made) asio::post(queue_, [listener] { listener->accept(); });
    // A structured binding is not moved implicitly on return, and the stream cannot be copied.
    return std::move(stream);
}

void BonjourAdvertising::stop() {
    // cancel() only posts to the strand, so the listeners may end later. Finishing the stream
    // directly below is what releases a waiting reader at once; the finish() from the last
    // listener is then ignored.
    for (const auto& listener : listeners_) listener->cancel();
    listeners_.clear();
    if (stream_) stream_->finish();
    stream_.reset();
}

std::vector<std::uint16_t> BonjourAdvertising::ports() const {
    std::vector<std::uint16_t> ports;
    // The port was stored at construction, so no strand is needed, and a listener that has failed
    // is still listed until stop().
    for (const auto& listener : listeners_) ports.push_back(listener->port);
    return ports;
}

// ---- browsing ----

std::unique_ptr<TcpTransport> DiscoveredService::makeConnection(const asio::any_io_executor& executor) const {
    auto address = asio::ip::make_address(endpoint.address);
    // An IPv6 link-local address is only meaningful on one interface, so the index found by the
    // browser becomes its scope: fe80::1 seen on interface 3 connects with scope 3. Other
    // addresses are used as they are.
    if (address.is_v6() && address.to_v6().is_link_local()) {
        auto scoped = address.to_v6();
        scoped.scope_id(static_cast<unsigned long>(endpoint.interfaceIndex));
        address = scoped;
    }
    return std::make_unique<TcpTransport>(executor, tcp::endpoint(address, endpoint.port));
}

struct BonjourBrowsing::Group {
    // Every browser starts with an empty list and the setup state, so a picture sent before all
    // have reported is still complete.
    Group(AsyncStream<BrowseUpdate>::Continuation o, std::size_t n)
        : out(std::move(o)), lists(n), states(n, BrowseState::setup()), remaining(n) {}

    AsyncStream<BrowseUpdate>::Continuation out;
    std::vector<std::weak_ptr<Browser>> browsers;
    // Strand only:
    std::vector<std::vector<DiscoveredService>> lists;
    std::vector<BrowseState> states;
    std::size_t remaining;

    // Rebuilds the whole picture from every browser's slot, whichever one changed.
    void emit() { out.yield(BrowseUpdate{merge(lists), combine(states)}); }
};

struct BonjourBrowsing::Browser : std::enable_shared_from_this<Browser> {
    Browser(asio::strand<asio::any_io_executor> q, std::size_t i) : queue(std::move(q)), index(i) {}

    asio::strand<asio::any_io_executor> queue;
    // Position of this browser's slot in the group's lists and states; it follows the order of the
    // service types, which decides precedence in merge().
    std::size_t index;
    std::mutex lock;  // guards handle and the writing of cancelled
    std::unique_ptr<platform::DiscoveryHandle> handle;
    std::shared_ptr<Group> group;  // strand only once started
    bool cancelled = false;

    void keep(std::unique_ptr<platform::DiscoveryHandle> made) {
        std::unique_lock guard(lock);
        // A browser cancelled before browse() returned must not keep the handle, or browsing would
        // go on with nobody left to stop it.
        if (cancelled) {
            guard.unlock();
            return;
        }
        handle = std::move(made);
    }

    // Updates this browser's slot and sends a new picture for every event, even one that changes
    // nothing. A failure or refusal does not count the browser out: later events can still replace
    // its state.
    void changed(const platform::BrowseEvent& event) {
        if (cancelled) return;
        using Kind = platform::BrowseEvent::Kind;
        auto& list = group->lists[index];
        auto& state = group->states[index];
        switch (event.kind) {
            // Waiting keeps the services found so far, unlike a refusal or a failure, which clear
            // them.
            case Kind::waiting:
                state = BrowseState::setup();
                break;
            case Kind::ready:
                state = BrowseState::ready();
                break;
            case Kind::results:
                list.clear();
                for (const auto& service : event.services)
                    list.push_back(DiscoveredService{service.name, service});
                // Results prove that browsing works, so they count as ready even without a
                // separate ready event.
                state = BrowseState::ready();
                break;
            case Kind::denied:
                list.clear();
                state = BrowseState::permissionDenied();
                break;
            case Kind::failed:
                list.clear();
                state = BrowseState::failed(event.error);
                break;
        }
        group->emit();
    }

    void cancel() {
        asio::post(queue, [self = shared_from_this()] {
            std::unique_ptr<platform::DiscoveryHandle> ended;
            {
                std::lock_guard guard(self->lock);
                // stop() and the termination callback can both cancel the same browser; only the
                // first may lower the count.
                if (self->cancelled) return;
                self->cancelled = true;
                ended = std::move(self->handle);
            }
            ended.reset();
            auto group = std::exchange(self->group, nullptr);
            if (--group->remaining == 0) group->out.finish();
        });
    }
};

BonjourBrowsing::BonjourBrowsing(const asio::any_io_executor& executor,
                                 std::shared_ptr<platform::ServiceDiscovery> discovery)
    : queue_(asio::make_strand(executor)), discovery_(std::move(discovery)) {}

AsyncStream<BrowseUpdate> BonjourBrowsing::start(const std::vector<std::string>& serviceTypes) {
    auto [stream, out] = AsyncStream<BrowseUpdate>::make();
    auto group = std::make_shared<Group>(out, serviceTypes.size());
    std::vector<std::shared_ptr<Browser>> made;
    for (std::size_t i = 0; i < serviceTypes.size(); ++i) {
        made.push_back(std::make_shared<Browser>(queue_, i));
        // The link is set before browse() is called because changed() uses the group without a
        // null check.
        made.back()->group = group;
        group->browsers.push_back(made.back());
    }
    try {
        for (std::size_t i = 0; i < made.size(); ++i) {
            auto queue = queue_;
            made[i]->keep(discovery_->browse(serviceTypes[i], [queue, weak = std::weak_ptr<Browser>(made[i])](
                                                                  const platform::BrowseEvent& event) {
                asio::post(queue, [weak, event] {
                    if (auto browser = weak.lock()) browser->changed(event);
                });
            }));
        }
    } catch (...) {
        // Browsers not yet started are cancelled as well, so the group's count still reaches zero.
        for (const auto& browser : made) browser->cancel();
        throw;
    }
    browsers_ = made;
    stream_.reset();
    if (!made.empty()) stream_ = out;
    out.onTermination([weak = std::weak_ptr<Group>(group)] {
        if (auto group = weak.lock()) {
            for (const auto& each : group->browsers) {
                if (auto browser = each.lock()) browser->cancel();
            }
        }
    });
    return std::move(stream);
}

void BonjourBrowsing::stop() {
    // As with advertising, the cancels are only posted, and finishing the stream here is what
    // makes it end at once.
    for (const auto& browser : browsers_) browser->cancel();
    browsers_.clear();
    if (stream_) stream_->finish();
    stream_.reset();
}

std::vector<DiscoveredService> BonjourBrowsing::merge(
    const std::vector<std::vector<DiscoveredService>>& lists) {
    std::vector<DiscoveredService> kept;
    for (const auto& list : lists) {
        for (const auto& service : list) {
            bool seen = false;
            // Only names are compared. Lists {A, B} and {B, C} give A, B, C, with B's endpoint
            // taken from the first list.
            for (const auto& k : kept) seen = seen || k.name == service.name;
            if (!seen) kept.push_back(service);
        }
    }
    return kept;
}

BrowseState BonjourBrowsing::combine(const std::vector<BrowseState>& states) {
    auto any = [&](BrowseState::Kind kind) {
        for (const auto& state : states) {
            if (state.kind() == kind) return true;
        }
        return false;
    };
    if (any(BrowseState::Kind::permissionDenied)) return BrowseState::permissionDenied();
    if (any(BrowseState::Kind::ready)) return BrowseState::ready();
    // With no states at all this starts as false, so an empty set reads as setting up, not as
    // failed.
    bool allFailed = !states.empty();
    for (const auto& state : states) allFailed = allFailed && state.kind() == BrowseState::Kind::failed;
    if (allFailed) return states.front();
    // Reached when some browser is still setting up and none is ready or refused: one failed and
    // one in setup gives setup, so a single failure stays hidden while another may yet succeed.
    return BrowseState::setup();
}

}  // namespace kit
