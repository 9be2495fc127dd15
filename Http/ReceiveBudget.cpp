/*
 * Counts the bytes of partly received bodies against a limit for the process, a share per peer and
 * tighter shares for open bodies. A Hold asks TryTake for each increase and returns its whole
 * amount through Give, so the totals equal the sum of what live holds have taken. One mutex guards
 * the totals and both maps, and a peer has a map entry only while it holds bytes. An open body
 * must call Open before its first GrowTo, because both calls to the budget pass on whether the
 * hold is open.
 */
#include "Http/ReceiveBudget.h"

#include <algorithm>

namespace Http {

// With a limit of 256 MiB, open bodies get 64 MiB in all and 8 MiB per peer; a perPeer of 4 MiB
// lowers the latter to 4. A perPeer of 0 means no share, so it must stay out of the min.
ReceiveBudget::ReceiveBudget(std::uint64_t limit, std::uint64_t perPeer)
    : limit_(limit),
      perPeer_(perPeer),
      openLimit_(limit / kOpenShare),
      openPerPeer_(perPeer != 0 ? std::min(perPeer, openLimit_ / kOpenPeerShare)
                                : openLimit_ / kOpenPeerShare),
      openPlaces_({.total = 0, .perKey = kOpenBodiesPerPeer}) {}

ReceiveBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::move(other.budget_)),
      peer_(other.peer_),
      held_(other.held_),
      openPlace_(std::move(other.openPlace_)) {
    // Moving copies a plain number, so it is cleared here or both holds would claim the same
    // bytes.
    other.held_ = 0;
}

ReceiveBudget::Hold& ReceiveBudget::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        // Must run before the members are replaced, so that the old bytes go back to the old
        // budget under the old peer.
        Reset();
        budget_ = std::move(other.budget_);
        peer_ = other.peer_;
        held_ = other.held_;
        openPlace_ = std::move(other.openPlace_);
        other.held_ = 0;
    }
    return *this;
}

bool ReceiveBudget::Hold::GrowTo(std::uint64_t bytes) {
    if (bytes <= held_) return true;
    if (!budget_) {
        held_ = bytes;
        return true;
    }
    // Only the difference is taken: going from 100 to 150 bytes asks for 50.
    if (!budget_->TryTake(peer_, bytes - held_, open())) return false;
    held_ = bytes;
    return true;
}

void ReceiveBudget::Hold::Reset() {
    // Give comes before the place is released, since open() turns false with the release and the
    // open totals would then keep these bytes.
    if (budget_ && held_ != 0) budget_->Give(peer_, held_, open());
    held_ = 0;
    openPlace_.Release();
}

bool ReceiveBudget::Hold::Open() {
    if (open() || !budget_) return true;
    // Only before the first byte: bytes already held were taken as another body's.
    if (held_ != 0) return false;
    return budget_->openPlaces_.TryTake(peer_, openPlace_) == Common::PlaceCounter::Outcome::kTaken;
}

std::uint64_t ReceiveBudget::InUse() const {
    std::lock_guard lock(mutex_);
    return used_;
}

std::uint64_t ReceiveBudget::InUseBy(const PeerKey& peer) const {
    std::lock_guard lock(mutex_);
    const auto it = byPeer_.find(peer);
    return it == byPeer_.end() ? 0 : it->second;
}

std::uint64_t ReceiveBudget::OpenInUse() const {
    std::lock_guard lock(mutex_);
    return openUsed_;
}

bool ReceiveBudget::TryTake(const PeerKey& peer, std::uint64_t bytes, bool open) {
    std::lock_guard lock(mutex_);
    // Subtracting from the limit avoids overflow in a sum, and the first test keeps the
    // subtraction from wrapping. With a limit of 100 and 80 used, 20 bytes fit and 21 do not.
    if (bytes > limit_ || used_ > limit_ - bytes) return false;
    if (open) {
        const auto it = openByPeer_.find(peer);
        const std::uint64_t before = it == openByPeer_.end() ? 0 : it->second;
        if (bytes > openLimit_ || openUsed_ > openLimit_ - bytes || bytes > openPerPeer_ ||
            before > openPerPeer_ - bytes) {
            return false;
        }
    }
    std::uint64_t& mine = byPeer_[peer];
    if (perPeer_ != 0 && (bytes > perPeer_ || mine > perPeer_ - bytes)) {
        // The lookup above creates an entry for a new peer; without this, refused peers would pile
        // up in the map.
        if (mine == 0) byPeer_.erase(peer);
        return false;
    }
    mine += bytes;
    used_ += bytes;
    if (open) {
        openByPeer_[peer] += bytes;
        openUsed_ += bytes;
    }
    return true;
}

void ReceiveBudget::Give(const PeerKey& peer, std::uint64_t bytes, bool open) {
    std::lock_guard lock(mutex_);
    used_ -= bytes;
    if (open) {
        openUsed_ -= bytes;
        if (const auto it = openByPeer_.find(peer);
            it != openByPeer_.end() && (it->second -= bytes) == 0) {
            openByPeer_.erase(it);
        }
    }
    if (const auto it = byPeer_.find(peer); it != byPeer_.end() && (it->second -= bytes) == 0) {
        byPeer_.erase(it);
    }
}

std::uint64_t receive_budget_bytes(int configuredMiB) {
    const std::uint64_t mib =
        configuredMiB <= 0 ? kDefaultReceiveBudgetMiB : static_cast<std::uint64_t>(configuredMiB);
    return mib << 20;
}

std::uint64_t receive_budget_per_address_bytes(int configuredMiB, std::uint64_t budgetBytes) {
    const std::uint64_t mib = configuredMiB < 0 ? kDefaultReceiveBudgetPerAddressMiB
                                                : static_cast<std::uint64_t>(configuredMiB);
    // Unlike the total budget, 0 is kept here and means no share of its own.
    return std::min(mib << 20, budgetBytes);
}

}  // namespace Http
