#include "processor/logon/SSPIManager.h"

#include <mutex>

namespace Processor {

namespace {

bool SameSession(const std::weak_ptr<IWSSession>& held, const std::weak_ptr<IWSSession>& other) {
    return !held.owner_before(other) && !other.owner_before(held);
}

// A negotiation that gives way leaves the store before the newcomer's Add returns: its place is
// the newcomer's at once.
Common::PlaceCounter::Limits PlacesFor(SSPIManager::Bounds bounds) {
    return {.total = bounds.total,
            .perKey = bounds.perAddress,
            .makeRoomFrom = Common::PlaceCounter::kAtTotal,
            .overrun = 1,
            .freeOnGiveWay = true};
}

}  // namespace

SSPIManager::SSPIManager() : places_(PlacesFor(bounds_)) {}

SSPIManager::~SSPIManager() = default;

SSPIManager::Map::iterator SSPIManager::FindLocked(const Session& session) {
    auto it = contexts_.find(session.get());
    return it != contexts_.end() && SameSession(it->second.session, session) ? it : contexts_.end();
}

SSPIManager::Map::const_iterator SSPIManager::FindLocked(const Session& session) const {
    auto it = contexts_.find(session.get());
    return it != contexts_.end() && SameSession(it->second.session, session) ? it : contexts_.end();
}

SSPIManager::Entry SSPIManager::TakeLocked(Map::iterator it) {
    Entry entry = std::move(it->second);
    contexts_.erase(it);
    return entry;
}

bool SSPIManager::Exists(const Session& session) const {
    std::shared_lock lock(mutex_);
    return FindLocked(session) != contexts_.end();
}

bool SSPIManager::Add(const Session& session, Bounds bounds) {
    UseBounds(bounds);
    return Add(session);
}

void SSPIManager::UseBounds(Bounds bounds) {
    std::lock_guard lock(boundsMutex_);
    if (bounds.total == bounds_.total && bounds.perAddress == bounds_.perAddress) return;
    bounds_ = bounds;
    places_.SetLimits(PlacesFor(bounds));
}

bool SSPIManager::Add(const Session& session) {
    if (!session) return false;
    Entry left;  // of an earlier session that ended at the same place
    {
        std::unique_lock lock(mutex_);
        if (FindLocked(session) != contexts_.end()) return true;
        if (auto it = contexts_.find(session.get()); it != contexts_.end()) left = TakeLocked(it);
    }
    left = {};  // its place is free, and its handles released, before the newcomer counts
    // The place is taken outside the lock: a negotiation that gives way to it leaves the store
    // through the counter's action, which takes the lock.
    Common::PlaceCounter::Place place;
    if (places_.TryTake(Common::PeerKey::Parse(session->client_ip()), place) !=
        Common::PlaceCounter::Outcome::kTaken) {
        return false;
    }
    std::unique_lock lock(mutex_);
    // Frames of one session come one at a time: nothing has made it an entry meanwhile.
    contexts_.emplace(session.get(), Entry{session, std::move(place), {}});
    return true;
}

Auth::ServerCtx SSPIManager::Get(const Session& session) {
    std::unique_lock lock(mutex_);
    auto it = FindLocked(session);
    if (it == contexts_.end()) return {};
    // A step under way is progress of its own: the entry does not give way while it runs.
    it->second.place.Progressed();
    return std::move(it->second.ctx);
}

bool SSPIManager::Update(const Session& session, Auth::ServerCtx&& ctx, bool progressed) {
    std::unique_lock lock(mutex_);
    auto it = FindLocked(session);
    if (it == contexts_.end()) return false;
    Entry& entry = it->second;
    entry.ctx = std::move(ctx);
    if (progressed) {
        entry.place.Progressed();
    } else {
        // The negotiation waits for a mechanism token: from now on it may give way.
        entry.place.GiveWayFrom(entry.place.Now(), [this, key = session.get(),
                                                    weak = entry.session] { GiveWay(key, weak); });
    }
    return true;
}

void SSPIManager::GiveWay(const IWSSession* key, const std::weak_ptr<IWSSession>& session) {
    Entry gone;
    {
        std::unique_lock lock(mutex_);
        auto it = contexts_.find(key);
        // Gone meanwhile, or the place is another session's now.
        if (it == contexts_.end() || !SameSession(it->second.session, session)) return;
        gone = TakeLocked(it);
    }
    // gone's place and context are released here, outside the lock.
}

void SSPIManager::Delete(const Session& session) {
    if (!session) return;
    Entry gone;
    {
        std::unique_lock lock(mutex_);
        auto it = FindLocked(session);
        if (it == contexts_.end()) return;
        gone = TakeLocked(it);
    }
    // The GSSAPI call (and the counter's lock) come outside the store's lock.
}

size_t SSPIManager::Size() const { return places_.Held(); }

size_t SSPIManager::SizeOf(const std::string& address) const {
    return places_.HeldBy(Common::PeerKey::Parse(address));
}

std::uint64_t SSPIManager::GaveWay() const { return places_.GaveWay(); }

}  // namespace Processor
