/*
 * Keeps the time of the last ring for each caller session and callee, and judges a ring's age anew
 * at each look-up. Nothing sweeps on a timer: an expired ring stays in the map, unseen by the
 * look-ups, until it is withdrawn, rung again or dropped by Ring when the map is full.
 */
#include "processor/conference/CallRings.h"

#include <algorithm>
#include <cstdint>

namespace Processor {

CallRings::CallRings(Clock clock) : clock_(std::move(clock)) {}

void CallRings::DropExpired(std::chrono::steady_clock::time_point now) {
    // A ring aged exactly 180 s is dropped here, matching the look-ups, which need an age below
    // that.
    std::erase_if(rings_, [&](const auto& ring) { return now - ring.second >= kRingLifetime; });
}

void CallRings::Ring(int64_t callerId, uint32_t callerConnection, int64_t calleeId) {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    const Key key{callerId, callerConnection, calleeId};
    // Ringing again under a held key adds no entry, so it pushes nobody out even at the bound.
    if (rings_.size() >= kMaxRings && rings_.count(key) == 0) {
        DropExpired(now);
        if (rings_.size() >= kMaxRings) {
            rings_.erase(
                std::min_element(rings_.begin(), rings_.end(),
                                 [](const auto& a, const auto& b) { return a.second < b.second; }));
        }
    }
    rings_[key] = now;
}

void CallRings::Withdraw(int64_t callerId, uint32_t callerConnection, int64_t calleeId) {
    std::lock_guard lock(mutex_);
    rings_.erase(Key{callerId, callerConnection, calleeId});
}

bool CallRings::WasRung(int64_t callerId, uint32_t callerConnection, int64_t answererId) const {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    const auto it = rings_.find(Key{callerId, callerConnection, answererId});
    return it != rings_.end() && now - it->second < kRingLifetime;
}

bool CallRings::IsRinging(int64_t callerId, int64_t calleeId) const {
    const auto now = clock_();
    std::lock_guard lock(mutex_);
    // The caller's rings are one run of the map (keys order by caller first).
    for (auto it = rings_.lower_bound(Key{callerId, 0, INT64_MIN});
         it != rings_.end() && std::get<0>(it->first) == callerId; ++it) {
        // An expired ring doesn't end the search: another connection of the caller may hold a live
        // one.
        if (std::get<2>(it->first) == calleeId && now - it->second < kRingLifetime) return true;
    }
    return false;
}

size_t CallRings::Size() const {
    std::lock_guard lock(mutex_);
    // Counts expired rings not yet dropped too.
    return rings_.size();
}

}  // namespace Processor
