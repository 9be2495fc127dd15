#pragma once

#include <atomic>
#include <cstdint>
#include <memory>

#include "common/Settings.h"

namespace Http {

// The bytes the whole process may hold in partly received HTTP request bodies and WebSocket
// messages. Every body or message draws on it through a Hold as its bytes arrive (an announced
// Content-Length takes nothing before its bytes come); one that would pass the limit is refused,
// so that many slow peers together cannot hold more than the limit. Thread-safe (lock-free).
class ReceiveBudget {
public:
    // What one body or message holds of a budget. Used on one thread; moving passes it on;
    // Reset or destruction gives everything back.
    class Hold {
    public:
        Hold() = default;
        explicit Hold(std::shared_ptr<ReceiveBudget> budget) : budget_(std::move(budget)) {}
        Hold(Hold&& other) noexcept;
        Hold& operator=(Hold&& other) noexcept;
        Hold(const Hold&) = delete;
        Hold& operator=(const Hold&) = delete;
        ~Hold() { Reset(); }

        // Raises what is held to bytes in total (a smaller figure changes nothing). False, with
        // the hold unchanged, when the budget has not that much left. Without a budget every
        // request is granted.
        bool GrowTo(std::uint64_t bytes);
        void Reset();
        std::uint64_t held() const { return held_; }

    private:
        std::shared_ptr<ReceiveBudget> budget_;
        std::uint64_t held_ = 0;
    };

    explicit ReceiveBudget(std::uint64_t limit) : limit_(limit) {}

    std::uint64_t limit() const { return limit_; }
    std::uint64_t InUse() const { return used_.load(std::memory_order_relaxed); }

private:
    bool TryTake(std::uint64_t bytes);
    void Give(std::uint64_t bytes) { used_.fetch_sub(bytes, std::memory_order_relaxed); }

    const std::uint64_t limit_;
    std::atomic<std::uint64_t> used_{0};
};

constexpr std::uint64_t kDefaultReceiveBudgetMiB =
    static_cast<std::uint64_t>(Common::Settings::kReceiveBufferMiB.def);

// The budget in bytes for the setting ReceiveBufferMiB (0 or less: the default).
std::uint64_t receive_budget_bytes(int configuredMiB);

}  // namespace Http
