#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>

namespace Common {

// Where a LogThrottle reads the time: std::chrono::steady_clock unless a test gives one it moves
// forward by hand instead of sleeping through a window.
class TimeSource {
public:
    virtual std::chrono::steady_clock::time_point Now() const = 0;

protected:
    ~TimeSource() = default;
};

// Bounds how often one repeating failure (a send to a dead receiver, a receive error) is
// logged: at most `burst` lines per `interval`; the rest are counted and reported with the next
// line allowed. Thread-safe; meant for error paths only (it takes a mutex).
class LogThrottle {
public:
    explicit LogThrottle(std::chrono::steady_clock::duration interval = std::chrono::seconds(1),
                         uint32_t burst = 10, const TimeSource* time = nullptr)
        : interval_(interval), burst_(burst), time_(time) {}

    // The time source of every throttle built without one of its own (steady_clock while
    // null), for tests of code that owns a throttle; it must outlive its use. Set it back to
    // null before it goes.
    static void SetSharedTimeSource(const TimeSource* time) {
        shared_time_.store(time, std::memory_order_relaxed);
    }

    // The time source set by SetSharedTimeSource (null: the steady clock).
    static const TimeSource* SharedTimeSource() {
        return shared_time_.load(std::memory_order_relaxed);
    }

    // True when a line may be written now. `suppressed` receives how many lines were held back
    // since the last allowed one.
    bool Allow(uint64_t& suppressed) {
        const TimeSource* time = time_ ? time_ : shared_time_.load(std::memory_order_relaxed);
        const auto now = time ? time->Now() : std::chrono::steady_clock::now();
        std::lock_guard lock(mutex_);
        if (now - windowStart_ >= interval_) {
            windowStart_ = now;
            inWindow_ = 0;
        }
        if (inWindow_ >= burst_) {
            ++suppressed_;
            return false;
        }
        ++inWindow_;
        suppressed = suppressed_;
        suppressed_ = 0;
        return true;
    }

private:
    const std::chrono::steady_clock::duration interval_;
    const uint32_t burst_;
    const TimeSource* const time_;  // the shared one (or steady_clock) when null
    static inline std::atomic<const TimeSource*> shared_time_{nullptr};
    std::mutex mutex_;
    std::chrono::steady_clock::time_point windowStart_{};  // guarded by mutex_
    uint32_t inWindow_ = 0;                                // guarded by mutex_
    uint64_t suppressed_ = 0;                              // guarded by mutex_
};

}  // namespace Common
