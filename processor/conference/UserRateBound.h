#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <unordered_map>

namespace Processor {

// How often each user may do one thing: at most `perMinute` at once, then one more each
// 60/perMinute seconds (a bucket of `perMinute` tokens per user, refilled evenly over a
// minute). Without a bound (perMinute below 1) every Take succeeds.
//
// Not thread-safe: the owner guards each call with its own lock. Holds one small record per
// user who used some of his bucket lately; full buckets are forgotten.
class UserRateBound {
public:
    using Clock = std::chrono::steady_clock;

    explicit UserRateBound(int perMinute);

    // Takes one of the user's turns: false, and nothing taken, when none is left now.
    bool Take(int64_t userId, Clock::time_point now);
    // When the user has a turn again (now when he has one).
    Clock::time_point Next(int64_t userId, Clock::time_point now) const;

private:
    struct Bucket {
        double tokens = 0;
        Clock::time_point at;
    };
    double Refilled(const Bucket& b, Clock::time_point now) const;
    void Prune(Clock::time_point now);

    const int perMinute_;
    std::unordered_map<int64_t, Bucket> buckets_;
    size_t pruneAbove_ = 1024;
};

}  // namespace Processor
