/*
 * Works out a user's tokens on demand, with no timer, from the count and time of his last
 * successful Take; a refused Take writes nothing, so the fraction gained since still counts.
 */
#include "processor/conference/UserRateBound.h"

#include <algorithm>
#include <cmath>

namespace Processor {

UserRateBound::UserRateBound(int perMinute) : perMinute_(perMinute) {}

double UserRateBound::Refilled(const Bucket& b, Clock::time_point now) const {
    // A time before the record counts as zero seconds, so tokens never shrink.
    const double seconds = std::chrono::duration<double>(now - b.at).count();
    return std::min<double>(perMinute_, b.tokens + std::max(0.0, seconds) * perMinute_ / 60.0);
}

bool UserRateBound::Take(int64_t userId, Clock::time_point now) {
    if (perMinute_ < 1) return true;
    const auto it = buckets_.find(userId);
    const double tokens = it == buckets_.end() ? perMinute_ : Refilled(it->second, now);
    if (tokens < 1.0) return false;
    if (it == buckets_.end()) {
        if (buckets_.size() >= pruneAbove_) Prune(now);
        buckets_[userId] = {tokens - 1.0, now};
    } else {
        it->second = {tokens - 1.0, now};
    }
    return true;
}

UserRateBound::Clock::time_point UserRateBound::Next(int64_t userId,
                                                     Clock::time_point now) const {
    if (perMinute_ < 1) return now;
    const auto it = buckets_.find(userId);
    if (it == buckets_.end()) return now;
    const double tokens = Refilled(it->second, now);
    if (tokens >= 1.0) return now;
    // With 20 a minute and 0.25 tokens left, 0.75 * 60 / 20 gives a wait of 2.25 s.
    const double wait = (1.0 - tokens) * 60.0 / perMinute_;
    return now + std::chrono::duration_cast<Clock::duration>(
                     std::chrono::duration<double>(std::ceil(wait * 1000.0) / 1000.0));
}

void UserRateBound::Prune(Clock::time_point now) {
    // A full bucket says the same as no record, since Take starts an unknown user with perMinute_
    // tokens.
    std::erase_if(buckets_, [&](const auto& kv) { return Refilled(kv.second, now) >= perMinute_; });
    // The next prune waits until as many users again hold records: pruning stays linear overall.
    pruneAbove_ = std::max<size_t>(1024, buckets_.size() * 2);
}

}  // namespace Processor
