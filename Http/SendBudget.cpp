/*
 * Keeps process-wide totals of queued bytes and drawing sessions in relaxed atomics; each caller
 * tracks its own held figure and must pass it exactly, or the holder count drifts.
 */
#include "Http/SendBudget.h"

#include <algorithm>

namespace Http {

SendBudget& SendBudget::Shared() {
    static SendBudget budget;
    return budget;
}

bool SendBudget::TryTake(std::uint64_t held, std::uint64_t more) {
    if (more == 0) return true;
    if (held == 0) holders_.fetch_add(1, std::memory_order_relaxed);
    const std::uint64_t limit = limit_.load(std::memory_order_relaxed);
    // Added before the check and undone on refusal, so racing callers never count the same free
    // bytes twice.
    const std::uint64_t used = used_.fetch_add(more, std::memory_order_relaxed) + more;
    if (limit == 0 || used <= limit) return true;
    const std::uint64_t holders =
        std::max<std::uint64_t>(holders_.load(std::memory_order_relaxed), 1);
    // With limit 100 and 4 holders the share is 25: held 10 plus 15 passes, plus 16 is refused.
    if (held + more <= limit / holders) return true;
    used_.fetch_sub(more, std::memory_order_relaxed);
    if (held == 0) holders_.fetch_sub(1, std::memory_order_relaxed);
    return false;
}

void SendBudget::Give(std::uint64_t held, std::uint64_t less) {
    if (less == 0) return;
    used_.fetch_sub(less, std::memory_order_relaxed);
    // Giving back everything undoes the count TryTake added at held 0.
    if (less == held) holders_.fetch_sub(1, std::memory_order_relaxed);
}

std::uint64_t send_budget_bytes(int configuredMiB) {
    const std::uint64_t mib =
        configuredMiB < 0 ? kDefaultSendBudgetMiB : static_cast<std::uint64_t>(configuredMiB);
    return mib << 20;
}

}  // namespace Http
