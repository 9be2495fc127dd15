#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <unordered_map>

namespace Common {
class TimeSource;
}

namespace Processor {

// Bounds the guesses one user may make at a secret that is not the user's own (a group's
// password), whichever addresses they come from: a user whose failures within the window plus
// checks still under way reach the limit gets no further check until the oldest failure has
// left the window. It complements the address's ban, which a user with several addresses would
// otherwise multiply.
//
// Every TryBegin that answers true is matched by exactly one End. Thread-safe (one mutex, held
// only for the bookkeeping). Memory: an entry per user with failures in the window or checks
// under way, each holding at most `limit` failures; the entries of users who stopped guessing
// are swept when their number has doubled, so the rest costs amortised constant time.
class UserGuesses {
public:
    // limit: at least 1; time: the clock (steady_clock when null), which must outlive this.
    UserGuesses(std::size_t limit, std::chrono::steady_clock::duration window,
                const Common::TimeSource* time = nullptr);

    // Before a check: false, with nothing taken, when the user has no guess left now.
    bool TryBegin(int64_t user);
    // After it: gives the check's slot back and, when it failed, records the failure.
    void End(int64_t user, bool failed);

    std::size_t limit() const { return limit_; }

private:
    struct Entry {
        std::deque<std::chrono::steady_clock::time_point> failures;  // oldest first
        std::size_t underWay = 0;
    };
    std::chrono::steady_clock::time_point Now() const;
    // Drops the entry's failures that left the window. Caller holds mutex_.
    void Forget(Entry& entry, std::chrono::steady_clock::time_point now) const;
    // Drops the entries of users who have come back to nothing since. Caller holds mutex_.
    void Sweep(std::chrono::steady_clock::time_point now);

    static constexpr std::size_t kFirstSweep = 1024;

    const std::size_t limit_;
    const std::chrono::steady_clock::duration window_;
    const Common::TimeSource* const time_;
    std::mutex mutex_;
    std::unordered_map<int64_t, Entry> users_;  // guarded by mutex_
    std::size_t sweepAt_ = kFirstSweep;         // guarded by mutex_; users_ size of the next sweep
};

}  // namespace Processor
