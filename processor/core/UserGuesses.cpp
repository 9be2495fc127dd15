/*
 * Counts each user's recent failures and running checks. TryBegin reserves a slot under the mutex
 * and End releases it, so parallel checks can't exceed the limit together. Expired failures are
 * dropped whenever an entry is touched, and Sweep clears out idle users.
 */
#include "processor/core/UserGuesses.h"

#include <algorithm>
#include <iterator>

#include "common/LogThrottle.h"

namespace Processor {

UserGuesses::UserGuesses(std::size_t limit, std::chrono::steady_clock::duration window,
                         const Common::TimeSource* time)
    : limit_(std::max<std::size_t>(limit, 1)), window_(window), time_(time) {}

std::chrono::steady_clock::time_point UserGuesses::Now() const {
    return time_ ? time_->Now() : std::chrono::steady_clock::now();
}

void UserGuesses::Forget(Entry& entry, std::chrono::steady_clock::time_point now) const {
    while (!entry.failures.empty() && now - entry.failures.front() >= window_) {
        entry.failures.pop_front();
    }
}

void UserGuesses::Sweep(std::chrono::steady_clock::time_point now) {
    for (auto it = users_.begin(); it != users_.end();) {
        Forget(it->second, now);
        const bool idle = it->second.failures.empty() && it->second.underWay == 0;
        it = idle ? users_.erase(it) : std::next(it);
    }
    // With 3000 entries left the next sweep waits for 6000; with 100 left, for 1024.
    sweepAt_ = std::max(kFirstSweep, 2 * users_.size());
}

bool UserGuesses::TryBegin(int64_t user) {
    const auto now = Now();
    std::lock_guard lock(mutex_);
    // Sweeping comes before the lookup, because it could erase the entry that the reference below
    // points to.
    if (users_.size() >= sweepAt_) Sweep(now);
    Entry& entry = users_[user];
    Forget(entry, now);
    // With a limit of 5, three failures and two running checks refuse a sixth. As the limit is at
    // least 1, a newly made entry always passes.
    if (entry.failures.size() + entry.underWay >= limit_) return false;
    ++entry.underWay;
    return true;
}

void UserGuesses::End(int64_t user, bool failed) {
    const auto now = Now();
    std::lock_guard lock(mutex_);
    const auto it = users_.find(user);
    if (it == users_.end()) return;  // no TryBegin matched it: a broken caller
    Entry& entry = it->second;
    if (entry.underWay > 0) --entry.underWay;
    if (failed) entry.failures.push_back(now);
    Forget(entry, now);
    if (entry.failures.empty() && entry.underWay == 0) users_.erase(it);
}

}  // namespace Processor
