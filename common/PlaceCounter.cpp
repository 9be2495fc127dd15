#include "common/PlaceCounter.h"

#include <map>
#include <mutex>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "common/LogThrottle.h"

namespace Common {

struct PlaceCounter::State {
    // Where a place that may give way stands: from when it may, then the order of its wait.
    using Spot = std::pair<Clock::time_point, std::uint64_t>;

    explicit State(const TimeSource* clock) : time(clock) {}

    Clock::time_point Now() const { return time ? time->Now() : Clock::now(); }

    // What a waiting place keeps: its key, and the action that ends its holder.
    struct Waiter {
        PeerKey key;
        std::function<void()> giveWay;
    };

    // Removes the wait at spot, if still there, and gives its action back. Caller holds mutex.
    std::function<void()> TakeWait(const Spot& spot) {
        if (spot.second == 0) return {};
        const auto it = waiting.find(spot);
        if (it == waiting.end()) return {};
        std::function<void()> action = std::move(it->second.giveWay);
        waiting.erase(it);
        return action;
    }

    // Whether the place of that wait was freed when it gave way. Caller holds mutex.
    bool Freed(std::uint64_t wait) const { return wait != 0 && freed.count(wait) != 0; }

    void Uncount(const PeerKey& key) {
        --held;
        ++released;
        if (auto it = byKey.find(key); it != byKey.end() && --it->second == 0) byKey.erase(it);
    }

    // Whether the first place in the order may give way now. Caller holds mutex.
    bool CanMakeRoom(Clock::time_point now) const {
        return !waiting.empty() && waiting.begin()->first.first <= now;
    }

    // The first place in the order stops waiting; its action is returned to be called once the
    // lock is let go. Caller holds mutex and has checked CanMakeRoom.
    std::function<void()> MakeRoom() {
        const auto oldest = waiting.begin();
        std::function<void()> action = std::move(oldest->second.giveWay);
        if (limits.freeOnGiveWay) {
            Uncount(oldest->second.key);
            freed.insert(oldest->first.second);
        }
        waiting.erase(oldest);
        ++gaveWay;
        return action;
    }

    std::size_t MakeRoomFrom() const {
        return limits.makeRoomFrom != kAtTotal ? limits.makeRoomFrom : limits.total;
    }

    mutable std::mutex mutex;
    Limits limits;                                                  // guarded by mutex
    std::size_t held = 0;                                           // guarded by mutex
    std::unordered_map<PeerKey, std::size_t, PeerKey::Hash> byKey;  // guarded by mutex
    // The places that may give way, the one without progress for longest first.
    std::map<Spot, Waiter> waiting;  // guarded by mutex
    // The waits whose places were freed as they gave way, until their holders let them go.
    std::unordered_set<std::uint64_t> freed;  // guarded by mutex
    std::uint64_t nextWait = 1;               // guarded by mutex
    std::uint64_t gaveWay = 0;                // guarded by mutex
    std::uint64_t released = 0;               // guarded by mutex
    const TimeSource* const time;
};

PlaceCounter::Place::Place(Place&& other) noexcept
    : state_(std::move(other.state_)), key_(other.key_), from_(other.from_), wait_(other.wait_) {
    other.wait_ = 0;
}

PlaceCounter::Place& PlaceCounter::Place::operator=(Place&& other) noexcept {
    if (this != &other) {
        Release();
        state_ = std::move(other.state_);
        key_ = other.key_;
        from_ = other.from_;
        wait_ = other.wait_;
        other.wait_ = 0;
    }
    return *this;
}

void PlaceCounter::Place::Release() {
    if (!state_) return;
    {
        std::function<void()> dropped;  // destroyed after the lock is let go
        std::lock_guard lock(state_->mutex);
        if (state_->Freed(wait_)) {
            state_->freed.erase(wait_);  // counted out when it gave way
        } else {
            dropped = state_->TakeWait({from_, wait_});
            state_->Uncount(key_);
        }
    }
    wait_ = 0;
    state_.reset();
}

void PlaceCounter::Place::GiveWayFrom(Clock::time_point from, std::function<void()> giveWay) {
    if (!state_) return;
    std::function<void()> dropped;  // destroyed after the lock is let go
    std::lock_guard lock(state_->mutex);
    if (state_->Freed(wait_)) return;  // gone: it holds no place to wait in
    dropped = state_->TakeWait({from_, wait_});
    wait_ = state_->nextWait++;
    from_ = from;
    state_->waiting.emplace(State::Spot{from_, wait_}, State::Waiter{key_, std::move(giveWay)});
}

bool PlaceCounter::Place::HandOver(std::function<void()> giveWay) {
    if (!state_) return true;
    if (wait_ == 0) {
        GiveWayFrom(Now(), std::move(giveWay));
        return true;
    }
    std::lock_guard lock(state_->mutex);
    const auto it = state_->waiting.find({from_, wait_});
    if (it == state_->waiting.end()) return false;
    // The action replaced is destroyed after the lock is let go.
    std::swap(it->second.giveWay, giveWay);
    return true;
}

void PlaceCounter::Place::Progressed() {
    if (!state_ || wait_ == 0) return;
    std::function<void()> dropped;  // destroyed after the lock is let go
    std::lock_guard lock(state_->mutex);
    if (state_->Freed(wait_)) return;  // gone: its release must still know it
    dropped = state_->TakeWait({from_, wait_});
    wait_ = 0;
}

void PlaceCounter::Place::WaitFrom(Clock::time_point from) {
    if (!state_ || wait_ == 0) return;
    std::lock_guard lock(state_->mutex);
    auto node = state_->waiting.extract({from_, wait_});
    // Made to give way meanwhile: the holder is ending.
    if (node.empty()) return;
    from_ = from;
    node.key() = {from_, wait_};
    state_->waiting.insert(std::move(node));
}

PlaceCounter::Clock::time_point PlaceCounter::Place::Now() const {
    return state_ ? state_->Now() : Clock::now();
}

PlaceCounter::PlaceCounter() : PlaceCounter(Limits{}) {}

PlaceCounter::PlaceCounter(Limits limits, const TimeSource* time)
    : state_(std::make_shared<State>(time)) {
    SetLimits(limits);
}

PlaceCounter::~PlaceCounter() = default;

void PlaceCounter::SetLimits(Limits limits) {
    std::lock_guard lock(state_->mutex);
    state_->limits = limits;
}

PlaceCounter::Limits PlaceCounter::limits() const {
    std::lock_guard lock(state_->mutex);
    return state_->limits;
}

PlaceCounter::Outcome PlaceCounter::TryTake(const PeerKey& key, Place& place) {
    Outcome outcome = Outcome::kTaken;
    std::function<void()> giveWay;  // called once the lock is let go
    const Clock::time_point now = state_->Now();
    {
        std::lock_guard lock(state_->mutex);
        const Limits& limits = state_->limits;
        const bool canMakeRoom = state_->CanMakeRoom(now);
        // At the total a place without progress makes room: it gives way and the newcomer is
        // taken beside it (the count runs over the total by at most the overrun, until the
        // holders that give way have ended). Without one, the newcomer is refused.
        const std::size_t ceiling = limits.total + (canMakeRoom ? limits.overrun : 0);
        if (limits.total != 0 && state_->held >= ceiling) {
            // Refused; the oldest place without progress makes room for the next newcomer.
            outcome = Outcome::kTotalFull;
            if (canMakeRoom) giveWay = state_->MakeRoom();
        } else {
            std::size_t& ofKey = state_->byKey[key];
            if (limits.perKey != 0 && ofKey >= limits.perKey) {
                if (ofKey == 0) state_->byKey.erase(key);
                outcome = Outcome::kKeyFull;
            } else {
                ++ofKey;
                ++state_->held;
                const bool bounded = limits.total != 0 || limits.makeRoomFrom != kAtTotal;
                if (bounded && state_->held > state_->MakeRoomFrom() && canMakeRoom) {
                    giveWay = state_->MakeRoom();
                }
            }
        }
    }
    if (giveWay) giveWay();
    if (outcome == Outcome::kTaken) place = Place(state_, key);
    return outcome;
}

std::size_t PlaceCounter::Held() const {
    std::lock_guard lock(state_->mutex);
    return state_->held;
}

std::size_t PlaceCounter::HeldBy(const PeerKey& key) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->byKey.find(key);
    return it == state_->byKey.end() ? 0 : it->second;
}

std::size_t PlaceCounter::Waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
}

std::uint64_t PlaceCounter::GaveWay() const {
    std::lock_guard lock(state_->mutex);
    return state_->gaveWay;
}

std::uint64_t PlaceCounter::Released() const {
    std::lock_guard lock(state_->mutex);
    return state_->released;
}

}  // namespace Common
