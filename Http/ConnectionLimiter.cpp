#include "Http/ConnectionLimiter.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <map>
#include <mutex>
#include <unordered_map>

namespace Http {

struct ConnectionLimiter::State {
    explicit State(std::chrono::seconds logon) : logonTimeout(logon) {}

    void Give(const Key& key, std::uint64_t wait) {
        std::function<void()> dropped;  // destroyed after the lock is let go
        std::lock_guard lock(mutex);
        dropped = TakeWait(wait);
        --open;
        if (auto it = perAddress.find(key); it != perAddress.end() && --it->second == 0) {
            perAddress.erase(it);
        }
    }

    // Removes the wait of that number, if still there, and gives its close action back. Caller
    // holds mutex.
    std::function<void()> TakeWait(std::uint64_t wait) {
        if (wait == 0) return {};
        const auto it = waiting.find(wait);
        if (it == waiting.end()) return {};
        std::function<void()> close = std::move(it->second);
        waiting.erase(it);
        return close;
    }

    std::mutex mutex;
    std::size_t open = 0;                                                // guarded by mutex
    // The connections waiting for a request header, the longest waiting first.
    std::map<std::uint64_t, std::function<void()>> waiting;              // guarded by mutex
    std::uint64_t nextWait = 1;                                          // guarded by mutex
    std::uint64_t evicted = 0;                                           // guarded by mutex
    std::unordered_map<Key, std::size_t, PeerKey::Hash> perAddress;  // guarded by mutex
    const std::chrono::seconds logonTimeout;
};

ConnectionLimiter::Slot::Slot(Slot&& other) noexcept
    : state_(std::move(other.state_)), key_(other.key_), wait_(other.wait_) {
    other.wait_ = 0;
}

ConnectionLimiter::Slot& ConnectionLimiter::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        Release();
        state_ = std::move(other.state_);
        key_ = other.key_;
        wait_ = other.wait_;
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
    state_->Give(key_, wait_);
    wait_ = 0;
    state_.reset();
}

void ConnectionLimiter::Slot::AwaitHeader(std::function<void()> close) {
    if (!state_) return;
    std::function<void()> dropped;  // destroyed after the lock is let go
    std::lock_guard lock(state_->mutex);
    dropped = state_->TakeWait(wait_);
    wait_ = state_->nextWait++;
    state_->waiting.emplace(wait_, std::move(close));
}

bool ConnectionLimiter::Slot::HandOver(std::function<void()> close) {
    if (!state_) return true;
    if (wait_ == 0) {
        AwaitHeader(std::move(close));
        return true;
    }
    std::lock_guard lock(state_->mutex);
    const auto it = state_->waiting.find(wait_);
    if (it == state_->waiting.end()) return false;
    // The action replaced is destroyed after the lock is let go.
    std::swap(it->second, close);
    return true;
}

void ConnectionLimiter::Slot::HeaderArrived() {
    if (!state_ || wait_ == 0) return;
    std::function<void()> dropped;  // destroyed after the lock is let go
    std::lock_guard lock(state_->mutex);
    dropped = state_->TakeWait(wait_);
    wait_ = 0;
}

std::size_t ConnectionLimiter::EvictionThreshold(std::size_t total) {
    const std::size_t margin = std::max<std::size_t>(total / 10, 1);
    return total > margin ? total - margin : 0;
}

ConnectionLimiter::ConnectionLimiter(Limits limits)
    : limits_{std::max<std::size_t>(limits.total, 1), limits.perAddress,
              std::max(limits.logonTimeout, std::chrono::seconds(1))},
      state_(std::make_shared<State>(limits_.logonTimeout)) {}

ConnectionLimiter::~ConnectionLimiter() = default;

ConnectionLimiter::Admission ConnectionLimiter::TryAcquire(const boost::asio::ip::address& peer,
                                                           Slot& slot) {
    const Key key = PeerKey::Of(peer);
    Admission admission = Admission::kAdmitted;
    std::function<void()> evict;  // called once the lock is let go
    {
        std::lock_guard lock(state_->mutex);
        const auto takeOldestWait = [&] {
            if (state_->waiting.empty()) return;
            const auto oldest = state_->waiting.begin();
            evict = std::move(oldest->second);
            state_->waiting.erase(oldest);
            ++state_->evicted;
        };
        // At the limit a connection still waiting for its header makes room: it is closed and
        // the newcomer admitted in its place (the count runs over the limit by at most the
        // margin, until the closes are done). Without one, the newcomer is refused.
        const std::size_t margin = limits_.total - EvictionThreshold(limits_.total);
        const std::size_t ceiling = limits_.total + (state_->waiting.empty() ? 0 : margin);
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
