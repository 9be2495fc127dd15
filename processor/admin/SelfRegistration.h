#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

// What an account made without an administrator must satisfy, and the per-address brake on
// requests that make one. Any thread.
namespace Processor::SelfRegistration {

// Empty when the login and password may make an account; else the reason, for the reply. A
// login is 3..64 bytes without control bytes or spaces; a password 10..256 bytes, not the
// login, not one repeated byte, with at least two kinds of letters, digits and other bytes.
std::string WeakCredentials(std::string_view login, std::string_view password);

// At most `limit` admitted requests per address in each window; the table holds at most
// `maxAddresses` addresses (when full, windows that ended are dropped first, then everything:
// a flood of addresses forgets, it never grows memory).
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

// The process's brake for account-making requests of the front end: 5 a minute per address.
BurstLimiter& AccountRequests();

}  // namespace Processor::SelfRegistration
