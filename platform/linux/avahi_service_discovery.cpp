/*
 * Announces services and browses for them through the Avahi daemon, on a poll thread of its own. A
 * shared Core holds the poll, the client and the sets of live handles, and passes changes of the
 * client's state on to those handles. Avahi's callbacks run on the poll thread with the poll lock
 * held; other threads take the lock through Core::Locked before touching shared state. When the
 * client fails, the handles are told first, then a timer drops everything made with the old client
 * and connects again. Groups, browsers and resolvers must be released before their client is
 * freed.
 */
#include "platform/linux/avahi_service_discovery.h"

#include <algorithm>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include <avahi-client/client.h>
#include <avahi-client/lookup.h>
#include <avahi-client/publish.h>
#include <avahi-common/address.h>
#include <avahi-common/alternative.h>
#include <avahi-common/domain.h>
#include <avahi-common/error.h>
#include <avahi-common/malloc.h>
#include <avahi-common/thread-watch.h>
#include <avahi-common/timeval.h>

#include "platform/log.h"

namespace platform {

namespace {

const Logger& log() {
    static const Logger logger("discovery");
    return logger;
}

// How long to wait before connecting again when even the system bus could not be reached.
constexpr unsigned reconnectDelayMs = 2000;

// A publication of a computer that keeps colliding would otherwise rename itself forever.
constexpr int maxRenames = 100;

// Avahi's own texts, except where the reader can do something about it.
std::string errorText(int error) {
    if (error == AVAHI_ERR_NO_DAEMON)
        return "the Avahi daemon is not running (start it with \"sudo systemctl enable --now avahi-daemon\")";
    return avahi_strerror(error);
}

// Core keeps sets of pointers to these two classes, whose bodies in turn need the complete Core.
class Publication;
class Browse;

}  // namespace

// Owned jointly by the discovery object and its handles, so the poll thread outlives the discovery
// object while a handle remains. The sets hold plain pointers: publish() and browse() insert them,
// and the handle's destructor takes them out under the poll lock.
struct AvahiServiceDiscovery::Core {
    AvahiThreadedPoll* poll = nullptr;
    const AvahiPoll* api = nullptr;
    AvahiClient* client = nullptr;
    // Made on first need, then re-armed for later attempts and freed only at shutdown.
    AvahiTimeout* reconnect = nullptr;
    std::set<Publication*> publications;  // poll lock
    std::set<Browse*> browses;            // poll lock

    // Takes the poll lock for a caller outside the poll thread.
    struct Locked {
        // Must not be used on the poll thread, which already holds the lock while it runs
        // callbacks. An event callback therefore may not publish, browse or destroy a handle.
        explicit Locked(Core& c) : core(c) { avahi_threaded_poll_lock(core.poll); }
        ~Locked() { avahi_threaded_poll_unlock(core.poll); }
        Core& core;
    };

    bool running() const { return client && avahi_client_get_state(client) == AVAHI_CLIENT_S_RUNNING; }
    // Whether the daemon is there at all (it may still be registering its host name).
    bool connected() const {
        // False while the client is still waiting for the daemon or has failed; publish() uses
        // this to tell "not yet" from "not there".
        if (!client) return false;
        auto state = avahi_client_get_state(client);
        return state == AVAHI_CLIENT_S_RUNNING || state == AVAHI_CLIENT_S_REGISTERING ||
               state == AVAHI_CLIENT_S_COLLISION;
    }

    Core() = default;
    Core(const Core&) = delete;
    Core& operator=(const Core&) = delete;
    // Stopping the poll comes first, so that no callback can run during the rest. The timer and
    // the client are still registered with the poll and go before it. A null poll means
    // construction failed and nothing is left to free.
    ~Core() {
        if (!poll) return;
        avahi_threaded_poll_stop(poll);
        if (reconnect) api->timeout_free(reconnect);
        if (client) avahi_client_free(client);
        avahi_threaded_poll_free(poll);
    }

    void connect();
    void clientStateChanged(AvahiClient* c, AvahiClientState state);
    void startOver();
    void scheduleReconnect(unsigned delayMs);
};

namespace {

using Core = AvahiServiceDiscovery::Core;

// One announced service, backed by one entry group. The client's state drives it: commit() when
// the daemon runs, withdraw() while it registers its host name. A failure is final: failed_ is
// never cleared, so a later connection does not revive the publication and its owner has to
// publish anew.
class Publication final : public DiscoveryHandle {
public:
    Publication(std::shared_ptr<Core> core, std::string name, std::string type, std::uint16_t port,
                std::function<void(const PublicationEvent&)> onEvent)
        : core_(std::move(core)), name_(std::move(name)), type_(std::move(type)), port_(port),
          onEvent_(std::move(onEvent)) {}

    ~Publication() override {
        // The lock is released at the end of this body, before the core_ member goes. If this
        // handle is the last owner, ~Core thus stops the poll thread with the lock free.
        Core::Locked locked(*core_);
        core_->publications.erase(this);
        // A timer left behind would fire with a pointer to a destroyed object.
        if (deferred_) core_->api->timeout_free(deferred_);
        releaseGroup();
    }

    // The client is running: announce (again).
    void commit() {
        if (failed_) return;
        // The group is kept across withdraw() and made anew only after releaseGroup(), when the
        // client has been replaced.
        if (!group_) {
            group_ = avahi_entry_group_new(core_->client, &Publication::groupChanged, this);
            if (!group_) return fail(errorText(avahi_client_errno(core_->client)));
        }
        // A group with entries is already announced or on its way; adding the service again would
        // make it collide with itself.
        if (!avahi_entry_group_is_empty(group_)) return;
        // Handles names already taken on this daemon, which the add call reports at once; clashes
        // found on the network come later through groupChanged. With the limit at 100, the
        // collision after the hundredth rename is reported as a failure.
        for (int renames = 0;; ++renames) {
            int result = avahi_entry_group_add_service(group_, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC,
                                                       AvahiPublishFlags(0), name_.c_str(), type_.c_str(),
                                                       nullptr, nullptr, port_, nullptr);
            if (result == AVAHI_OK) break;
            if (result != AVAHI_ERR_COLLISION || renames >= maxRenames) return fail(errorText(result));
            rename();
        }
        // Success here only means the request was accepted; the established event comes later
        // through groupChanged.
        if (int result = avahi_entry_group_commit(group_); result < 0) fail(errorText(result));
    }

    // The daemon is re-registering its own host name: withdraw until it runs again.
    void withdraw() {
        // Resetting empties the group but keeps it, so the next commit() passes its emptiness
        // check and adds the service again.
        if (group_) avahi_entry_group_reset(group_);
    }

    // The daemon is not there: this publication has failed. Reported from the poll thread,
    // never from inside publish().
    void failSoon(std::string text) {
        // One report is enough: the first reason stays, and the timer is left for the destructor
        // to free.
        if (deferred_) return;
        deferredText_ = std::move(text);
        timeval now{};
        // A delay of zero makes the timer due at once, but it fires only when the poll thread next
        // runs its loop, which needs the lock publish() is holding.
        avahi_elapse_time(&now, 0, 0);
        deferred_ = core_->api->timeout_new(
            core_->api, &now,
            [](AvahiTimeout*, void* self) {
                auto* publication = static_cast<Publication*>(self);
                publication->fail(publication->deferredText_);
            },
            this);
        // Without a timer the failure is reported right here. inCaller_ must be cleared first, or
        // fail() would call back into failSoon() without end.
        if (!deferred_) {
            inCaller_ = false;
            fail(deferredText_);
        }
    }

    // Announces from inside publish(): a failure found there is reported from the poll thread.
    void commitFromCaller() {
        // publish() holds the poll lock throughout, so the poll thread cannot see the flag set and
        // mistake its own failures for the caller's.
        inCaller_ = true;
        commit();
        inCaller_ = false;
    }

    // Delivers at most one failed event. While inCaller_ is set it only schedules the report, and
    // failed_ stays false until the timer calls back in here.
    void fail(const std::string& text) {
        if (inCaller_) return failSoon(text);
        if (failed_) return;
        failed_ = true;
        // Not logged here: the publisher hears of it and says it once, not once per type and
        // attempt.
        onEvent_(PublicationEvent{PublicationEvent::Kind::failed, name_, text});
    }

    // The client is about to be freed, and with it every group it made.
    void releaseGroup() {
        if (group_) avahi_entry_group_free(group_);
        // Both startOver() and the destructor come here; clearing the pointer prevents a second
        // free and lets commit() make a group on the next client.
        group_ = nullptr;
    }

private:
    // Avahi derives the next name from the current one, "Printer" becoming "Printer #2". The
    // returned string belongs to the caller and is freed once copied into name_.
    void rename() {
        char* alternative = avahi_alternative_service_name(name_.c_str());
        log().info("the name \"" + name_ + "\" is taken for " + type_ + "; trying \"" + alternative + "\"");
        name_ = alternative;
        avahi_free(alternative);
    }

    static void groupChanged(AvahiEntryGroup* group, AvahiEntryGroupState state, void* context) {
        auto* self = static_cast<Publication*>(context);
        // Drops events of a group that is no longer the current one. Those arriving while group_
        // is still null pass, as they can come from inside avahi_entry_group_new().
        if (self->group_ && self->group_ != group) return;
        switch (state) {
            case AVAHI_ENTRY_GROUP_ESTABLISHED:
                // Carries the name in use, which may differ from the one asked for. It can come
                // more than once, since the service is announced again after a withdrawal.
                if (!self->failed_) self->onEvent_(PublicationEvent{PublicationEvent::Kind::established, self->name_, {}});
                break;
            case AVAHI_ENTRY_GROUP_COLLISION:
                // Counted over the publication's whole life, so the 101st such collision ends it
                // even if the name was established in between.
                if (++self->renames_ > maxRenames) return self->fail(errorText(AVAHI_ERR_COLLISION));
                self->rename();
                // Must precede commit(), which returns at once for a group that still has entries.
                avahi_entry_group_reset(group);
                self->commit();
                break;
            case AVAHI_ENTRY_GROUP_FAILURE:
                self->fail(errorText(avahi_client_errno(avahi_entry_group_get_client(group))));
                break;
            case AVAHI_ENTRY_GROUP_UNCOMMITED:
            case AVAHI_ENTRY_GROUP_REGISTERING:
                break;
        }
    }

    std::shared_ptr<Core> core_;
    std::string name_;
    std::string type_;
    std::uint16_t port_;
    std::function<void(const PublicationEvent&)> onEvent_;
    AvahiEntryGroup* group_ = nullptr;
    AvahiTimeout* deferred_ = nullptr;
    std::string deferredText_;
    bool failed_ = false;
    bool inCaller_ = false;
    // Collisions reported by groupChanged; commit() counts the ones it meets itself in a local
    // variable.
    int renames_ = 0;
};

// One search for a service type. Found instances are kept as entries, each waiting for its
// resolver or already resolved, and every results event carries the full list of resolved ones,
// not a difference. Unlike a publication it survives a lost daemon: it reports the failure and
// begins again on the next client.
class Browse final : public DiscoveryHandle {
public:
    Browse(std::shared_ptr<Core> core, std::string type, std::function<void(const BrowseEvent&)> onEvent)
        : core_(std::move(core)), type_(std::move(type)), onEvent_(std::move(onEvent)) {}

    ~Browse() override {
        // As in Publication, the lock is released before core_ goes, so the last handle can shut
        // the poll down.
        Core::Locked locked(*core_);
        core_->browses.erase(this);
        if (deferred_) core_->api->timeout_free(deferred_);
        release();
    }

    // The client is running: browse (again). `again`: after the daemon came back, from the
    // poll thread, where the browse first says it is starting over.
    void begin(bool again) {
        // When the daemon merely re-registers its host name, the browser stays alive and the
        // client returns to running; nothing restarts then and no waiting event is sent.
        if (browser_) return;
        if (again) report(BrowseEvent{BrowseEvent::Kind::waiting, {}, {}});
        browser_ = avahi_service_browser_new(core_->client, AVAHI_IF_UNSPEC, AVAHI_PROTO_UNSPEC, type_.c_str(),
                                             nullptr, AvahiLookupFlags(0), &Browse::browserEvent, this);
        if (browser_) return;
        int error = avahi_client_errno(core_->client);
        // On the poll thread the failure can be reported directly. browser_ remains null, so the
        // next change to running tries again.
        if (again) return failWith(error);
        // Reported from the poll thread, never from inside browse().
        deferredError_ = error;
        timeval now{};
        avahi_elapse_time(&now, 0, 0);
        deferred_ = core_->api->timeout_new(
            core_->api, &now,
            [](AvahiTimeout*, void* self) {
                auto* browse = static_cast<Browse*>(self);
                browse->failWith(browse->deferredError_);
            },
            this);
    }

    // The client failed: everything found is gone; the browse starts over with the next client.
    void clientFailed(int error) {
        // Everything made by the failed client is let go before the event goes out, so failWith()
        // finds no entries left.
        release();
        failWith(error);
    }

    // Frees the browser and the resolvers before the client that made them goes away.
    void release() {
        for (auto& entry : entries_) {
            if (entry.resolver) avahi_service_resolver_free(entry.resolver);
        }
        entries_.clear();
        if (browser_) avahi_service_browser_free(browser_);
        browser_ = nullptr;
    }

private:
    // One instance as seen on one interface and protocol, so a service reachable over both IPv4
    // and IPv6 makes two entries. `resolver` is set while the answer is awaited; once it arrives,
    // the resolver is null and `resolved` holds the address.
    struct Entry {
        AvahiIfIndex interface;
        AvahiProtocol protocol;
        std::string name;
        std::string type;
        std::string domain;
        AvahiServiceResolver* resolver = nullptr;
        std::optional<ResolvedService> resolved;

        // These five values together identify an instance in Avahi's events; a removal names them
        // all, so one interface can lose a service while another keeps it.
        bool is(AvahiIfIndex i, AvahiProtocol p, const char* n, const char* t, const char* d) const {
            return interface == i && protocol == p && name == n && type == t && domain == d;
        }
    };

    void report(const BrowseEvent& event) { onEvent_(event); }

    // Entries still being resolved are left out. The list may be empty, which tells the receiver
    // that the last shown instance is gone.
    void reportResults() {
        BrowseEvent event{BrowseEvent::Kind::results, {}, {}};
        for (const auto& entry : entries_) {
            if (entry.resolved) event.services.push_back(*entry.resolved);
        }
        report(event);
    }

    // Forgets all instances without a results event: the denied or failed event takes its place,
    // so the receiver has to treat earlier results as void. The browser is left for release().
    void failWith(int error) {
        for (auto& entry : entries_) {
            if (entry.resolver) avahi_service_resolver_free(entry.resolver);
            entry.resolver = nullptr;
        }
        entries_.clear();
        if (error == AVAHI_ERR_ACCESS_DENIED) {
            report(BrowseEvent{BrowseEvent::Kind::denied, {}, errorText(error)});
        } else {
            report(BrowseEvent{BrowseEvent::Kind::failed, {}, errorText(error)});
        }
    }

    static void browserEvent(AvahiServiceBrowser* browser, AvahiIfIndex interface, AvahiProtocol protocol,
                             AvahiBrowserEvent event, const char* name, const char* type, const char* domain,
                             AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<Browse*>(context);
        // Ignores events from a browser other than the current one.
        if (self->browser_ != browser) return;
        switch (event) {
            // A new instance is not reported yet; it shows up in the results only once its
            // resolver has delivered an address.
            case AVAHI_BROWSER_NEW: {
                Entry entry{interface, protocol, name, type, domain, nullptr, std::nullopt};
                // The resolver gets the Browse as its context and not the entry, because entries
                // move when the vector grows or one is erased.
                entry.resolver = avahi_service_resolver_new(avahi_service_browser_get_client(browser), interface,
                                                            protocol, name, type, domain, AVAHI_PROTO_UNSPEC,
                                                            AvahiLookupFlags(0), &Browse::resolved, self);
                // An instance that cannot be resolved cannot be connected to: leave it out.
                if (entry.resolver) self->entries_.push_back(std::move(entry));
                break;
            }
            case AVAHI_BROWSER_REMOVE: {
                auto found = std::find_if(self->entries_.begin(), self->entries_.end(),
                                          [&](const Entry& e) { return e.is(interface, protocol, name, type, domain); });
                if (found == self->entries_.end()) break;
                // Losing an instance that was never in a results event changes nothing for the
                // receiver, so no event is sent. The value is read before the entry is erased.
                bool wasShown = found->resolved.has_value();
                if (found->resolver) avahi_service_resolver_free(found->resolver);
                self->entries_.erase(found);
                if (wasShown) self->reportResults();
                break;
            }
            // The first batch of instances has been named, but some of them may still be
            // resolving, so results can follow this event.
            case AVAHI_BROWSER_ALL_FOR_NOW:
                self->report(BrowseEvent{BrowseEvent::Kind::ready, {}, {}});
                break;
            case AVAHI_BROWSER_CACHE_EXHAUSTED:
                break;
            case AVAHI_BROWSER_FAILURE:
                // The browser itself stays allocated until release(): it is not freed inside its
                // own callback.
                self->failWith(avahi_client_errno(avahi_service_browser_get_client(browser)));
                break;
        }
    }

    static void resolved(AvahiServiceResolver* resolver, AvahiIfIndex interface, AvahiProtocol,
                         AvahiResolverEvent event, const char* name, const char* type, const char* domain,
                         const char* hostName, const AvahiAddress* address, uint16_t port, AvahiStringList*,
                         AvahiLookupResultFlags, void* context) {
        auto* self = static_cast<Browse*>(context);
        // The resolver's address is the key here; once answered it is null in the entry, so only a
        // pending entry can match.
        auto found = std::find_if(self->entries_.begin(), self->entries_.end(),
                                  [&](const Entry& e) { return e.resolver == resolver; });
        if (found == self->entries_.end()) return;
        // Each resolver is used for one answer and then freed; a later change of address or port
        // is not followed through it.
        avahi_service_resolver_free(resolver);
        found->resolver = nullptr;
        // The entry was never shown, so it goes without an event.
        if (event != AVAHI_RESOLVER_FOUND || !address) {
            self->entries_.erase(found);
            return;
        }
        char text[AVAHI_ADDRESS_STR_MAX];
        avahi_address_snprint(text, sizeof text, address);
        // The interface index goes along with the address, since a link-local IPv6 address has
        // meaning only on its own interface.
        found->resolved = ResolvedService{name, type, domain, hostName ? hostName : "", text, port, interface};
        self->reportResults();
    }

    std::shared_ptr<Core> core_;
    std::string type_;
    std::function<void(const BrowseEvent&)> onEvent_;
    AvahiServiceBrowser* browser_ = nullptr;
    std::vector<Entry> entries_;
    AvahiTimeout* deferred_ = nullptr;
    int deferredError_ = AVAHI_OK;
};

}  // namespace

// AVAHI_CLIENT_NO_FAIL lets the client be made while the daemon is absent; it then waits in the
// connecting state and reports when the daemon appears. A null result therefore means a deeper
// failure, and the attempt is repeated after reconnectDelayMs.
void AvahiServiceDiscovery::Core::connect() {
    int error = 0;
    AvahiClient* made = avahi_client_new(
        api, AVAHI_CLIENT_NO_FAIL,
        [](AvahiClient* c, AvahiClientState state, void* context) {
            static_cast<Core*>(context)->clientStateChanged(c, state);
        },
        this, &error);
    if (!made) {
        // Not logged: publications fail with the reason, and their publisher says it once.
        client = nullptr;
        scheduleReconnect(reconnectDelayMs);
        return;
    }
    // The callback may already have stored the same pointer from inside avahi_client_new().
    client = made;
}

// Passes each change of the daemon's state on to the handles. It runs on the poll thread, or
// within connect() before that thread has been started, so it takes no lock itself.
void AvahiServiceDiscovery::Core::clientStateChanged(AvahiClient* c, AvahiClientState state) {
    // The first call comes from inside avahi_client_new(), before it has returned the client.
    client = c;
    switch (state) {
        case AVAHI_CLIENT_S_RUNNING:
            // Reached on a new connection and also after a host name registration, so both calls
            // must cope with a handle that is already active.
            for (auto* publication : publications) publication->commit();
            for (auto* browse : browses) browse->begin(true);
            break;
        case AVAHI_CLIENT_S_COLLISION:
        case AVAHI_CLIENT_S_REGISTERING:
            // Only announcements depend on the host name; browses carry on undisturbed.
            for (auto* publication : publications) publication->withdraw();
            break;
        case AVAHI_CLIENT_CONNECTING:
            break;
        // A client in this state does not recover: once the handles know, it has to be replaced by
        // a new one.
        case AVAHI_CLIENT_FAILURE: {
            // Not logged: every publication and browse hears of it with the reason.
            int error = avahi_client_errno(c);
            // Copies: a callback below may not touch the sets, but keep the walk safe anyway.
            auto failing = std::vector<Publication*>(publications.begin(), publications.end());
            for (auto* publication : failing) publication->fail(errorText(error));
            auto browsing = std::vector<Browse*>(browses.begin(), browses.end());
            for (auto* browse : browsing) browse->clientFailed(error);
            // The client is not freed inside its own callback.
            scheduleReconnect(0);
            break;
        }
    }
}

// Runs from the reconnect timer, outside any client callback, where the old client may be freed.
// Groups, browsers and resolvers go first because freeing the client would take them along.
// connect() may reach the running state before it returns and restart the handles at once.
void AvahiServiceDiscovery::Core::startOver() {
    for (auto* publication : publications) publication->releaseGroup();
    for (auto* browse : browses) browse->release();
    if (client) avahi_client_free(client);
    client = nullptr;
    connect();
}

// There is a single timer, so a new request moves the pending one instead of adding a second
// attempt.
void AvahiServiceDiscovery::Core::scheduleReconnect(unsigned delayMs) {
    timeval when{};
    avahi_elapse_time(&when, delayMs, 0);
    if (reconnect) {
        api->timeout_update(reconnect, &when);
        return;
    }
    reconnect = api->timeout_new(
        api, &when,
        [](AvahiTimeout* timeout, void* context) {
            auto* core = static_cast<Core*>(context);
            // Disarms the timer but keeps it for reuse. This must come before startOver(), which
            // may arm it again when the connection fails.
            core->api->timeout_update(timeout, nullptr);
            core->startOver();
        },
        this);
}

// The client is made before the poll thread starts, so connect() needs no lock here, and no
// handles exist yet to be told of its state.
AvahiServiceDiscovery::AvahiServiceDiscovery() : core_(std::make_shared<Core>()) {
    core_->poll = avahi_threaded_poll_new();
    if (!core_->poll) throw ServiceDiscoveryError("cannot make the Avahi poll");
    core_->api = avahi_threaded_poll_get(core_->poll);
    core_->connect();
    if (avahi_threaded_poll_start(core_->poll) < 0) {
        // Cleans up by hand because ~Core would try to stop a thread that never started; with poll
        // set to null, ~Core leaves everything alone.
        if (core_->client) avahi_client_free(core_->client);
        if (core_->reconnect) core_->api->timeout_free(core_->reconnect);
        avahi_threaded_poll_free(core_->poll);
        core_->poll = nullptr;
        throw ServiceDiscoveryError("cannot start the Avahi poll thread");
    }
}

// The handles share the core; the last one to go shuts the poll down.
AvahiServiceDiscovery::~AvahiServiceDiscovery() = default;

// Both names are checked before anything is made, so bad input throws without leaving a trace.
// Later failures arrive as events through onEvent.
std::unique_ptr<DiscoveryHandle> AvahiServiceDiscovery::publish(const std::string& instanceName,
                                                                const std::string& serviceType, std::uint16_t port,
                                                                std::function<void(const PublicationEvent&)> onEvent) {
    if (!avahi_is_valid_service_name(instanceName.c_str())) {
        throw ServiceDiscoveryError("\"" + instanceName + "\" cannot be a service name");
    }
    if (!avahi_is_valid_service_type_strict(serviceType.c_str())) {
        throw ServiceDiscoveryError("\"" + serviceType + "\" is not a service type");
    }
    auto publication = std::make_unique<Publication>(core_, instanceName, serviceType, port, std::move(onEvent));
    // Declared after the handle so that it is destroyed before it: if something below throws, the
    // lock is free again when the handle's destructor takes it.
    Core::Locked locked(*core_);
    core_->publications.insert(publication.get());
    // A running daemon gets the announcement now. One that is still registering its host name
    // triggers commit() itself when it reaches the running state, so nothing is done here. With no
    // daemon the publication fails, reported through the timer.
    if (core_->running()) {
        publication->commitFromCaller();
    } else if (!core_->connected()) {
        publication->failSoon(errorText(AVAHI_ERR_NO_DAEMON));
    }
    return publication;
}

std::unique_ptr<DiscoveryHandle> AvahiServiceDiscovery::browse(const std::string& serviceType,
                                                               std::function<void(const BrowseEvent&)> onEvent) {
    if (!avahi_is_valid_service_type_strict(serviceType.c_str())) {
        throw ServiceDiscoveryError("\"" + serviceType + "\" is not a service type");
    }
    auto browse = std::make_unique<Browse>(core_, serviceType, std::move(onEvent));
    Core::Locked locked(*core_);
    core_->browses.insert(browse.get());
    // Without a running daemon the browse simply waits in the set, with no failure event;
    // clientStateChanged begins it once the daemon runs.
    if (core_->running()) browse->begin(false);
    return browse;
}

std::shared_ptr<ServiceDiscovery> makeSystemServiceDiscovery() { return std::make_shared<AvahiServiceDiscovery>(); }

}  // namespace platform
