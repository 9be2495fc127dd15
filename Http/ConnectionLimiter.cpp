#include "Http/ConnectionLimiter.h"

#include <algorithm>
#include <boost/asio/ip/address.hpp>
#include <mutex>
#include <unordered_map>

namespace Http {

struct ConnectionLimiter::State {
    struct KeyHash {
        std::size_t operator()(const Key& k) const {
            return std::hash<std::uint64_t>()(k.high * 0x9e3779b97f4a7c15ULL ^ k.low);
        }
    };
    struct KeyEqual {
        bool operator()(const Key& a, const Key& b) const {
            return a.high == b.high && a.low == b.low;
        }
    };

    void Give(const Key& key) {
        std::lock_guard lock(mutex);
        --open;
        if (auto it = perAddress.find(key); it != perAddress.end() && --it->second == 0) {
            perAddress.erase(it);
        }
    }

    std::mutex mutex;
    std::size_t open = 0;                                                // guarded by mutex
    std::unordered_map<Key, std::size_t, KeyHash, KeyEqual> perAddress;  // guarded by mutex
};

// IPv4 addresses are keyed in their IPv4-mapped IPv6 form, so both spellings of one peer meet.
ConnectionLimiter::Key ConnectionLimiter::KeyOf(const boost::asio::ip::address& peer) {
    boost::asio::ip::address_v6::bytes_type bytes{};
    if (peer.is_v4()) {
        const auto v4 = peer.to_v4().to_bytes();
        bytes[10] = 0xff;
        bytes[11] = 0xff;
        std::copy(v4.begin(), v4.end(), bytes.begin() + 12);
    } else {
        bytes = peer.to_v6().to_bytes();
    }
    Key key;
    for (int i = 0; i < 8; ++i) key.high = key.high << 8 | bytes[i];
    for (int i = 8; i < 16; ++i) key.low = key.low << 8 | bytes[i];
    return key;
}

ConnectionLimiter::Slot::Slot(Slot&& other) noexcept
    : state_(std::move(other.state_)), key_(other.key_) {}

ConnectionLimiter::Slot& ConnectionLimiter::Slot::operator=(Slot&& other) noexcept {
    if (this != &other) {
        Release();
        state_ = std::move(other.state_);
        key_ = other.key_;
    }
    return *this;
}

ConnectionLimiter::Slot::~Slot() { Release(); }

void ConnectionLimiter::Slot::Release() {
    if (!state_) return;
    state_->Give(key_);
    state_.reset();
}

ConnectionLimiter::ConnectionLimiter(Limits limits)
    : limits_{std::max<std::size_t>(limits.total, 1), limits.perAddress},
      state_(std::make_shared<State>()) {}

ConnectionLimiter::~ConnectionLimiter() = default;

ConnectionLimiter::Admission ConnectionLimiter::TryAcquire(const boost::asio::ip::address& peer,
                                                           Slot& slot) {
    const Key key = KeyOf(peer);
    {
        std::lock_guard lock(state_->mutex);
        if (state_->open >= limits_.total) return Admission::kTotalFull;
        std::size_t& fromPeer = state_->perAddress[key];
        if (limits_.perAddress != 0 && fromPeer >= limits_.perAddress) {
            if (fromPeer == 0) state_->perAddress.erase(key);
            return Admission::kAddressFull;
        }
        ++fromPeer;
        ++state_->open;
    }
    slot = Slot(state_, key);
    return Admission::kAdmitted;
}

std::size_t ConnectionLimiter::Open() const {
    std::lock_guard lock(state_->mutex);
    return state_->open;
}

std::size_t ConnectionLimiter::OpenFrom(const boost::asio::ip::address& peer) const {
    std::lock_guard lock(state_->mutex);
    const auto it = state_->perAddress.find(KeyOf(peer));
    return it == state_->perAddress.end() ? 0 : it->second;
}

std::uint64_t descriptor_headroom(std::uint64_t descriptorLimit) {
    constexpr std::uint64_t kMinHeadroom = 256;
    return std::max(descriptorLimit / 10, std::min(kMinHeadroom, descriptorLimit / 2));
}

ConnectionLimiter::Limits connection_limits(std::uint64_t descriptorLimit, int configuredTotal,
                                            int configuredPerAddress) {
    const std::uint64_t ceiling =
        std::max<std::uint64_t>(descriptorLimit - descriptor_headroom(descriptorLimit), 1);
    ConnectionLimiter::Limits limits;
    limits.total = static_cast<std::size_t>(
        configuredTotal <= 0 ? ceiling
                             : std::min(ceiling, static_cast<std::uint64_t>(configuredTotal)));
    limits.perAddress = configuredPerAddress < 0 ? kDefaultConnectionsPerAddress
                                                 : static_cast<std::size_t>(configuredPerAddress);
    return limits;
}

}  // namespace Http
