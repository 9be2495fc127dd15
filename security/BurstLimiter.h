#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

namespace Security {

// At most `limit` admitted requests per address in each window; the table holds at most
// `maxAddresses` addresses (when full, windows that ended are dropped first, then everything:
// a flood of addresses forgets, it never grows memory). Any thread.
class BurstLimiter {
public:
    using Clock = std::chrono::steady_clock;
    BurstLimiter(size_t limit, Clock::duration window, size_t maxAddresses = 4096)
        : limit_(limit), window_(window), maxAddresses_(maxAddresses) {}

    // True when the request from `address` at `now` is admitted (and counted).
    bool Admit(std::string_view address, Clock::time_point now = Clock::now());

private:
    struct Window {
        Clock::time_point start;
        size_t count = 0;
    };
    const size_t limit_;
    const Clock::duration window_;
    const size_t maxAddresses_;
    std::mutex mutex_;
    std::unordered_map<std::string, Window> windows_;  // guarded by mutex_
};

// The process's brake for the front end's requests that make accounts without an
// administrator: 5 a minute per address.
BurstLimiter& AccountRequests();

}  // namespace Security
