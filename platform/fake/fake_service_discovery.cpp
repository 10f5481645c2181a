/*
 * Keeps publications, browses and remote services in one Shared state under one lock, and turns
 * changes to it into queued tasks that a single worker thread runs in order. The calls that
 * publish, browse, add, remove or fail something only edit that state and post the events;
 * callbacks run later on the worker with the shared lock released, so they may publish or browse
 * themselves. Each callback sits in a Slot with its own lock, which a handle switches off before
 * it takes the shared one. Shared is reference counted, so a handle may outlive the object that
 * made it.
 */
#include "platform/fake/fake_service_discovery.h"

#include <algorithm>
#include <utility>

namespace platform {

namespace {

// One handle's callback; dropping the handle switches it off under its own lock, so no event
// is delivered after the handle's destructor has returned.
template <typename Event>
struct Slot {
    std::mutex lock;
    bool alive = true;
    std::function<void(const Event&)> callback;

    // The callback runs with the lock held, so switchOff() on another thread waits until a running
    // callback has returned. A callback must therefore not drop its own handle, which would wait
    // for itself.
    void deliver(const Event& event) {
        std::lock_guard guard(lock);
        if (alive) callback(event);
    }
    void switchOff() {
        std::lock_guard guard(lock);
        alive = false;
    }
};

}  // namespace

struct FakeServiceDiscovery::Shared {
    // A failed publication stays in the list with `live` false until its handle is dropped; until
    // then it is skipped by listings and its name is free again.
    struct Publication {
        std::shared_ptr<Slot<PublicationEvent>> slot;
        ResolvedService service;
        bool live = true;
    };
    struct Browsing {
        std::shared_ptr<Slot<BrowseEvent>> slot;
        std::string type;
    };

    mutable std::mutex lock;
    std::condition_variable changed;
    std::deque<std::function<void()>> queue;
    // `queued` and `delivered` count tasks over the whole lifetime and never go down, so drain()
    // can compare them without looking at the queue. A task whose slot was switched off still
    // counts as delivered.
    std::uint64_t queued = 0;
    std::uint64_t delivered = 0;
    bool quitting = false;

    std::vector<std::shared_ptr<Publication>> publications;
    std::vector<std::shared_ptr<Browsing>> browses;
    std::vector<ResolvedService> remote;
    std::optional<std::string> publishFailure;
    std::size_t publishCount = 0;

    // Under `lock`.
    void post(std::function<void()> task) {
        queue.push_back(std::move(task));
        ++queued;
        // The worker and callers of drain() wait on the same condition variable, so waking just
        // one waiter could pick a drain() and leave the worker asleep.
        changed.notify_all();
    }
    template <typename Event>
    void post(const std::shared_ptr<Slot<Event>>& slot, Event event) {
        // The task shares ownership of the slot, so an event still queued when its handle is
        // dropped finds a valid slot that is switched off.
        post([slot, event = std::move(event)] { slot->deliver(event); });
    }

    // The caller holds `lock`. Remote services come first, then this object's live publications,
    // each in the order they were added.
    std::vector<ResolvedService> visible(const std::string& type) const {
        std::vector<ResolvedService> services;
        for (const auto& service : remote) {
            if (service.type == type) services.push_back(service);
        }
        for (const auto& publication : publications) {
            if (publication->live && publication->service.type == type) services.push_back(publication->service);
        }
        return services;
    }

    // Sends each browse of this type the complete current list, not the difference. The list is
    // copied when posted, so a change to `publications` or `remote` must be made before this call
    // to show up in it.
    void announce(const std::string& type) {
        for (const auto& browsing : browses) {
            if (browsing->type == type) post(browsing->slot, BrowseEvent{BrowseEvent::Kind::results, visible(type), {}});
        }
    }

    bool nameTaken(const std::string& name, const std::string& type) const {
        return std::any_of(publications.begin(), publications.end(), [&](const auto& p) {
            return p->live && p->service.name == name && p->service.type == type;
        });
    }
};

namespace {

class FakePublication final : public DiscoveryHandle {
public:
    FakePublication(std::shared_ptr<FakeServiceDiscovery::Shared> shared,
                    std::shared_ptr<FakeServiceDiscovery::Shared::Publication> publication)
        : shared_(std::move(shared)), publication_(std::move(publication)) {}
    ~FakePublication() override {
        // Must come before the shared lock is taken: this can wait for a running callback, and
        // that callback may itself need the shared lock to finish.
        publication_->slot->switchOff();
        std::lock_guard guard(shared_->lock);
        auto& all = shared_->publications;
        // Erased before announcing, because the entry is still live and visible() would list it
        // once more. A failed publication needs no announcement, since it had already left the
        // results or never was in them.
        all.erase(std::remove(all.begin(), all.end(), publication_), all.end());
        if (publication_->live) shared_->announce(publication_->service.type);
    }

private:
    std::shared_ptr<FakeServiceDiscovery::Shared> shared_;
    std::shared_ptr<FakeServiceDiscovery::Shared::Publication> publication_;
};

class FakeBrowse final : public DiscoveryHandle {
public:
    FakeBrowse(std::shared_ptr<FakeServiceDiscovery::Shared> shared,
               std::shared_ptr<FakeServiceDiscovery::Shared::Browsing> browsing)
        : shared_(std::move(shared)), browsing_(std::move(browsing)) {}
    ~FakeBrowse() override {
        browsing_->slot->switchOff();
        std::lock_guard guard(shared_->lock);
        auto& all = shared_->browses;
        // Other browses and the visible services are unaffected, so nothing is announced.
        all.erase(std::remove(all.begin(), all.end(), browsing_), all.end());
    }

private:
    std::shared_ptr<FakeServiceDiscovery::Shared> shared_;
    std::shared_ptr<FakeServiceDiscovery::Shared::Browsing> browsing_;
};

// The length check demands at least one character between the underscore and the suffix: "_x._tcp"
// has 7 characters and passes, "_._tcp" has 6 and does not. A trailing domain, as in
// "_x._tcp.local", is refused too.
bool validType(const std::string& type) {
    return type.size() > 6 && type.front() == '_' && (type.ends_with("._tcp") || type.ends_with("._udp"));
}

}  // namespace

FakeServiceDiscovery::FakeServiceDiscovery() : shared_(std::make_shared<Shared>()) {
    worker_ = std::thread([shared = shared_] {
        std::unique_lock guard(shared->lock);
        for (;;) {
            shared->changed.wait(guard, [&] { return shared->quitting || !shared->queue.empty(); });
            // An empty queue here means the wait ended because of `quitting`.
            if (shared->queue.empty()) return;
            auto task = std::move(shared->queue.front());
            shared->queue.pop_front();
            // Released while the callback runs, so that it can call publish() or browse() and
            // other threads are not held up.
            guard.unlock();
            task();
            guard.lock();
            // Counted only after the callback has returned, so drain() does not return while the
            // last awaited one is still running.
            ++shared->delivered;
            shared->changed.notify_all();
        }
    });
}

FakeServiceDiscovery::~FakeServiceDiscovery() {
    {
        std::lock_guard guard(shared_->lock);
        shared_->quitting = true;
        // Events not yet started are discarded; join() below then waits only for the callback in
        // progress, if there is one.
        shared_->queue.clear();
        shared_->changed.notify_all();
    }
    worker_.join();
}

std::unique_ptr<DiscoveryHandle> FakeServiceDiscovery::publish(const std::string& instanceName,
                                                               const std::string& serviceType, std::uint16_t port,
                                                               std::function<void(const PublicationEvent&)> onEvent) {
    // The limit is in bytes, as for a DNS label, so a name with non-ASCII characters reaches it
    // with fewer than 63 characters.
    if (instanceName.empty() || instanceName.size() > 63) {
        throw ServiceDiscoveryError("\"" + instanceName + "\" cannot be a service name");
    }
    if (!validType(serviceType)) throw ServiceDiscoveryError("\"" + serviceType + "\" is not a service type");
    auto publication = std::make_shared<Shared::Publication>();
    publication->slot = std::make_shared<Slot<PublicationEvent>>();
    publication->slot->callback = std::move(onEvent);
    std::lock_guard guard(shared_->lock);
    // Failed publications count as well, but a call refused above for its name or type does not.
    ++shared_->publishCount;
    if (shared_->publishFailure) {
        // The caller still gets a handle; the failure arrives as an event and not as an exception.
        publication->live = false;
        shared_->post(publication->slot, PublicationEvent{PublicationEvent::Kind::failed, instanceName,
                                                          *shared_->publishFailure});
    } else {
        std::string name = instanceName;
        // The number is always added to the requested name: with "Desk" and "Desk #2" taken, the
        // result is "Desk #3". Only live publications of the same type are compared, not remote
        // services.
        for (int n = 2; shared_->nameTaken(name, serviceType); ++n) name = instanceName + " #" + std::to_string(n);
        publication->service = ResolvedService{name, serviceType, "local", "fake.local", "127.0.0.1", port, 1};
        shared_->post(publication->slot, PublicationEvent{PublicationEvent::Kind::established, name, {}});
    }
    // Added before announcing so that the new service is in the list. The publisher's own event is
    // already queued, so it is delivered ahead of the browse results.
    shared_->publications.push_back(publication);
    if (publication->live) shared_->announce(serviceType);
    return std::make_unique<FakePublication>(shared_, publication);
}

std::unique_ptr<DiscoveryHandle> FakeServiceDiscovery::browse(const std::string& serviceType,
                                                              std::function<void(const BrowseEvent&)> onEvent) {
    if (!validType(serviceType)) throw ServiceDiscoveryError("\"" + serviceType + "\" is not a service type");
    auto browsing = std::make_shared<Shared::Browsing>();
    browsing->slot = std::make_shared<Slot<BrowseEvent>>();
    browsing->slot->callback = std::move(onEvent);
    browsing->type = serviceType;
    std::lock_guard guard(shared_->lock);
    // Registration and the three events happen under one hold of the lock, so no announcement can
    // come between them and the browse sees waiting, results, ready in that order.
    shared_->browses.push_back(browsing);
    shared_->post(browsing->slot, BrowseEvent{BrowseEvent::Kind::waiting, {}, {}});
    shared_->post(browsing->slot, BrowseEvent{BrowseEvent::Kind::results, shared_->visible(serviceType), {}});
    shared_->post(browsing->slot, BrowseEvent{BrowseEvent::Kind::ready, {}, {}});
    return std::make_unique<FakeBrowse>(shared_, browsing);
}

std::vector<ResolvedService> FakeServiceDiscovery::published() const {
    std::lock_guard guard(shared_->lock);
    std::vector<ResolvedService> services;
    for (const auto& publication : shared_->publications) {
        if (publication->live) services.push_back(publication->service);
    }
    return services;
}

std::size_t FakeServiceDiscovery::publishCount() const {
    std::lock_guard guard(shared_->lock);
    return shared_->publishCount;
}

void FakeServiceDiscovery::failPublications(const std::string& error) {
    std::lock_guard guard(shared_->lock);
    // All publications are marked first and announced afterwards, so no list shows one that is
    // about to fail. A type is kept once per failed publication: two of one type give its browses
    // two equal lists.
    std::vector<std::string> types;
    for (const auto& publication : shared_->publications) {
        if (!publication->live) continue;
        publication->live = false;
        types.push_back(publication->service.type);
        shared_->post(publication->slot,
                      PublicationEvent{PublicationEvent::Kind::failed, publication->service.name, error});
    }
    for (const auto& type : types) shared_->announce(type);
}

void FakeServiceDiscovery::failNewPublications(std::optional<std::string> error) {
    std::lock_guard guard(shared_->lock);
    shared_->publishFailure = std::move(error);
}

void FakeServiceDiscovery::failBrowses(const std::string& serviceType, const std::string& error, bool denied) {
    std::lock_guard guard(shared_->lock);
    // The browse stays registered, so later changes still send it results.
    for (const auto& browsing : shared_->browses) {
        if (browsing->type != serviceType) continue;
        shared_->post(browsing->slot,
                      BrowseEvent{denied ? BrowseEvent::Kind::denied : BrowseEvent::Kind::failed, {}, error});
    }
}

void FakeServiceDiscovery::addRemote(ResolvedService service) {
    std::lock_guard guard(shared_->lock);
    // Copied before the service is moved into the list, as announce() needs it afterwards.
    auto type = service.type;
    shared_->remote.push_back(std::move(service));
    shared_->announce(type);
}

void FakeServiceDiscovery::removeRemote(const std::string& name, const std::string& serviceType) {
    std::lock_guard guard(shared_->lock);
    auto& remote = shared_->remote;
    remote.erase(std::remove_if(remote.begin(), remote.end(),
                                [&](const auto& s) { return s.name == name && s.type == serviceType; }),
                 remote.end());
    // Announced even when nothing matched, so browses of this type get a results event either way.
    shared_->announce(serviceType);
}

void FakeServiceDiscovery::drain() {
    std::unique_lock guard(shared_->lock);
    // The target is fixed at the call, so events posted while waiting are not waited for. Not to
    // be called from a callback: the running task is not yet counted, and the wait would not end.
    auto target = shared_->queued;
    shared_->changed.wait(guard, [&] { return shared_->delivered >= target || shared_->quitting; });
}

}  // namespace platform
