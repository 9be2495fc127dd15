/*
 * Counts requests per address, under one mutex, in windows that open at an address's first
 * request.
 */
#include "security/BurstLimiter.h"

namespace Security {

bool BurstLimiter::Admit(std::string_view address, Clock::time_point now) {
    std::lock_guard lock(mutex_);
    auto it = windows_.find(std::string(address));
    if (it == windows_.end()) {
        if (windows_.size() >= maxAddresses_) {
            std::erase_if(windows_, [&](const auto& e) { return now - e.second.start >= window_; });
            if (windows_.size() >= maxAddresses_) windows_.clear();
        }
        it = windows_.emplace(std::string(address), Window{now, 0}).first;
    }
    Window& w = it->second;
    if (now - w.start >= window_) w = Window{now, 0};
    // A refusal is not counted and does not extend the window: with a limit of 5, the sixth
    // request fails until window_ has passed since w.start.
    if (w.count >= limit_) return false;
    ++w.count;
    return true;
}

BurstLimiter& AccountRequests() {
    static BurstLimiter limiter(5, std::chrono::minutes(1));
    return limiter;
}

}  // namespace Security
