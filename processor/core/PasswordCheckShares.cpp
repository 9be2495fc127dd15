/*
 * Two independent atomic counters hold the places taken. Both are raised through one bounded
 * compare-and-swap and lowered by a plain subtraction that checks nothing, so a successful take
 * must be matched by exactly one give of the same kind: an extra give at zero would wrap the
 * unsigned counter and make later takes fail.
 */
#include "processor/core/PasswordCheckShares.h"

#include <algorithm>

namespace Processor {

// capacity_ is declared before reserved_, so the cut uses the corrected capacity: a capacity of 0
// becomes 1 and leaves 0 reserved.
PasswordCheckShares::PasswordCheckShares(std::size_t capacity, std::size_t reserved,
                                         std::size_t requests)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      reserved_(std::min(reserved, capacity_ - 1)),
      requests_(requests) {}

bool PasswordCheckShares::TakeBelow(std::atomic<std::size_t>& taken, std::size_t limit) {
    std::size_t now = taken.load(std::memory_order_relaxed);
    do {
        // Tested again after a failed exchange, which reloads now, so racing callers cannot pass
        // the limit.
        if (now >= limit) return false;
    } while (!taken.compare_exchange_weak(now, now + 1, std::memory_order_relaxed));
    return true;
}

bool PasswordCheckShares::TryTake(bool suspect) {
    // Both kinds of logon share one counter. With 8 places and 4 reserved, a suspect is refused
    // once 4 are taken, whoever holds them.
    return TakeBelow(taken_, suspect ? capacity_ - reserved_ : capacity_);
}

void PasswordCheckShares::Give() { taken_.fetch_sub(1, std::memory_order_relaxed); }

bool PasswordCheckShares::TryTakeRequest() { return TakeBelow(requestsTaken_, requests_); }

void PasswordCheckShares::GiveRequest() { requestsTaken_.fetch_sub(1, std::memory_order_relaxed); }

std::size_t password_check_reserve(std::size_t capacity) { return capacity / 2; }

std::size_t password_check_request_places(std::size_t capacity) {
    return std::max<std::size_t>(capacity / 4, 1);
}

}  // namespace Processor
