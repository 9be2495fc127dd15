#pragma once

#include <atomic>
#include <cstdint>

namespace Processor {

// An identifier source shared by all threads (device ids, conference ids, SSRCs). Hands out
// kFirst, kFirst+1, ... kLimit-1 and then starts again at kFirst.
//
// The wrap and the increment are one compare-and-swap, so concurrent takers never receive
// kLimit or beyond, never skip the wrap and never receive the same value twice within one lap.
class IdCounter {
public:
    static constexpr uint32_t kFirst = 1000;
    static constexpr uint32_t kLimit = 2000000000;

    explicit IdCounter(uint32_t start = kFirst) : next_(start) {}

    uint32_t Next() {
        uint32_t current = next_.load(std::memory_order_relaxed);
        for (;;) {
            const uint32_t value = current >= kLimit ? kFirst : current;
            if (next_.compare_exchange_weak(current, value + 1, std::memory_order_relaxed)) {
                return value;
            }
        }
    }

    // The value the next taker would receive (before any wrap); for tests and settings.
    uint32_t Peek() const { return next_.load(std::memory_order_relaxed); }
    void Reset(uint32_t value) { next_.store(value, std::memory_order_relaxed); }

private:
    std::atomic<uint32_t> next_;
};

}  // namespace Processor
