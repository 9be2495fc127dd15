#include "Http/TlsHandshakes.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>

namespace Http {

struct TlsHandshakes::Turn::State {
    void Give(const PeerKey& peer) {
        std::lock_guard lock(mutex);
        --total;
        if (auto it = perAddress.find(peer); it != perAddress.end() && --it->second == 0) {
            perAddress.erase(it);
        }
    }

    mutable std::mutex mutex;
    Limits limits;                                                      // guarded by mutex
    std::size_t total = 0;                                              // guarded by mutex
    std::unordered_map<PeerKey, std::size_t, PeerKey::Hash> perAddress;  // guarded by mutex
};

TlsHandshakes::Limits TlsHandshakes::For(const ConnectionLimiter::Limits& connections) {
    Limits out;
    out.total = std::clamp<std::size_t>(connections.total / 4, 1, kMaxTotal);
    out.perAddress = kMaxPerAddress;
    if (connections.perAddress != 0) out.perAddress = std::min(out.perAddress, connections.perAddress);
    return out;
}

TlsHandshakes::Turn::Turn(Turn&& other) noexcept
    : state_(std::move(other.state_)), peer_(other.peer_) {}

TlsHandshakes::Turn& TlsHandshakes::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        End();
        state_ = std::move(other.state_);
        peer_ = other.peer_;
    }
    return *this;
}

void TlsHandshakes::Turn::End() {
    if (!state_) return;
    state_->Give(peer_);
    state_.reset();
}

TlsHandshakes::TlsHandshakes(Limits limits) : state_(std::make_shared<Turn::State>()) {
    SetLimits(limits);
}

TlsHandshakes::~TlsHandshakes() = default;

TlsHandshakes& TlsHandshakes::Shared() {
    static TlsHandshakes shared(Limits{kMaxTotal, kMaxPerAddress});
    return shared;
}

void TlsHandshakes::SetLimits(Limits limits) {
    limits.total = std::max<std::size_t>(limits.total, 1);
    std::lock_guard lock(state_->mutex);
    state_->limits = limits;
}

TlsHandshakes::Limits TlsHandshakes::limits() const {
    std::lock_guard lock(state_->mutex);
    return state_->limits;
}

TlsHandshakes::Turn TlsHandshakes::TryBegin(const PeerKey& peer) {
    std::lock_guard lock(state_->mutex);
    if (state_->total >= state_->limits.total) return {};
    auto& mine = state_->perAddress[peer];
    if (state_->limits.perAddress != 0 && mine >= state_->limits.perAddress) {
        if (mine == 0) state_->perAddress.erase(peer);
        return {};
    }
    ++mine;
    ++state_->total;
    return Turn(state_, peer);
}

std::size_t TlsHandshakes::InProgress() const {
    std::lock_guard lock(state_->mutex);
    return state_->total;
}

}  // namespace Http
