/*
 * Counts taken places in one atomic against a limit that is lower for suspect callers; each
 * successful TryTake needs exactly one Give.
 */
#include "processor/logon/PasswordCheckShares.h"

#include <algorithm>

namespace Processor {

// reserved_ is computed from capacity_, so capacity_ must stay declared first.
PasswordCheckShares::PasswordCheckShares(std::size_t capacity, std::size_t reserved)
    : capacity_(std::max<std::size_t>(capacity, 1)),
      reserved_(std::min(reserved, capacity_ - 1)) {}

bool PasswordCheckShares::TryTake(bool suspect) {
    const std::size_t limit = suspect ? capacity_ - reserved_ : capacity_;
    std::size_t taken = taken_.load(std::memory_order_relaxed);
    // A failed exchange reloads taken, so the limit is tested again before each try.
    do {
        if (taken >= limit) return false;
    } while (!taken_.compare_exchange_weak(taken, taken + 1, std::memory_order_relaxed));
    return true;
}

void PasswordCheckShares::Give() { taken_.fetch_sub(1, std::memory_order_relaxed); }

std::size_t password_check_reserve(std::size_t capacity) { return capacity / 2; }

}  // namespace Processor
