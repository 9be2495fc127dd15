#pragma once

#include <atomic>
#include <chrono>

#include "common/LogThrottle.h"

namespace mvtest {

// A time source that moves only when the test advances it; starts an hour past the clock's
// epoch so that a first window opens at once. Thread-safe.
class ManualClock final : public Common::TimeSource {
public:
    std::chrono::steady_clock::time_point Now() const override {
        return std::chrono::steady_clock::time_point(
            std::chrono::steady_clock::duration(ticks_.load(std::memory_order_relaxed)));
    }
    void Advance(std::chrono::steady_clock::duration by) {
        ticks_.fetch_add(by.count(), std::memory_order_relaxed);
    }

private:
    std::atomic<std::chrono::steady_clock::rep> ticks_{
        std::chrono::steady_clock::duration(std::chrono::hours(1)).count()};
};

// For the length of a scope, every LogThrottle built without a time source of its own (those
// inside the code under test) reads the time from `clock`.
class SharedThrottleTime {
public:
    explicit SharedThrottleTime(const Common::TimeSource& clock) {
        Common::LogThrottle::SetSharedTimeSource(&clock);
    }
    ~SharedThrottleTime() { Common::LogThrottle::SetSharedTimeSource(nullptr); }
    SharedThrottleTime(const SharedThrottleTime&) = delete;
    SharedThrottleTime& operator=(const SharedThrottleTime&) = delete;
};

}  // namespace mvtest
