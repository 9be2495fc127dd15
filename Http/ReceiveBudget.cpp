#include "Http/ReceiveBudget.h"

namespace Http {

ReceiveBudget::Hold::Hold(Hold&& other) noexcept
    : budget_(std::move(other.budget_)), held_(other.held_) {
    other.held_ = 0;
}

ReceiveBudget::Hold& ReceiveBudget::Hold::operator=(Hold&& other) noexcept {
    if (this != &other) {
        Reset();
        budget_ = std::move(other.budget_);
        held_ = other.held_;
        other.held_ = 0;
    }
    return *this;
}

bool ReceiveBudget::Hold::GrowTo(std::uint64_t bytes) {
    if (bytes <= held_) return true;
    if (!budget_) {
        held_ = bytes;
        return true;
    }
    if (!budget_->TryTake(bytes - held_)) return false;
    held_ = bytes;
    return true;
}

void ReceiveBudget::Hold::Reset() {
    if (budget_ && held_ != 0) budget_->Give(held_);
    held_ = 0;
}

bool ReceiveBudget::TryTake(std::uint64_t bytes) {
    std::uint64_t used = used_.load(std::memory_order_relaxed);
    do {
        if (bytes > limit_ || used > limit_ - bytes) return false;
    } while (!used_.compare_exchange_weak(used, used + bytes, std::memory_order_relaxed));
    return true;
}

std::uint64_t receive_budget_bytes(int configuredMiB) {
    const std::uint64_t mib =
        configuredMiB <= 0 ? kDefaultReceiveBudgetMiB : static_cast<std::uint64_t>(configuredMiB);
    return mib << 20;
}

}  // namespace Http
