#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>

namespace Common {

// Bounds how often one repeating failure (a send to a dead receiver, a receive error) is
// logged: at most `burst` lines per `interval`; the rest are counted and reported with the next
// line allowed. Thread-safe; meant for error paths only (it takes a mutex).
class LogThrottle {
public:
    explicit LogThrottle(std::chrono::steady_clock::duration interval = std::chrono::seconds(1),
                         uint32_t burst = 10)
        : interval_(interval), burst_(burst) {}

    // True when a line may be written now. `suppressed` receives how many lines were held back
    // since the last allowed one.
    bool Allow(uint64_t& suppressed) {
        const auto now = std::chrono::steady_clock::now();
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
    std::mutex mutex_;
    std::chrono::steady_clock::time_point windowStart_{};  // guarded by mutex_
    uint32_t inWindow_ = 0;                                // guarded by mutex_
    uint64_t suppressed_ = 0;                              // guarded by mutex_
};

}  // namespace Common
