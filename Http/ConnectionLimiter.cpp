#include "Http/ConnectionLimiter.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <map>
#include <mutex>
#include <unordered_map>
#include <utility>

#include "common/LogThrottle.h"

namespace Http {

namespace {
// How much a body's credit must have grown before its place in the order is moved: a body in
// progress takes the limiter's lock about once a second, not once per read.
constexpr ConnectionLimiter::Clock::duration kBodyPlaceStep = std::chrono::seconds(1);
}  // namespace

struct ConnectionLimiter::State {
    // Where a connection that may give way stands: from when it may, then the order of arrival.
    using Place = std::pair<Clock::time_point, std::uint64_t>;

    State(std::chrono::seconds logon, const Common::TimeSource* clock)
        : logonTimeout(logon), time(clock) {}

    Clock::time_point Now() const { return time ? time->Now() : Clock::now(); }

    void Give(const Key& key, const Place& place) {
        std::function<void()> dropped;  // destroyed after the lock is let go
        std::lock_guard lock(mutex);
        dropped = TakeWait(place);
        --open;
        ++closed;
        if (auto it = perAddress.find(key); it != perAddress.end() && --it->second == 0) {
            perAddress.erase(it);
        }
    }

    // Removes the wait at that place, if still there, and gives its close action back. Caller
    // holds mutex.
    std::function<void()> TakeWait(const Place& place) {
        if (place.second == 0) return {};
        const auto it = waiting.find(place);
        if (it == waiting.end()) return {};
        std::function<void()> close = std::move(it->second);
        waiting.erase(it);
        return close;
    }

    // Whether the first connection in the order may give way now. Caller holds mutex.
    bool CanEvict(Clock::time_point now) const {
        return !waiting.empty() && waiting.begin()->first.first <= now;
    }

    std::mutex mutex;
    std::size_t open = 0;                                                // guarded by mutex
    // The connections that may give way, the one without progress for longest first.
    std::map<Place, std::function<void()>> waiting;                      // guarded by mutex
    std::uint64_t nextWait = 1;                                          // guarded by mutex
    std::uint64_t evicted = 0;                                           // guarded by mutex
    std::uint64_t closed = 0;                                            // guarded by mutex
    std::unordered_map<Key, std::size_t, PeerKey::Hash> perAddress;  // guarded by mutex
    const std::chrono::seconds logonTimeout;
    const Common::TimeSource* const time;
};

ConnectionLimiter::Slot::Slot(Slot&& other) noexcept
    : state_(std::move(other.state_)),
      key_(other.key_),
      from_(other.from_),
      wait_(other.wait_),
      credit_(other.credit_) {
    other.wait_ = 0;
}

ConnectionLimiter::Slot& ConnectionLimiter::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        Release();
        state_ = std::move(other.state_);
        key_ = other.key_;
        from_ = other.from_;
        wait_ = other.wait_;
        credit_ = other.credit_;
        other.wait_ = 0;
    }
    return *this;
}

ConnectionLimiter::Slot::~Slot() { Release(); }

std::chrono::seconds ConnectionLimiter::Slot::logonTimeout() const {
    return state_ ? state_->logonTimeout : kDefaultWsLogonTimeout;
}

void ConnectionLimiter::Slot::Release() {
    if (!state_) return;
    state_->Give(key_, {from_, wait_});
    wait_ = 0;
    state_.reset();
}

void ConnectionLimiter::Slot::Wait(std::function<void()> close, Clock::time_point from) {
    std::function<void()> dropped;  // destroyed after the lock is let go
    std::lock_guard lock(state_->mutex);
    dropped = state_->TakeWait({from_, wait_});
    wait_ = state_->nextWait++;
    from_ = from;
    state_->waiting.emplace(State::Place{from_, wait_}, std::move(close));
}

void ConnectionLimiter::Slot::AwaitHeader(std::function<void()> close) {
    if (!state_) return;
    Wait(std::move(close), state_->Now());
}

bool ConnectionLimiter::Slot::HandOver(std::function<void()> close) {
    if (!state_) return true;
    if (wait_ == 0) {
        AwaitHeader(std::move(close));
        return true;
    }
    std::lock_guard lock(state_->mutex);
    const auto it = state_->waiting.find({from_, wait_});
    if (it == state_->waiting.end()) return false;
    // The action replaced is destroyed after the lock is let go.
    std::swap(it->second, close);
    return true;
}

void ConnectionLimiter::Slot::HeaderArrived() {
    if (!state_ || wait_ == 0) return;
    std::function<void()> dropped;  // destroyed after the lock is let go
    std::lock_guard lock(state_->mutex);
    dropped = state_->TakeWait({from_, wait_});
    wait_ = 0;
}

void ConnectionLimiter::Slot::AwaitBody(std::function<void()> close) {
    if (!state_) return;
    credit_ = state_->Now();
    Wait(std::move(close), credit_);
}

void ConnectionLimiter::Slot::Linger(std::function<void()> close) {
    if (!state_) return;
    Wait(std::move(close), Clock::time_point{});
}

void ConnectionLimiter::Slot::BodyProgress(std::size_t bytes) {
    if (!state_ || wait_ == 0 || bytes == 0) return;
    const Clock::time_point now = state_->Now();
    // A body read is at most a few MiB: the product stays far inside the clock's range.
    const auto bought = kBodyByteCredit * static_cast<Clock::rep>(bytes);
    credit_ = std::min(now + kBodyProgressHold, std::max(credit_, now) + bought);
    if (credit_ < from_ + kBodyPlaceStep) return;
    std::lock_guard lock(state_->mutex);
    auto node = state_->waiting.extract({from_, wait_});
    // Closed to make room meanwhile: the connection is going.
    if (node.empty()) return;
    from_ = credit_;
    node.key() = {from_, wait_};
    state_->waiting.insert(std::move(node));
}

std::size_t ConnectionLimiter::EvictionThreshold(std::size_t total) {
    const std::size_t margin = std::max<std::size_t>(total / 10, 1);
    return total > margin ? total - margin : 0;
}

ConnectionLimiter::ConnectionLimiter(Limits limits, const Common::TimeSource* time)
    : limits_{std::max<std::size_t>(limits.total, 1), limits.perAddress,
              std::max(limits.logonTimeout, std::chrono::seconds(1))},
      state_(std::make_shared<State>(limits_.logonTimeout, time)) {}

ConnectionLimiter::~ConnectionLimiter() = default;

ConnectionLimiter::Admission ConnectionLimiter::TryAcquire(const boost::asio::ip::address& peer,
                                                           Slot& slot) {
    const Key key = PeerKey::Of(peer);
    Admission admission = Admission::kAdmitted;
    std::function<void()> evict;  // called once the lock is let go
    const Clock::time_point now = state_->Now();
    {
        std::lock_guard lock(state_->mutex);
        const bool canEvict = state_->CanEvict(now);
        const auto takeOldestWait = [&] {
            if (!canEvict) return;
            const auto oldest = state_->waiting.begin();
            evict = std::move(oldest->second);
            state_->waiting.erase(oldest);
            ++state_->evicted;
        };
        // At the limit a connection without progress makes room: it is closed and the newcomer
        // admitted in its place (the count runs over the limit by at most the margin, until the
        // closes are done). Without one, the newcomer is refused.
        const std::size_t margin = limits_.total - EvictionThreshold(limits_.total);
        const std::size_t ceiling = limits_.total + (canEvict ? margin : 0);
        if (state_->open >= ceiling) {
            // Refused; the oldest half-open connection makes room for the next one.
            admission = Admission::kTotalFull;
            takeOldestWait();
        } else {
            std::size_t& fromPeer = state_->perAddress[key];
            if (limits_.perAddress != 0 && fromPeer >= limits_.perAddress) {
                if (fromPeer == 0) state_->perAddress.erase(key);
                admission = Admission::kAddressFull;
            } else {
                ++fromPeer;
                ++state_->open;
                if (state_->open > EvictionThreshold(limits_.total)) takeOldestWait();
            }
        }
    }
    if (evict) evict();
    if (admission == Admission::kAdmitted) slot = Slot(state_, key);
    return admission;
}

std::size_t ConnectionLimiter::Open() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

std::size_t ConnectionLimiter::OpenFrom(const boost::asio::ip::address& peer) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->perAddress.find(PeerKey::Of(peer));
    return it == state_->perAddress.end() ? 0 : it->second;
}

std::size_t ConnectionLimiter::Waiting() const {
    std::lock_guard lock(state_->mutex);
    return state_->waiting.size();
}

std::uint64_t ConnectionLimiter::Closed() const {
    std::lock_guard lock(state_->mutex);
    return state_->closed;
}

std::uint64_t ConnectionLimiter::Evicted() const {
    std::lock_guard lock(state_->mutex);
    return state_->evicted;
}

std::uint64_t descriptor_headroom(std::uint64_t descriptorLimit) {
    constexpr std::uint64_t kMinHeadroom = 256;
    return std::max(descriptorLimit / 10, std::min(kMinHeadroom, descriptorLimit / 2));
}

ConnectionLimiter::Limits connection_limits(std::uint64_t descriptorLimit, int configuredTotal,
                                            int configuredPerAddress,
                                            int configuredLogonTimeout) {
    const std::uint64_t ceiling =
        std::max<std::uint64_t>(descriptorLimit - descriptor_headroom(descriptorLimit), 1);
    ConnectionLimiter::Limits limits;
    limits.total = static_cast<std::size_t>(
        configuredTotal <= 0 ? ceiling
                             : std::min(ceiling, static_cast<std::uint64_t>(configuredTotal)));
    limits.perAddress = configuredPerAddress < 0 ? kDefaultConnectionsPerAddress
                                                 : static_cast<std::size_t>(configuredPerAddress);
    limits.logonTimeout = configuredLogonTimeout < 1 ? kDefaultWsLogonTimeout
                                                     : std::chrono::seconds(configuredLogonTimeout);
    return limits;
}

}  // namespace Http
